// Estimates from the stored block-triangular factor: back substitution for the fixed
// effects and random-effects predictions, and the in-place inverse of the factor.
#include <vector>

#include "host/r_api.h"
#include "host/threads.h"
#include "linalg/linalg.h"
#include "mixed/mixed.h"

namespace quor {
namespace {

// A group's place in the stored matrix: its triangular block T at `own` (order nc, leading
// dimension ld) and the `above` rows of the groups nested in it, from element `nested`.
struct StoredGroup {
    double* own;
    double* nested;
    int above;
    int nc;
    int ld;
};

StoredGroup stored_group(const DimsInfo& dd, double* stored, int i, int j) {
    return {stored + dd.SToff[i][j], stored + dd.DecOff[i][j], dd.SToff[i][j] - dd.DecOff[i][j],
            dd.ncol[i], dd.Srows};
}

// T's upper triangle times `sign`, with zeros below, into a square scratch of order nc.
void upper_triangle(const StoredGroup& g, double sign, std::vector<double>& out) {
    out.assign(static_cast<size_t>(g.nc) * g.nc, 0.0);
    for (int k = 0; k < g.nc; ++k)
        for (int r = 0; r <= k; ++r) out[r + static_cast<size_t>(k) * g.nc] = sign * g.own[r + static_cast<size_t>(k) * g.ld];
}

// Work storage of one thread's inversions.
struct InvertScratch {
    std::vector<double> tinv, product, work;
};

}  // namespace

// The groups of a level are inverted independently: each writes its own block and the rows
// of the groups nested in it.
void internal_invert_factor(DimsInfo* dd, double* stored) {
    for (int i = dd->Q; i >= 0; --i)
        parallel_for<InvertScratch>(dd->ngrp[i], [&](int j, InvertScratch& scratch) {
            std::vector<double>& tinv = scratch.tinv;
            std::vector<double>& product = scratch.product;
            std::vector<double>& work = scratch.work;
            const StoredGroup g = stored_group(*dd, stored, i, j);
            const int k = dd->nrot[i] - 1;  // rotated columns without the response
            if (tri_inverse(g.own, g.ld, g.nc, work) != 0) return;
            double* B = g.own + static_cast<size_t>(g.nc) * g.ld;
            if (k > 0) {
                upper_triangle(g, -1.0, tinv);
                mult_mat(B, g.ld, tinv.data(), g.nc, g.nc, g.nc, B, g.ld, k, product);
                if (g.above > 0) {
                    // E += A B, A the nested rows in T's columns, E the same rows in B's.
                    std::vector<double> ab(static_cast<size_t>(g.above) * k);
                    mult_mat(ab.data(), g.above, g.nested, g.ld, g.above, g.nc, B, g.ld, k, product);
                    double* E = g.nested + static_cast<size_t>(g.nc) * g.ld;
                    for (int c = 0; c < k; ++c)
                        d_axpy(E + static_cast<size_t>(c) * g.ld, 1.0, ab.data() + static_cast<size_t>(c) * g.above, g.above);
                }
            }
            if (g.above > 0) {
                upper_triangle(g, 1.0, tinv);
                mult_mat(g.nested, g.ld, g.nested, g.ld, g.above, g.nc, tinv.data(), g.nc, g.nc, product);
            }
        });
}

void mixed_estimate(double* ZXy, int* pdims, double* DmHalf, int* RML, double* logLik,
                    double* stored, int* invert) {
    DimsHandle dd(dims(pdims));
    check_dims(*dd);
    *logLik = internal_loglik(dd.get(), ZXy, DmHalf, RML, stored, nullptr);
    internal_estimate(dd.get(), stored);
    if (*invert) internal_invert_factor(dd.get(), stored);
}

}  // namespace quor

// The groups of a level are solved independently: each its own block and the right-hand
// sides of the groups nested in it.
QUOR_API void internal_estimate(DimsInfo* dd, double* stored) {
    const int nresp = dd->ncol[dd->Q + 1];
    for (int i = dd->Q; i >= 0; --i)
        quor::parallel_for<quor::NoScratch>(dd->ngrp[i], [&](int j, quor::NoScratch&) {
            int job = 1;  // LINPACK dtrsl: solve T x = b, T upper triangular
            const quor::StoredGroup g = quor::stored_group(*dd, stored, i, j);
            if (g.nc == 0) return;
            for (int k = 0; k < nresp; ++k) {
                const size_t column = static_cast<size_t>(dd->ncol[i] + dd->nrot[i] - nresp + k) * g.ld;
                double* x = g.own + column;
                int ld = g.ld, order = g.nc, info = 0;
                F77_CALL(dtrsl)(g.own, &ld, &order, x, &job, &info);
                if (info != 0)
                    quor::raise_error("Singularity in backsolve at level %ld, block %ld",
                                      static_cast<long>(i - dd->Q), static_cast<long>(j + 1));
                // Clear this solution out of the nested groups' right-hand sides.
                for (int u = 0; u < g.nc; ++u)
                    d_axpy(g.nested + column, -x[u], g.nested + static_cast<size_t>(u) * g.ld, g.above);
            }
        });
}
