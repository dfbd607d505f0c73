// Unconstrained parametrizations of the relative precision factors of the random effects.
//
// pdKind codes: 0 matrix logarithm, 1 diagonal, 2 multiple of the identity, 3 compound
// symmetry, 4 log-Cholesky. Any other code marks a level without parameters, left untouched.
#pragma once

#include "host/host.h"
#include "mixed/mixed.h"

// Number of parameters of all levels together.
QUOR_API int count_DmHalf_pars(DimsInfo* dd, int* pdClass);
// Writes every level's factor block, generated from the level's parameters in theta, into
// the DmHalf array and returns it. Entries a kind does not write must already be zero.
QUOR_API double* generate_DmHalf(double* DmHalf, DimsInfo* dd, int* pdClass, double* theta);

// Writes, level by level from the start of theta, the parameters that reproduce each level's
// factor block under its kind (up to an orthogonal transformation from the left); returns the
// position after the last one. Log-Cholesky blocks are replaced by the upper-triangular
// Cholesky factor of their crossproduct.
QUOR_API double* generate_theta(double* theta, DimsInfo* dd, int* pdClass, double* DmHalf);

namespace quor {

// G = X'X for the nrow x p matrix X, entry by entry with d_dot_prod. Returns G.
double* gram_matrix(double* G, int ldG, const double* X, int ldX, int nrow, int p);

// Single-block transforms (q x q output, leading dimension q = *pq). See the registered
// routines of the same names.
void logChol_pd(double* L, const int* pq, const double* theta);
void matrixLog_pd(double* L, const int* pq, const double* theta);
void natural_pd(double* L, const int* pq, double* theta);
void compSymm_pd(double* L, const int* pq, const double* theta);

}  // namespace quor
