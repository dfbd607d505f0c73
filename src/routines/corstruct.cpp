// Registered routines of the within-group correlation structures.
#include <cmath>
#include <vector>

#include "corstruct/corstruct.h"
#include "host/boundary.h"
#include "routines/call_arguments.h"
#include "routines/routines.h"

// Exposes the correlation-structure routines to R in two styles. The void entry points take every
// argument as a pointer and pass it on unchanged to the routine of the same name in quor, inside
// host::guarded; having no return value, they can report only through the arrays they are given.
// The two SEXP entry points at the end check their R arguments first, filter a duplicate of X, and
// return it in a list with its log-determinant.
QUOR_API void corStruct_factList(double* mat, int* pdims, double* FactorL, double* logdet) {
    // The quor:: qualifier matters here and in the wrappers below: unqualified, the name would
    // find the entry point itself, which would call itself without end.
    quor::host::guarded([&] { quor::corStruct_factList(mat, pdims, FactorL, logdet); });
}

// This recalc takes ready-made factors instead of parameters and has no logdet argument;
// corStruct_factList is the entry point that takes one alongside the factors.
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

// Takes neither time nor pdims: unlike symm_matList it is given no layout of groups, just the
// parameters and maxC.
QUOR_API void symm_fullCorr(double* pars, int* maxC, double* crr) {
    quor::host::guarded([&] { quor::symm_fullCorr(pars, maxC, crr); });
}

QUOR_API void symm_recalc(double* Xy, int* pdims, int* ZXcol, double* pars, int* time, int* maxC,
                          double* logdet) {
    quor::host::guarded([&] { quor::symm_recalc(Xy, pdims, ZXcol, pars, time, maxC, logdet); });
}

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

// The AR1 entry points have no time argument, so whatever they compute can depend only on the
// parameter and the dimensions in pdims, besides the data for the recalc.
QUOR_API void AR1_factList(double* par, int* pdims, double* FactorL, double* logdet) {
    quor::host::guarded([&] { quor::AR1_factList(par, pdims, FactorL, logdet); });
}

QUOR_API void AR1_matList(double* par, int* pdims, double* mat) {
    quor::host::guarded([&] { quor::AR1_matList(par, pdims, mat); });
}

QUOR_API void AR1_recalc(double* Xy, int* pdims, int* ZXcol, double* par, double* logdet) {
    quor::host::guarded([&] { quor::AR1_recalc(Xy, pdims, ZXcol, par, logdet); });
}

// Here time is a double array, while the symm, nat and ARMA entry points take integer times. The
// pointer is passed on without conversion, so the caller must supply the right storage type.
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

// As p and q are just the orders, pars is both input and output: a caller that still needs the
// values it passed must keep a copy.
QUOR_API void ARMA_constCoef(int* p, int* q, double* pars) {
    quor::host::guarded([&] { quor::ARMA_constCoef(p, q, pars); });
}

QUOR_API void ARMA_unconstCoef(int* p, int* q, double* pars) {
    quor::host::guarded([&] { quor::ARMA_unconstCoef(p, q, pars); });
}

// The orders p and q stand between the coefficients and the times. Arguments are matched by
// position, and several neighbours are int pointers, so a swap would compile without complaint.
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

// All three compSymm entry points take inf as a second double beside par, in the same place
// relative to it; both are handed on untouched.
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

// The argument order differs from the two spatial entry points above: nug comes after minD here,
// but directly after par there. Callers must follow each signature separately.
QUOR_API void spatial_recalc(double* Xy, int* pdims, int* ZXcol, double* par, double* dist,
                             double* minD, int* nug, double* logdet) {
    quor::host::guarded([&] { quor::spatial_recalc(Xy, pdims, ZXcol, par, dist, minD, nug, logdet); });
}

// The .Call entry point of the ARMA filter: a whitened copy of the double matrix X, whose rows
// lie in the groups that `groups` describes (the routines' group description), with `times`
// each row's whole-number time, increasing within each group; `coefficients` the p + q
// unconstrained coefficients, `orders` c(p, q). Returns list(X, logdet).
QUOR_API SEXP quor_arma_whiten(SEXP X, SEXP groups, SEXP coefficients, SEXP orders, SEXP times) {
    // All checks come before the std::vector below is made, because Rf_error leaves by a long jump
    // that runs no C++ destructors.
    if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X)) Rf_error("'X' must be a double matrix");
    const int N = Rf_nrows(X), ncol = Rf_ncols(X);
    const int* g = quor::routines::group_description(groups, N);
    if (TYPEOF(orders) != INTSXP || LENGTH(orders) != 2) Rf_error("'orders' must be the integers p and q");
    const int p = INTEGER(orders)[0], q = INTEGER(orders)[1];
    // A missing order is caught too, since NA_INTEGER is the most negative int. One order may be
    // zero: c(0, 1) passes and then needs one coefficient, c(2, 1) needs three, c(0, 0) is
    // refused.
    if (p < 0 || q < 0 || p + q == 0) Rf_error("'orders' must be non-negative, not both zero");
    if (TYPEOF(coefficients) != REALSXP || LENGTH(coefficients) != p + q)
        Rf_error("'coefficients' must be a double vector of p + q values");
    if (TYPEOF(times) != INTSXP || XLENGTH(times) != N) Rf_error("'times' must be an integer vector of %d values", N);
    double* logdet = nullptr;
    // The filter works in place, so it is given a duplicate and the caller's X keeps its values.
    // with_logdet protects the duplicate while it allocates the list; logdet then points into that
    // list, at a value already set to 0, and stays valid as long as result is protected.
    SEXP result = PROTECT(quor::routines::with_logdet("X", Rf_duplicate(X), &logdet));
    double* out = REAL(VECTOR_ELT(result, 0));
    const double* coef = REAL(coefficients);
    const int* t = INTEGER(times);
    quor::host::guarded([&] {
        // The filter receives a writable pointer, so it gets a copy of the coefficients and not
        // the caller's R vector.
        std::vector<double> pars(coef, coef + p + q);
        quor::ARMA_filter_recalc(out, g, ncol, pars.data(), p, q, t, logdet);
    });
    UNPROTECT(1);
    return result;
}

// The .Call entry point of the exchangeable whitening in closed form: a whitened copy of the
// double matrix X, whose rows lie in the groups that `groups` describes, at correlation rho.
// Returns list(X, logdet).
QUOR_API SEXP quor_exchangeable_whiten(SEXP X, SEXP groups, SEXP rho) {
    if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X)) Rf_error("'X' must be a double matrix");
    const int N = Rf_nrows(X), ncol = Rf_ncols(X);
    const int* g = quor::routines::group_description(groups, N);
    // isfinite turns away NA and NaN as well as the infinities.
    if (TYPEOF(rho) != REALSXP || LENGTH(rho) != 1 || !std::isfinite(REAL(rho)[0]))
        Rf_error("'rho' must be a finite number");
    double* logdet = nullptr;
    SEXP result = PROTECT(quor::routines::with_logdet("X", Rf_duplicate(X), &logdet));
    double* out = REAL(VECTOR_ELT(result, 0));
    const double r = REAL(rho)[0];
    // out and logdet both point into result, so nothing needs copying back after the filter has
    // run.
    quor::host::guarded([&] { quor::compSymm_filter_recalc(out, g, ncol, r, logdet); });
    UNPROTECT(1);
    return result;
}
