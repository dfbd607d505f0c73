// Unconstrained parametrizations of positive-definite matrices, one factor block at a time.
// The walks over a model's levels that apply them (count_DmHalf_pars, generate_DmHalf,
// generate_theta) belong to the mixed-effects engine.
#pragma once

#include <vector>

#include "host/host.h"

namespace quor {

// The parametrization of a random-effects level's factor block: the codes the R code passes.
enum class PdKind : int { matrix_log = 0, diagonal = 1, identity = 2, compound_symmetry = 3, log_cholesky = 4 };

// Whether the code names one of the kinds; negative codes never do.
bool is_pd_kind(int code);

// Number of parameters of a q x q block of the kind; 0 for a code that names no kind.
int pd_parameter_count(int code, int q);

// Writes the q x q block (leading dimension q) that theta generates under the kind. Entries
// the kind does not write (below the diagonal, off the diagonal) are left as they are. A code
// that names no kind leaves the whole block untouched.
void pd_generate_block(int code, double* block, int q, const double* theta);

// Writes the parameters that reproduce block D (q x q) under the kind, up to an orthogonal
// transformation from the left, and returns the position after them; a log-Cholesky block is
// replaced by the upper-triangular Cholesky factor of D'D. Compound symmetry has no inverse
// here and raises an error; a code that names no kind writes nothing.
double* pd_block_theta(int code, double* theta, double* D, int q);

// G = X'X for the nrow x p matrix X, entry by entry with d_dot_prod. Returns G.
double* gram_matrix(double* G, int ldG, const double* X, int ldX, int nrow, int p);

// The single-block transforms of the registered routines of the same names: the q x q block
// L (leading dimension q = *pq) from the parameters of one matrix.
// Log-Cholesky: the diagonal is exp(theta[0 .. q-1]), the strict upper triangle the remaining
// parameters column by column; the lower triangle is not written.
void logChol_pd(double* L, const int* pq, const double* theta);
// Matrix logarithm: the parameters are the packed upper triangle of the symmetric A; L is a
// full square root of exp(2A).
void matrixLog_pd(double* L, const int* pq, const double* theta);
// Natural parameters (log standard deviations, then the correlations' Fisher transforms by
// pairs (i, j), i < j, row by row): L is the upper Cholesky factor of the covariance matrix;
// theta is overwritten with the standard deviations and correlations themselves.
void natural_pd(double* L, const int* pq, double* theta);
// Compound symmetry (log standard deviation, then the correlation's transform): a scaled
// Helmert matrix whose crossproduct is s^2 ((1 - rho) I + rho J).
void compSymm_pd(double* L, const int* pq, const double* theta);

}  // namespace quor
