// The conditional second moments of a level's random effects, shared by the EM iterations
// and the analytic gradient.
#pragma once

#include <vector>

#include "linalg/linalg.h"
#include "mixed/mixed.h"

namespace quor {

// 1 / sigma-hat from the residual term of the stored matrix (the last element), with
// N - REML p residual degrees of freedom.
double inverse_scale(const DimsInfo& dd, const double* stored, int reml);

// The level's moment matrix M (H x q, H = (q + e + 1) m for the level's m groups: q + e + 1
// rows per group) from the stored matrix after
// estimation and inversion: per group, the transposed rows of the inverted factor over the
// level's own and the next e columns (e covers the coarser levels, and under REML the fixed
// effects too), then the scaled predictions. M'M sums the groups' conditional second moments.
void level_moments(const DimsInfo& dd, const double* stored, int level, int reml, double scale,
                   std::vector<double>& M);

// The triangular factor R (q x q, upper part written, leading dimension q) of the level's
// moment matrix M (H x q, overwritten): R'R = M'M.
void decompose_moments(double* M, int H, int q, double* R, RotateScratch& scratch);

}  // namespace quor
