// Householder reflections without pivoting, for the small blocks of the mixed fits: fixed
// operations in a fixed order, so that a block's result does not depend on where it is
// computed.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>

namespace quor {

// The 2-norm of the n values at x: the plain sum of squares, and where that overflows or
// underflows, the sum scaled by the largest value.
inline double scaled_norm(const double* x, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += x[i] * x[i];
    if (sum < DBL_MAX && sum > DBL_MIN) return std::sqrt(sum);
    double scale = 0.0;
    for (int i = 0; i < n; ++i) scale = std::max(scale, std::fabs(x[i]));
    if (scale == 0.0) return 0.0;
    sum = 0.0;
    for (int i = 0; i < n; ++i) sum += (x[i] / scale) * (x[i] / scale);
    return scale * std::sqrt(sum);
}

// One Householder reflection of the rows x columns block w (leading dimension rows): the one
// that takes column c's rows c.. (of 2-norm `norm`, not zero) to (alpha, 0, ...), applied to
// the columns after c. Returns log|alpha|. Its sign is LINPACK's: alpha = -sign(w_cc) norm.
template <int Rows = 0>
double reflect_column(double* w, int rows_runtime, int columns, int c, double norm) {
    const int rows = Rows > 0 ? Rows : rows_runtime;
    double* v = w + static_cast<size_t>(c) * rows;
    const double alpha = v[c] >= 0.0 ? -norm : norm;
    v[c] -= alpha;
    double vv = 0.0;
    for (int r = c; r < rows; ++r) vv += v[r] * v[r];
    const double scale = 2.0 / vv;
    for (int j = c + 1; j < columns; ++j) {
        double* x = w + static_cast<size_t>(j) * rows;
        double dot = 0.0;
        for (int r = c; r < rows; ++r) dot += v[r] * x[r];
        const double tau = scale * dot;
        for (int r = c; r < rows; ++r) x[r] -= tau * v[r];
    }
    v[c] = alpha;
    for (int r = c + 1; r < rows; ++r) v[r] = 0.0;
    return std::log(std::fabs(alpha));
}

// Householder reflections, without pivoting, of the first k columns of the rows x columns
// block w (leading dimension rows, k <= rows) applied to all its columns: its first k rows
// become [R B], the rest the remainder of the trailing columns. Returns the sum of log|R_jj|
// (a column of zeros is left as it is and adds nothing). Rotation only: ranks are decided by
// LINPACK. Rows > 0 fixes the block's rows at compile time.
template <int Rows = 0>
double reflect_columns(double* w, int rows_runtime, int columns, int k) {
    const int rows = Rows > 0 ? Rows : rows_runtime;
    double logdet = 0.0;
    for (int c = 0; c < k; ++c) {
        const double norm = scaled_norm(w + static_cast<size_t>(c) * rows + c, rows - c);
        if (norm != 0.0) logdet += reflect_column<Rows>(w, rows, columns, c, norm);
    }
    return logdet;
}

// The share of its norm a design column keeps at its turn for the plain reflections of
// reflect_columns_in_order() to stand where LINPACK would decide: well above LINPACK's sqrt(eps).
constexpr double in_order_margin = 1e-6;

// Where LINPACK's limited pivoting would leave the first k columns of w (rows x columns, k <=
// rows) in their order, reflect_columns(w, rows, columns, k) and true: each column's
// remainder at its turn is at least `margin` of its whole norm (LINPACK moves a column whose
// remainder is below its tolerance, sqrt(eps), of that norm; a margin well above it makes the
// decision safe from the rounding of either). Otherwise false, with w partly reduced.
inline bool reflect_columns_in_order(double* w, int rows, int columns, int k, double margin) {
    for (int c = 0; c < k; ++c) {
        const double* v = w + static_cast<size_t>(c) * rows;
        // The reflections so far kept the column's whole norm.
        const double whole = scaled_norm(v, rows), remainder = scaled_norm(v + c, rows - c);
        if (!(remainder > margin * whole)) return false;
        reflect_column(w, rows, columns, c, remainder);
    }
    return true;
}

}  // namespace quor
