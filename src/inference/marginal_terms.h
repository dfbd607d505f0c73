// The terms of small-sample inference on the fixed effects of a linear model whose errors have
// a block-diagonal covariance V(theta): the information X' V^-1 X and, for every pair of
// covariance parameters r, s,
//   P_r  = X' V^-1 V_r V^-1 X,
//   Q_rs = X' V^-1 V_r V^-1 V_s V^-1 X,
//   R_rs = X' V^-1 V_rs V^-1 X,
//   T_rs = tr(V^-1 V_r V^-1 V_s),
// V_r and V_rs being the first and second derivatives of V. Each block of rows (a group whose
// rows are independent of the others') contributes its own terms, from dense matrices of its
// size; nothing of the order of all the rows is formed.
//
// The covariance of a block is
//   V = sum over the levels of sum over their groups Z_g D Z_g'  +  sigma^2 S C S,
// D a level's covariance, linear in its parameters (the basis matrices E_m: D_m = E_m); C the
// within-group correlations, block diagonal in the correlation groups; S the diagonal of the
// rows' standard deviations under a variance function. The parameters are, in this order, the
// levels' (level by level, basis by basis), sigma^2, the correlation's, the variance function's.
#pragma once

#include <cstddef>
#include <vector>

namespace quor {

// One level of random effects: its design (N x q, rows in block order), the first row of each
// of its groups (groups + 1 values, the last N; every group within one block), its covariance
// D and the `count` basis matrices E_m (each q x q, column-major, one after another).
struct MarginalLevel {
    int q = 0;
    const double* Z = nullptr;
    int groups = 0;
    const int* starts = nullptr;
    const double* D = nullptr;
    int count = 0;
    const double* basis = nullptr;
};

// The errors' covariance sigma^2 S C S. Correlation groups: `groups` of them, their first rows
// `starts` (groups + 1 values, the last N; each within one block). C: each group's n x n
// correlations, column-major, one group after another; null for none (each row its own group
// of one, C = 1). dC: ncor arrays of C's size, its first derivatives; d2C: the second, one array
// per pair a <= b in the order (0,0), (0,1), ..., (1,1), ... s: the N standard deviations; ds:
// nvar arrays of N, their first derivatives; d2s: the second, by pairs as d2C.
struct MarginalResidual {
    double sigma2 = 1.0;
    int groups = 0;
    const int* starts = nullptr;
    const double* C = nullptr;
    int ncor = 0;
    const double* dC = nullptr;
    const double* d2C = nullptr;
    const double* s = nullptr;
    int nvar = 0;
    const double* ds = nullptr;
    const double* d2s = nullptr;
};

// The model: X (N x p, rows in block order), the first row of each block (blocks + 1 values,
// the last N), the errors and the levels.
struct MarginalModel {
    int N = 0;
    int p = 0;
    const double* X = nullptr;
    int blocks = 0;
    const int* block_starts = nullptr;
    MarginalResidual residual;
    std::vector<MarginalLevel> levels;
};

// Checks that the model's arrays describe one another (starts within [0, N], increasing, every
// group within one block); raises an error where they do not. Each block is worked on as dense
// matrices of its order: the caller keeps them small.
void check_marginal_model(const MarginalModel& model);

// The terms, summed over the blocks in fixed chunks (the same for every number of threads),
// into caller-owned arrays: xvx (p x p), P (p x p x k), Q (p x p x k x k, Q_rs at r + s k),
// R (as Q; zero where V_rs is) and T (k x k). Raises an error where a block's V is not
// positive definite.
void marginal_terms(const MarginalModel& model, double* xvx, double* P, double* Q, double* R, double* T);

}  // namespace quor
