// The dense matrices of a block of a marginal model (see dense_blocks.h).
#include "inference/dense_blocks.h"

#include <algorithm>
#include <cmath>

namespace quor {

// Builds one block's covariance and the linear algebra done on it, with all results in the
// caller's buffers and no state kept between calls. The offsets are computed once per model and
// handed to add_block_covariance for each block: groups of 2 and 3 rows give 0, 4, 13. The
// functions that add expect the caller to have zeroed or already filled the target. After the
// covariance is complete, cholesky overwrites it with its factor, which the solve and the inverse
// then read.
std::vector<size_t> correlation_offsets(const MarginalModel& model) {
    const MarginalResidual& e = model.residual;
    std::vector<size_t> offsets;
    if (!e.C) return offsets;
    offsets.assign(static_cast<size_t>(e.groups) + 1, 0);
    for (int g = 0; g < e.groups; ++g) {
        const size_t size = e.starts[g + 1] - e.starts[g];
        offsets[g + 1] = offsets[g] + size * size;
    }
    return offsets;
}

void add_level_quadratic(const MarginalModel& model, const MarginalLevel& level, const double* E, int r0, int n,
                         double* out) {
    const int q = level.q;
    // The last group starting at or before r0: with starts 0, 3, 5 and r0 = 3, upper_bound stops
    // at index 2, giving group 1. As check_marginal_model refuses groups that span two blocks, h0
    // - r0 is never negative and the group's rows all fit in out.
    int g = static_cast<int>(std::upper_bound(level.starts, level.starts + level.groups, r0) - level.starts) - 1;
    for (; g < level.groups && level.starts[g] < r0 + n; ++g) {
        const int h0 = level.starts[g], size = level.starts[g + 1] - h0;
        for (int b = 0; b < size; ++b)
            for (int a = 0; a < size; ++a) {
                double v = 0.0;
                // Z is indexed by the model's rows, its columns N apart, while out is indexed by
                // the block's, hence the shift by r0 below.
                for (int c = 0; c < q; ++c)
                    for (int r = 0; r < q; ++r)
                        v += level.Z[h0 + a + static_cast<size_t>(r) * model.N] * E[r + c * q] *
                             level.Z[h0 + b + static_cast<size_t>(c) * model.N];
                out[(h0 - r0 + a) + static_cast<size_t>(h0 - r0 + b) * n] += v;
            }
    }
}

void add_block_covariance(const MarginalModel& model, const std::vector<size_t>& c_offset, int r0, int n, double* V) {
    const MarginalResidual& e = model.residual;
    if (!e.C) {
        // Without C the errors are uncorrelated, so they reach only the diagonal.
        for (int i = 0; i < n; ++i) V[i + static_cast<size_t>(i) * n] += e.sigma2 * e.s[r0 + i] * e.s[r0 + i];
    } else {
        int g = static_cast<int>(std::upper_bound(e.starts, e.starts + e.groups, r0) - e.starts) - 1;
        for (; g < e.groups && e.starts[g] < r0 + n; ++g) {
            const int g0 = e.starts[g], size = e.starts[g + 1] - g0;
            for (int b = 0; b < size; ++b)
                for (int a = 0; a < size; ++a) {
                    const double c = e.C[c_offset[g] + a + static_cast<size_t>(b) * size];
                    V[(g0 - r0 + a) + static_cast<size_t>(g0 - r0 + b) * n] += e.sigma2 * e.s[g0 + a] * c * e.s[g0 + b];
                }
        }
    }
    for (const MarginalLevel& level : model.levels) add_level_quadratic(model, level, level.D, r0, n, V);
}

bool cholesky(double* V, int n) {
    for (int j = 0; j < n; ++j) {
        double d = V[j + static_cast<size_t>(j) * n];
        for (int k = 0; k < j; ++k) d -= V[j + static_cast<size_t>(k) * n] * V[j + static_cast<size_t>(k) * n];
        // Written as a negation so that a NaN pivot fails too. On failure the columns before j
        // already hold the factor, so V is no longer usable as the covariance.
        if (!(d > 0.0)) return false;
        d = std::sqrt(d);
        V[j + static_cast<size_t>(j) * n] = d;
        // Only the lower triangle is written; the entries above the diagonal keep V's values, so
        // users of the factor must not read them.
        for (int i = j + 1; i < n; ++i) {
            double v = V[i + static_cast<size_t>(j) * n];
            for (int k = 0; k < j; ++k) v -= V[i + static_cast<size_t>(k) * n] * V[j + static_cast<size_t>(k) * n];
            V[i + static_cast<size_t>(j) * n] = v / d;
        }
    }
    return true;
}

void forward_solve(const double* L, int n, double* B, int columns) {
    for (int c = 0; c < columns; ++c) {
        double* x = B + static_cast<size_t>(c) * n;
        for (int r = 0; r < n; ++r) {
            // Entries before r are already solved, which is what lets B be overwritten: rows (2,
            // 0) and (1, 3) of L with right side (4, 5) give 2, then (5 - 2) / 3 = 1.
            double v = x[r];
            for (int k = 0; k < r; ++k) v -= L[r + static_cast<size_t>(k) * n] * x[k];
            x[r] = v / L[r + static_cast<size_t>(r) * n];
        }
    }
}

void cholesky_inverse(const double* L, int n, double* inverse) {
    for (int c = 0; c < n; ++c) {
        double* x = inverse + static_cast<size_t>(c) * n;
        std::fill(x, x + n, 0.0);
        x[c] = 1.0;
    }
    // Turns the identity into L^-1; the loop below then solves with L' from the last row up,
    // reading L by columns as the rows of L'.
    forward_solve(L, n, inverse, n);
    for (int c = 0; c < n; ++c) {
        double* x = inverse + static_cast<size_t>(c) * n;
        for (int r = n - 1; r >= 0; --r) {
            double v = x[r];
            for (int k = r + 1; k < n; ++k) v -= L[k + static_cast<size_t>(r) * n] * x[k];
            x[r] = v / L[r + static_cast<size_t>(r) * n];
        }
    }
}

void multiply(const double* left, const double* right, int a, int b, int c, double* out) {
    for (int j = 0; j < c; ++j) {
        double* o = out + static_cast<size_t>(j) * a;
        std::fill(o, o + a, 0.0);
        for (int k = 0; k < b; ++k) {
            const double v = right[k + static_cast<size_t>(j) * b];
            // Pays off for the derivative matrices block_terms passes as right, which are zero
            // between different groups.
            if (v == 0.0) continue;
            const double* l = left + static_cast<size_t>(k) * a;
            for (int i = 0; i < a; ++i) o[i] += l[i] * v;
        }
    }
}

void add_crossproduct(const double* left, const double* right, int b, int c, int d, double* into) {
    for (int j = 0; j < d; ++j)
        for (int i = 0; i < c; ++i) {
            double v = 0.0;
            for (int k = 0; k < b; ++k) v += left[k + static_cast<size_t>(i) * b] * right[k + static_cast<size_t>(j) * b];
            // Accumulates, so that block_terms can sum many blocks into the same place.
            into[i + static_cast<size_t>(j) * c] += v;
        }
}

}  // namespace quor
