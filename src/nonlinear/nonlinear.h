// Nonlinear mixed-effects fits and one-compartment pharmacokinetic models.
#pragma once

#include "host/host.h"

namespace quor {

// Alternates a maximum-likelihood fit of the factors of the linearized model with a penalized
// Gauss-Newton step on all random effects and fixed effects; the arguments are those of the
// registered routine of the same name (routines/routines.h).
void fit_quor(double* pars, double* DmHalf, int* groups, int* pdims, const int* pdClass,
              const double* corFactor, const double* varWeights, const int* corGroups,
              double* settings, double* evalOut, const int* corOpt, const int* varOpt,
              const ModelFunction& model);

// Predicted concentrations over an event table of n rows.
void quor_one_comp_first(const int* n, double* resp, const double* input);
void quor_one_comp_open(const int* n, double* resp, const double* input);

}  // namespace quor
