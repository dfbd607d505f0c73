// Dense matrices of one block of a marginal model (see marginal_terms.h): its covariance V, its
// Cholesky factor, and the products the block's terms are made of. All matrices column-major
// and packed.
#pragma once

#include <cstddef>
#include <vector>

#include "inference/marginal_terms.h"

namespace quor {

// Where each correlation group's n x n correlations start in the residual's C (groups + 1
// values, the last C's length); empty without correlations.
std::vector<size_t> correlation_offsets(const MarginalModel& model);

// Adds to out (n x n) the level's Z_g E Z_g' over its groups g within rows r0 .. r0 + n - 1, a
// block; E is q x q.
void add_level_quadratic(const MarginalModel& model, const MarginalLevel& level, const double* E, int r0, int n,
                         double* out);

// Adds to V (n x n) the covariance of rows r0 .. r0 + n - 1, a block: the errors' part
// sigma^2 s_i c_ij s_j, then each level's Z_g D Z_g' over its groups in the block.
void add_block_covariance(const MarginalModel& model, const std::vector<size_t>& c_offset, int r0, int n, double* V);

// The Cholesky factor L (lower, in place) of the symmetric V of order n; false where V is not
// positive definite.
bool cholesky(double* V, int n);

// inverse (n x n) = (L L')^-1 from the Cholesky factor L (lower).
void cholesky_inverse(const double* L, int n, double* inverse);

// B (n x columns) = L^-1 B, in place, for the Cholesky factor L (lower).
void forward_solve(const double* L, int n, double* B, int columns);

// out (a x c) = left (a x b) times right (b x c).
void multiply(const double* left, const double* right, int a, int b, int c, double* out);

// into (c x d) += left' right: left is b x c, right b x d.
void add_crossproduct(const double* left, const double* right, int b, int c, int d, double* into);

}  // namespace quor
