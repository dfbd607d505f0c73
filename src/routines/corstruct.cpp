// Registered routines of the within-group correlation structures.
#include <cmath>
#include <string>
#include <vector>

#include "corstruct/corstruct.h"
#include "corstruct/registry.h"
#include "host/boundary.h"
#include "routines/call_arguments.h"
#include "routines/correlation_arguments.h"
#include "routines/routines.h"

// Exposes the within-group correlation computations to R in two styles. The void routines take
// bare pointers, forward them unchanged to the quor function of the same name and leave the
// results in the caller's arrays. The two routines that return an SEXP instead take a structure's
// name: structure_of checks the R vectors, finds the kind in the registry and has it check its
// inputs, after which the kind's whiten or matrices does the work. Calls into the library run
// inside host::guarded, while plain argument errors are raised directly with Rf_error.
QUOR_API void corStruct_factList(double* mat, int* pdims, double* FactorL, double* logdet) {
    // The quor:: qualifier is essential: unqualified, the name would find this global routine,
    // which would then call itself without end.
    quor::host::guarded([&] { quor::corStruct_factList(mat, pdims, FactorL, logdet); });
}

// Takes factors that are already computed, whereas the recalc routines of the single structures
// take parameters and also report a log-determinant.
QUOR_API void corStruct_recalc(double* Xy, int* pdims, int* ZXcol, double* Factor) {
    quor::host::guarded([&] { quor::corStruct_recalc(Xy, pdims, ZXcol, Factor); });
}

QUOR_API void symm_factList(double* pars, int* time, int* maxC, int* pdims, double* FactorL,
                            double* logdet) {
    quor::host::guarded([&] { quor::symm_factList(pars, time, maxC, pdims, FactorL, logdet); });
}

QUOR_API void symm_matList(double* pars, int* time, int* maxC, int* pdims, double* mat) {
    quor::host::guarded([&] { quor::symm_matList(pars, time, maxC, pdims, mat); });
}

// Gets no pdims, so the result cannot depend on the grouping, only on the parameters and maxC.
QUOR_API void symm_fullCorr(double* pars, int* maxC, double* crr) {
    quor::host::guarded([&] { quor::symm_fullCorr(pars, maxC, crr); });
}

QUOR_API void symm_recalc(double* Xy, int* pdims, int* ZXcol, double* pars, int* time, int* maxC,
                          double* logdet) {
    quor::host::guarded([&] { quor::symm_recalc(Xy, pdims, ZXcol, pars, time, maxC, logdet); });
}

// The nat routines have the same signatures as their symm counterparts, so forwarding to the wrong
// family would still compile.
QUOR_API void nat_factList(double* pars, int* time, int* maxC, int* pdims, double* FactorL,
                           double* logdet) {
    quor::host::guarded([&] { quor::nat_factList(pars, time, maxC, pdims, FactorL, logdet); });
}

QUOR_API void nat_matList(double* pars, int* time, int* maxC, int* pdims, double* mat) {
    quor::host::guarded([&] { quor::nat_matList(pars, time, maxC, pdims, mat); });
}

QUOR_API void nat_fullCorr(double* pars, int* maxC, double* crr) {
    quor::host::guarded([&] { quor::nat_fullCorr(pars, maxC, crr); });
}

QUOR_API void nat_recalc(double* Xy, int* pdims, int* ZXcol, double* pars, int* time, int* maxC,
                         double* logdet) {
    quor::host::guarded([&] { quor::nat_recalc(Xy, pdims, ZXcol, pars, time, maxC, logdet); });
}

QUOR_API void AR1_factList(double* par, int* pdims, double* FactorL, double* logdet) {
    quor::host::guarded([&] { quor::AR1_factList(par, pdims, FactorL, logdet); });
}

QUOR_API void AR1_matList(double* par, int* pdims, double* mat) {
    quor::host::guarded([&] { quor::AR1_matList(par, pdims, mat); });
}

QUOR_API void AR1_recalc(double* Xy, int* pdims, int* ZXcol, double* par, double* logdet) {
    quor::host::guarded([&] { quor::AR1_recalc(Xy, pdims, ZXcol, par, logdet); });
}

// Here time is double, while the symm, nat and ARMA routines take it as int. A bare pointer
// carries no type, so the caller's vector must already have the matching storage mode.
QUOR_API void CAR1_factList(double* par, double* time, int* pdims, double* FactorL, double* logdet) {
    quor::host::guarded([&] { quor::CAR1_factList(par, time, pdims, FactorL, logdet); });
}

QUOR_API void CAR1_matList(double* par, double* time, int* pdims, double* mat) {
    quor::host::guarded([&] { quor::CAR1_matList(par, time, pdims, mat); });
}

QUOR_API void CAR1_recalc(double* Xy, int* pdims, int* ZXcol, double* par, double* time,
                          double* logdet) {
    quor::host::guarded([&] { quor::CAR1_recalc(Xy, pdims, ZXcol, par, time, logdet); });
}

// There is no separate output array: pars is both the input and the only place for coefficients to
// come back, so a caller that still needs the old values must keep a copy.
QUOR_API void ARMA_constCoef(int* p, int* q, double* pars) {
    quor::host::guarded([&] { quor::ARMA_constCoef(p, q, pars); });
}

QUOR_API void ARMA_unconstCoef(int* p, int* q, double* pars) {
    quor::host::guarded([&] { quor::ARMA_unconstCoef(p, q, pars); });
}

QUOR_API void ARMA_factList(double* pars, int* p, int* q, int* time, int* maxlag, int* pdims,
                            double* FactorL, double* logdet) {
    quor::host::guarded([&] { quor::ARMA_factList(pars, p, q, time, maxlag, pdims, FactorL, logdet); });
}

QUOR_API void ARMA_matList(double* pars, int* p, int* q, int* time, int* maxlag, int* pdims,
                           double* mat) {
    quor::host::guarded([&] { quor::ARMA_matList(pars, p, q, time, maxlag, pdims, mat); });
}

QUOR_API void ARMA_recalc(double* Xy, int* pdims, int* ZXcol, double* pars, int* p, int* q,
                          int* time, int* maxlag, double* logdet) {
    quor::host::guarded([&] { quor::ARMA_recalc(Xy, pdims, ZXcol, pars, p, q, time, maxlag, logdet); });
}

QUOR_API void compSymm_factList(double* par, double* inf, int* pdims, double* FactorL,
                                double* logdet) {
    quor::host::guarded([&] { quor::compSymm_factList(par, inf, pdims, FactorL, logdet); });
}

QUOR_API void compSymm_matList(double* par, double* inf, int* pdims, double* mat) {
    quor::host::guarded([&] { quor::compSymm_matList(par, inf, pdims, mat); });
}

QUOR_API void compSymm_recalc(double* Xy, int* pdims, int* ZXcol, double* par, double* inf,
                              double* logdet) {
    quor::host::guarded([&] { quor::compSymm_recalc(Xy, pdims, ZXcol, par, inf, logdet); });
}

QUOR_API void spatial_factList(double* par, int* nug, double* dist, int* pdims, double* minD,
                               double* FactorL, double* logdet) {
    quor::host::guarded([&] { quor::spatial_factList(par, nug, dist, pdims, minD, FactorL, logdet); });
}

QUOR_API void spatial_matList(double* par, int* nug, double* dist, int* pdims, double* minD,
                              double* mat) {
    quor::host::guarded([&] { quor::spatial_matList(par, nug, dist, pdims, minD, mat); });
}

// The argument order differs from the two spatial routines above: nug follows minD here but
// precedes dist there. Since dist and minD are both double pointers, swapping them would go
// unnoticed by the compiler.
QUOR_API void spatial_recalc(double* Xy, int* pdims, int* ZXcol, double* par, double* dist,
                             double* minD, int* nug, double* logdet) {
    quor::host::guarded([&] { quor::spatial_recalc(Xy, pdims, ZXcol, par, dist, minD, nug, logdet); });
}

namespace quor::routines {

Structure structure_of(SEXP kind, SEXP groups, SEXP theta, SEXP integers, SEXP reals, int N) {
    // A missing name is refused explicitly because CHAR would otherwise turn it into the ordinary
    // text "NA" and look that up.
    if (TYPEOF(kind) != STRSXP || LENGTH(kind) != 1 || STRING_ELT(kind, 0) == NA_STRING)
        Rf_error("'kind' must be the name of a correlation structure");
    // Only the type is tested at this point; the length travels in the input so that the kind's
    // own check can use it.
    if (TYPEOF(groups) != INTSXP) Rf_error("'groups' must be a group description");
    if (TYPEOF(theta) != REALSXP) Rf_error("'theta' must be a double vector");
    if (TYPEOF(integers) != INTSXP) Rf_error("'integers' must be an integer vector");
    if (TYPEOF(reals) != REALSXP) Rf_error("'reals' must be a double vector");
    Structure s{nullptr, {INTEGER(groups), XLENGTH(groups), REAL(theta), LENGTH(theta), INTEGER(integers),
                          XLENGTH(integers), REAL(reals), XLENGTH(reals)}};
    const std::string name = CHAR(STRING_ELT(kind, 0));
    quor::host::guarded([&] {
        // Keeps the address of the entry the registry returns by reference, so that entry must
        // outlive the Structure.
        s.kind = &quor::correlation_kind(name);
        // Checking before the return lets both callers go straight on to whiten or matrices.
        s.kind->check(s.input, N);
    });
    return s;
}

}  // namespace quor::routines

using quor::routines::Structure;
using quor::routines::structure_of;

// A whitened copy of the double matrix X (each group's rows premultiplied by the inverse of a
// square root of its correlation matrix) under the structure `kind` of the registry, with its
// groups, unconstrained parameters theta and the kind's own integers and reals. Returns
// list(X, logdet), logdet = -sum_i log det(V_i) / 2.
QUOR_API SEXP quor_correlation_whiten(SEXP kind, SEXP X, SEXP groups, SEXP theta, SEXP integers, SEXP reals) {
    // The matrix test guarantees two dimensions, so the row and column counts below are
    // meaningful.
    if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X)) Rf_error("'X' must be a double matrix");
    const int N = Rf_nrows(X), ncol = Rf_ncols(X);
    const Structure s = structure_of(kind, groups, theta, integers, reals, N);
    double* logdet = nullptr;
    // Whitening overwrites its argument, so it works on a duplicate and R's own X keeps its
    // values. The list comes back unprotected and needs the PROTECT here.
    SEXP result = PROTECT(quor::routines::with_logdet("X", Rf_duplicate(X), &logdet));
    // Points into the list's first element, so it stays valid as long as the list is protected.
    double* out = REAL(VECTOR_ELT(result, 0));
    quor::host::guarded([&] { *logdet = s.kind->whiten(s.input, out, N, ncol); });
    UNPROTECT(1);
    return result;
}

// The group matrices of the structure `kind` (arguments as for quor_correlation_whiten), one
// after another: sum_i n_i^2 values.
QUOR_API SEXP quor_correlation_matrices(SEXP kind, SEXP groups, SEXP theta, SEXP integers, SEXP reals) {
    // The length must be tested before the call below, which already reads the first value as N;
    // there is no matrix here to supply a row count.
    if (TYPEOF(groups) != INTSXP || LENGTH(groups) < 4) Rf_error("'groups' must be a group description");
    const Structure s = structure_of(kind, groups, theta, integers, reals, INTEGER(groups)[0]);
    double values = 0.0;
    const int* g = INTEGER(groups);
    // The sizes start at index 4, after N, the group count and two codes. Groups of 3 and 2 rows
    // need 9 + 4 = 13 values. The cast precedes the multiplication because an int product
    // overflows early: 50000 squared is 2.5e9, above 2147483647.
    for (int i = 0; i < g[1]; ++i) values += static_cast<double>(g[4 + i]) * g[4 + i];
    // Must precede the cast to R_xlen_t, which is undefined for a double outside that type's
    // range.
    if (values > static_cast<double>(R_XLEN_T_MAX)) Rf_error("the groups' matrices are too large for a vector");
    // R does not initialize a new double vector, so the kind has to write every one of these
    // values.
    SEXP result = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(values)));
    quor::host::guarded([&] { s.kind->matrices(s.input, REAL(result)); });
    UNPROTECT(1);
    return result;
}
