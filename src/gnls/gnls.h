// Generalized nonlinear least squares: Gauss-Newton with step halving on the residual sum of
// squares whitened by variance weights and within-group correlation factors.
#pragma once

#include "host/host.h"

namespace quor {

// pars (p, read and written), dims = {p, N}, correlation factor list, weights (N), corGroups,
// settings = {max iterations, minimum step factor, tolerance | status, iterations, objective},
// residuals (N, written), correlation and variance flags, and the model function.
void fit_gnls(double* pars, const int* dims, const double* corFactor, const double* varWeights,
              const int* corGroups, double* settings, double* additional, const int* corOpt,
              const int* varOpt, const ModelFunction& model);

}  // namespace quor
