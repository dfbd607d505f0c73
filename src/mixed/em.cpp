// EM iterations on the relative precision factors.
//
// Each iteration decomposes the model with the current factors, solves for the estimates
// and inverts the stored factor; the rows of a group in the inverted factor and its scaled
// predictions then give its conditional second moments, and one QR per level sums them:
// R'R = sum over the groups of (Var(b | y) + b b') / sigma^2. The level's factor is set so
// that its crossproduct is the inverse of their average, within the family of its pdKind.
#include <algorithm>
#include <cmath>
#include <vector>

#include "host/threads.h"
#include "linalg/linalg.h"
#include "mixed/em_moments.h"
#include "mixed/mixed.h"
#include "pdmat/pdmat.h"

namespace quor {

double inverse_scale(const DimsInfo& dd, const double* stored, int reml) {
    const double d = std::sqrt(static_cast<double>(dd.N - reml * dd.ncol[dd.Q]));
    const double s = stored[static_cast<size_t>(dd.Srows) * dd.ZXcols - 1] / d;
    return s < 0 ? 1.0 / (-s) : 1.0 / s;
}

int first_column(const DimsInfo& dd, int level) {
    int c = 0;
    for (int k = 0; k < level; ++k) c += dd.ncol[k];
    return c;
}

void level_moments(const DimsInfo& dd, const double* stored, int level, int reml, double scale,
                   std::vector<double>& M) {
    const int q = dd.q[level], m = dd.ngrp[level];
    const int e = dd.nrot[level] - (reml ? dd.nrot[dd.Q] : dd.nrot[dd.Q - 1]);
    const int h = q + e + 1, H = h * m;
    const size_t response = static_cast<size_t>(dd.ZXcols - 1) * dd.Srows;
    const int c = first_column(dd, level);
    // Each group fills its own h rows, every entry of them: no zeroing first.
    M.resize(static_cast<size_t>(H) * q);
    parallel_for<NoScratch>(m, [&](int j, NoScratch&) {
        const double* block = stored + dd.SToff[level][j];
        copy_trans(M.data() + j * h, H, block, dd.Srows, q, q + e);
        const double* predictions = stored + response + (dd.SToff[level][j] - static_cast<size_t>(dd.Srows) * c);
        for (int k = 0; k < q; ++k) M[j * h + q + e + static_cast<size_t>(k) * H] = predictions[k] * scale;
    });
}

void decompose_moments(double* M, int H, int q, double* R, RotateScratch& scratch) {
    qr_and_rotate_single(M, H, H, q, nullptr, 0, q, nullptr, R, q, scratch);
}

namespace {

// Sets the level's block from U (order q, leading dimension ld, zeros below the diagonal),
// whose crossproduct is the average conditional second moment. A code that names no kind
// leaves the block as it is.
void update_factor(int code, double* U, int ld, int q, double* block, std::vector<double>& work) {
    auto u = [&](int r, int k) { return U[r + static_cast<size_t>(k) * ld]; };
    if (!is_pd_kind(code)) return;
    switch (static_cast<PdKind>(code)) {
    case PdKind::matrix_log:
    case PdKind::log_cholesky:  // the transpose of U^-1: block' block = (U'U)^-1
        tri_inverse(U, ld, q, work);
        copy_trans(block, q, U, ld, q, q);
        break;
    case PdKind::diagonal:
        for (int k = 0; k < q; ++k) {
            double sum = 0.0;
            for (int r = 0; r <= k; ++r) sum += u(r, k) * u(r, k);
            block[k + k * q] = 1.0 / std::sqrt(sum);
        }
        break;
    case PdKind::identity: {
        double trace = 0.0;
        for (int k = 0; k < q; ++k)
            for (int r = 0; r <= k; ++r) trace += u(r, k) * u(r, k);
        for (int k = 0; k < q; ++k) block[k + k * q] = std::sqrt(q / trace);
        break;
    }
    case PdKind::compound_symmetry: {
        // The inverse of the compound-symmetric matrix with U'U's average diagonal and
        // off-diagonal entries, then its Cholesky factor.
        double trace = 0.0, cross = 0.0;
        for (int k = 0; k < q; ++k)
            for (int r = 0; r <= k; ++r) trace += u(r, k) * u(r, k);
        for (int k = 0; k < q; ++k)
            for (int l = k + 1; l < q; ++l)
                for (int r = 0; r <= k; ++r) cross += u(r, k) * u(r, l);
        const double total = 2.0 * cross + trace, den = q * trace - total;
        const double w = 1.0 / total - (q - 1) / den, v = q * (q - 1) / den + w;
        for (int k = 0; k < q; ++k)
            for (int r = 0; r < q; ++r) block[r + k * q] = r == k ? v : w;
        int order = q, info = 0;
        chol_(block, &order, &order, block, &info);
        break;
    }
    }
}

}  // namespace

void mixed_EM(double* ZXy, int* pdims, double* DmHalf, int* nIter, int* pdClass, int* RML,
              double* logLik, double* Ra, double* lRSS) {
    DimsHandle dd(dims(pdims));
    check_dims(*dd);
    check_pd_kinds(pdClass, dd->Q);
    internal_EM(dd.get(), ZXy, DmHalf, *nIter, pdClass, RML, logLik, Ra, lRSS);
}

}  // namespace quor

QUOR_API void internal_EM(DimsInfo* dd, const double* ZXy, double* DmHalf, int nIter, int* pdClass,
                          int* RML, double* logLik, double* Ra, double* lRSS) {
    const size_t zx_size = static_cast<size_t>(dd->ZXrows) * dd->ZXcols;
    std::vector<double> stored(static_cast<size_t>(dd->Srows) * dd->ZXcols, 0.0), work(zx_size), M, scratch;
    quor::RotateScratch rotate_scratch;
    for (int iteration = 0; iteration < nIter; ++iteration) {
        quor::check_interrupt();
        quor::parallel_copy(ZXy, zx_size, work.data());
        *logLik = internal_loglik(dd, work.data(), DmHalf, RML, stored.data(), nullptr);
        internal_estimate(dd, stored.data());
        quor::internal_invert_factor(dd, stored.data());
        const double scale = quor::inverse_scale(*dd, stored.data(), RML[0]);
        for (int i = 0; i < dd->Q; ++i) {
            const int q = dd->q[i], m = dd->ngrp[i];
            quor::level_moments(*dd, stored.data(), i, RML[0], scale, M);
            const int H = static_cast<int>(M.size() / std::max(q, 1));
            quor::decompose_moments(M.data(), H, q, Ra + dd->DmOff[i], rotate_scratch);
            // U = R / sqrt(m) over the top corner of M, with zeros below its diagonal.
            for (int k = 0; k < q; ++k)
                for (int r = 0; r < q; ++r)
                    M[r + static_cast<size_t>(k) * H] = r <= k ? Ra[dd->DmOff[i] + r + k * q] * std::sqrt(1.0 / m) : 0.0;
            quor::update_factor(pdClass[i], M.data(), H, q, DmHalf + dd->DmOff[i], scratch);
        }
    }
    quor::parallel_copy(ZXy, zx_size, work.data());
    *logLik = internal_loglik(dd, work.data(), DmHalf, RML, stored.data(), lRSS);
}
