// The group-by-group decomposition and the profiled log-likelihood.
//
// With Delta_i the relative precision factor of level i and R_ij the triangular factor of
// group j of that level with Delta_i appended below its rows,
//   loglik = sum_i [ ngrp_i log|det Delta_i| - sum_j log|det R_ij| ]
//            - RML log|det R_X| - (N - RML p) log|r_y|,
// where R_X is the fixed-effects factor and r_y the residual norm.
#include <cfloat>
#include <vector>

#include "host/threads.h"
#include "linalg/linalg.h"
#include "mixed/mixed.h"

namespace quor {

void decompose_level(const DimsInfo& dd, int i, double* ZXy, const double* DmHalf, double* store, int ldstore,
                     std::vector<double>* logdet, std::vector<int>* rank) {
    const int columns = dd.ncol[i] + dd.nrot[i];
    const int qi = DmHalf ? dd.q[i] : 0;
    const double* factor = DmHalf ? DmHalf + dd.DmOff[i] : nullptr;
    auto target = [&](int j) { return store ? store + dd.SToff[i][j] : nullptr; };
    auto log_of = [&](int j) { return logdet ? &(*logdet)[j] : nullptr; };
    if (dd.ngrp[i] == 1) {
        RotateScratch scratch;
        const int r = qr_and_rotate_single(ZXy + dd.ZXoff[i][0], dd.ZXrows, dd.ZXlen[i][0], columns, factor, qi,
                                           dd.ncol[i], log_of(0), target(0), ldstore, scratch);
        if (rank) (*rank)[0] = r;
        return;
    }
    parallel_for<RotateScratch>(dd.ngrp[i], [&](int j, RotateScratch& scratch) {
        const int r = qr_and_rotate(ZXy + dd.ZXoff[i][j], dd.ZXrows, dd.ZXlen[i][j], columns, factor, qi,
                                    dd.ncol[i], log_of(j), target(j), ldstore, scratch);
        if (rank) (*rank)[j] = r;
    });
}

}  // namespace quor

// The groups of a level are decomposed independently (each reads and writes its own rows), on
// as many threads as the call may use; the levels follow one another.
QUOR_API void internal_decomp(DimsInfo* dd, double* ZXy) {
    if (dd->Srows >= dd->ZXrows) return;
    const size_t stored_size = static_cast<size_t>(dd->Srows) * dd->ZXcols;
    std::vector<double> store(stored_size, 0.0);
    quor::ensure_sqrt_eps();
    for (int i = 0; i < dd->Q + 2; ++i)
        quor::decompose_level(*dd, i, ZXy, nullptr, store.data(), dd->Srows, nullptr, nullptr);
    quor::parallel_copy(store.data(), store.size(), ZXy);
    for (int i = 0; i < dd->Q + 2; ++i)
        for (int j = 0; j < dd->ngrp[i]; ++j) {
            dd->ZXoff[i][j] = dd->DecOff[i][j];
            dd->ZXlen[i][j] = dd->DecLen[i][j];
        }
    dd->ZXrows = dd->Srows;
}

QUOR_API double internal_loglik(DimsInfo* dd, double* ZXy, double* DmHalf, int* pRML,
                                double* store, double* lRSS) {
    const int levels = dd->Q + 2;
    const int ldstore = store ? dd->Srows : 0;
    std::vector<double> logdet(levels, 0.0);  // sum over the groups of log|det R_ij|
    quor::RotateScratch scratch;
    quor::ensure_sqrt_eps();

    // Each group's terms are kept and summed in group order, so that the sums are the same for
    // every number of threads.
    std::vector<double> group_logdet;
    std::vector<int> group_rank;
    for (int i = 0; i < levels; ++i) {
        const int m = dd->ngrp[i];
        group_logdet.assign(m, 0.0);
        group_rank.assign(m, 0);
        quor::decompose_level(*dd, i, ZXy, DmHalf, store, ldstore, &group_logdet, &group_rank);
        for (int j = 0; j < m; ++j) {
            if (group_rank[j] < dd->q[i]) {
                // Levels are reported counting down from the coarsest (-1) to the finest (-Q).
                quor::raise_warning("Singular precision matrix in level %ld, block %ld",
                                    static_cast<long>(i - dd->Q), static_cast<long>(j + 1));
                return -DBL_MAX;
            }
            logdet[i] += group_logdet[j];
        }
    }

    double loglik = 0.0;
    std::vector<double> factor;
    for (int i = 0; i < dd->Q; ++i) {
        const int qi = dd->q[i];
        factor.assign(DmHalf + dd->DmOff[i], DmHalf + dd->DmOff[i] + qi * qi);
        QRDecomp qr;
        quor::qr_decompose(qr, factor.data(), qi, qi, qi, scratch.qr);
        loglik += dd->ngrp[i] * QRlogAbsDet(&qr) - logdet[i];
    }
    const int RML = pRML[0], p = dd->ncol[dd->Q];
    loglik -= RML * logdet[dd->Q] + (dd->N - RML * p) * logdet[dd->Q + 1];
    if (lRSS) *lRSS = logdet[dd->Q + 1];
    return loglik;
}

namespace quor {

void mixed_decomp(double* ZXy, int* pdims) {
    DimsHandle dd(dims(pdims));
    check_dims(*dd);
    internal_decomp(dd.get(), ZXy);
}

}  // namespace quor
