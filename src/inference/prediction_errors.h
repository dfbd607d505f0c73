// The prediction errors of a linear mixed model's predictions, block by block.
//
// Within a block (an outermost group with all its inner groups) with V its rows' marginal
// covariance, Z and D the design and covariance of all the block's random effects b and Phi
// the covariance of beta-hat, the predictions b-hat = D Z' V^-1 (y - X beta-hat) err by
// (Henderson)
//   B = Var(b-hat - b)                    = D - D Z' V^-1 Z D + D Z' V^-1 X Phi X' V^-1 Z D,
//   C = Cov(beta-hat - beta, b-hat - b)   = -Phi X' V^-1 Z D;
// with V = L L', A = L^-1 Z D and H = A' L^-1 X: B = D - A'A + H Phi H' and C = -Phi H'.
// A prediction x' beta-hat + z' b-hat then errs by the variance
//   x' Phi x + z' B z + 2 x' C z.
// A group the model did not see has no prediction of its own: its effects are 0, and their
// variance z' D z is added.
#pragma once

#include <vector>

#include "inference/marginal_terms.h"

namespace quor {

// Rows to predict: x (n x p), and for each of the first `Z.size()` levels of the model the
// rows' designs (n x q each) and groups (0-based, in the level's order of groups, or -1 for a
// group the model did not see). A row's known groups must lie in one block.
struct PredictionRows {
    int n = 0;
    const double* x = nullptr;
    std::vector<const double*> Z;
    std::vector<const int*> group;
};

// Each row's prediction-error variance into variance (n values). Only the blocks that the rows'
// groups lie in are decomposed; blocks and rows run on the call's threads, each independently,
// so that the result is the same for every number of threads. Raises an error where a block's
// V is not positive definite or the rows do not describe the model.
void prediction_variance(const MarginalModel& model, const double* Phi, const PredictionRows& rows, double* variance);

}  // namespace quor
