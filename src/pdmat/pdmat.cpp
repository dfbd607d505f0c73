// Factors of positive-definite matrices from unconstrained parameters.
#include <cmath>
#include <vector>

#include "linalg/linalg.h"
#include "linalg/numbers.h"
#include "pdmat/pdmat.h"

namespace quor {

bool is_pd_kind(int code) { return code >= 0 && code <= static_cast<int>(PdKind::log_cholesky); }

int pd_parameter_count(int code, int q) {
    if (!is_pd_kind(code)) return 0;
    switch (static_cast<PdKind>(code)) {
    case PdKind::matrix_log:
    case PdKind::log_cholesky: return q * (q + 1) / 2;
    case PdKind::diagonal: return q;
    case PdKind::identity: return 1;
    case PdKind::compound_symmetry: return 2;
    }
    return 0;
}

void pd_generate_block(int code, double* block, int q, const double* theta) {
    if (!is_pd_kind(code)) return;
    switch (static_cast<PdKind>(code)) {
    case PdKind::matrix_log: matrixLog_pd(block, &q, theta); break;
    case PdKind::diagonal:
        for (int k = 0; k < q; ++k) block[k + k * q] = std::exp(theta[k]);
        break;
    case PdKind::identity:
        for (int k = 0; k < q; ++k) block[k + k * q] = std::exp(theta[0]);
        break;
    case PdKind::compound_symmetry: compSymm_pd(block, &q, theta); break;
    case PdKind::log_cholesky: logChol_pd(block, &q, theta); break;
    }
}

void logChol_pd(double* L, const int* pq, const double* theta) {
    const int q = *pq;
    // Diagonal from the first q parameters, then the strict upper triangle column by column.
    for (int k = 0; k < q; ++k) L[k + k * q] = std::exp(theta[k]);
    const double* upper = theta + q;
    for (int k = 1; k < q; ++k)
        for (int r = 0; r < k; ++r) L[r + k * q] = *upper++;
}

void matrixLog_pd(double* L, const int* pq, const double* theta) {
    int q = *pq;
    if (q == 1) {
        L[0] = std::exp(theta[0]);
        return;
    }
    // The symmetric matrix A with the parameters as its packed upper triangle.
    const double* packed = theta;
    for (int k = 0; k < q; ++k)
        for (int r = 0; r <= k; ++r) L[r + k * q] = *packed++;
    for (int k = 0; k < q; ++k)
        for (int r = k + 1; r < q; ++r) L[r + k * q] = L[k + r * q];
    // exp(2A) = (diag(exp lambda) Z')' (diag(exp lambda) Z').
    std::vector<double> z(static_cast<size_t>(q) * q), values(q), fv1(q), fv2(q);
    int matz = 1, ierr = 0;
    rs_(&q, &q, L, values.data(), &matz, z.data(), fv1.data(), fv2.data(), &ierr);
    for (int k = 0; k < q; ++k) {
        const double scale = std::exp(values[k]);
        for (int r = 0; r < q; ++r) L[k + r * q] = scale * z[r + k * q];
    }
}

void natural_pd(double* L, const int* pq, double* theta) {
    int q = *pq;
    // Standard deviations, then the correlations of the pairs (i, j), i < j, row by row.
    for (int k = 0; k < q; ++k) {
        theta[k] = std::exp(theta[k]);
        L[k + k * q] = theta[k] * theta[k];
    }
    double* correlation = theta + q;
    for (int i = 0; i < q; ++i)
        for (int j = i + 1; j < q; ++j, ++correlation) {
            *correlation = tanh_half(*correlation);
            L[i + j * q] = L[j + i * q] = theta[i] * theta[j] * *correlation;
        }
    int info = 0;
    chol_(L, &q, &q, L, &info);
}

void compSymm_pd(double* L, const int* pq, const double* theta) {
    const int q = *pq;
    const double s = std::exp(theta[0]), t = std::exp(theta[1]);
    const double rho = (t - 1.0 / (q - 1.0)) / (t + 1.0);
    const double a = std::sqrt(1.0 - rho), b = std::sqrt(((q - 1.0) * rho + 1.0) / q);
    // A scaled Helmert matrix: its crossproduct is s^2 ((1 - rho) I + rho J).
    for (int k = 0; k < q; ++k) L[k * q] = b * s;
    for (int i = 1; i < q; ++i) {
        const double d = std::sqrt(static_cast<double>(i * (i + 1)));
        for (int k = 0; k < i; ++k) L[i + k * q] = -(a * s) / d;
        L[i + i * q] = i * (a * s) / d;
    }
}

}  // namespace quor
