// Log-likelihood and estimates of a whitened linear model through one pivoted QR.
//
// With R the triangular factor of [X y], r_pp is the residual norm, so for ML
//   loglik = const(N) - N log|r_pp|
// and REML subtracts (N - p) log|r_pp| + sum_k log|r_kk| instead (the last term is
// half the log-determinant of X'X).
#include <cfloat>
#include <cmath>
#include <vector>

#include "gls/gls.h"
#include "linalg/linalg.h"

namespace quor {
namespace {

struct GlsDims {
    int N;     // observations: rows and leading dimension of the matrix
    int p;     // model-matrix columns; the response follows them
    int reml;  // 1 for REML, 0 for ML
};

GlsDims read_dims(const int* dims) {
    GlsDims d{dims[0], dims[1], dims[2]};
    if (d.N < 0 || d.p < 0) raise_error("invalid dimensions: %d observations, %d columns", d.N, d.p);
    return d;
}

double diagonal(const double* x, int ld, int k) {
    return x[k + static_cast<size_t>(k) * ld];
}

}  // namespace

void gls_loglik(double* xy, const int* dims, double* loglik, double* lRSS) {
    const GlsDims d = read_dims(dims);
    QRScratch scratch;
    QRDecomp q;
    qr_decompose(q, xy, d.N, d.N, d.p + 1, scratch);
    if (q.rank != d.p + 1) {
        *loglik = -DBL_MAX;
        return;
    }
    const double c = std::log(std::fabs(diagonal(xy, d.N, d.p)));
    *lRSS = c;
    *loglik -= (d.N - d.reml * d.p) * c;
    if (d.reml == 1)
        for (int k = 0; k < d.p; ++k) *loglik -= std::log(std::fabs(diagonal(xy, d.N, k)));
}

void gls_estimate(double* xy, const int* dims, double* beta, double* sigma, double* loglik,
                  double* varBeta, int* rank, int* pivot) {
    const GlsDims d = read_dims(dims);
    const int Nr = d.N - d.p * d.reml;
    QRScratch scratch;
    QRDecomp q;
    qr_decompose(q, xy, d.N, d.N, d.p + 1, scratch);
    const int k = q.rank;
    *rank = k;
    std::copy(q.jpvt, q.jpvt + d.p + 1, pivot);
    if (k == 0) {
        // Nothing to estimate and no residual: a zero matrix (or no rows) is a singular model.
        *sigma = 0.0;
        *loglik = -DBL_MAX;
        return;
    }

    std::vector<double> r(static_cast<size_t>(k) * k, 0.0);  // the k x k factor, zero below
    for (int j = 0; j < k; ++j)
        std::copy(xy + static_cast<size_t>(j) * d.N, xy + static_cast<size_t>(j) * d.N + j + 1, r.begin() + static_cast<size_t>(j) * k);

    const double s = std::fabs(diagonal(r.data(), k, k - 1));
    *loglik -= Nr * std::log(s);
    *sigma = s / std::sqrt(static_cast<double>(Nr));
    if (d.reml == 1)
        for (int i = 0; i < k - 1; ++i) *loglik -= std::log(std::fabs(diagonal(r.data(), k, i)));

    const int m = k - 1;
    copy_mat(varBeta, m, r.data(), k, m, m);
    ::tri_inverse(varBeta, m, m);
    ::mult_mat(beta, m, varBeta, m, m, m, r.data() + static_cast<size_t>(m) * k, k, 1);
}

}  // namespace quor
