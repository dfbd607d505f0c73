// Registered routines of generalized least squares.
#include "gls/gls.h"
#include "host/boundary.h"
#include "routines/routines.h"

QUOR_API void gls_loglik(double* xy, int* dims, double* loglik, double* lRSS) {
    quor::host::guarded([&] { quor::gls_loglik(xy, dims, loglik, lRSS); });
}

QUOR_API void gls_estimate(double* xy, int* dims, double* beta, double* sigma, double* loglik,
                           double* varBeta, int* rank, int* pivot) {
    quor::host::guarded([&] { quor::gls_estimate(xy, dims, beta, sigma, loglik, varBeta, rank, pivot); });
}

// The .Call entry point of the stacked cross-products: X a double matrix, starts the 0-based
// first rows of the stretches, width their rows, centre a value per column of X.
QUOR_API SEXP quor_stacked_crossproduct(SEXP X, SEXP starts, SEXP width, SEXP centre) {
    if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X)) Rf_error("'X' must be a double matrix");
    const int N = Rf_nrows(X), k = Rf_ncols(X);
    if (TYPEOF(width) != INTSXP || LENGTH(width) != 1 || INTEGER(width)[0] < 1)
        Rf_error("'width' must be a positive integer");
    const int rows = INTEGER(width)[0];
    if (TYPEOF(starts) != INTSXP) Rf_error("'starts' must be an integer vector");
    const int count = LENGTH(starts);
    const int* first = INTEGER(starts);
    for (int s = 0; s < count; ++s)
        if (first[s] == NA_INTEGER || first[s] < 0 || first[s] > N - rows)
            Rf_error("stretch %d of %d rows from row %d lies outside the %d rows of 'X'", s + 1, rows,
                     first[s] == NA_INTEGER ? -1 : first[s], N);
    if (TYPEOF(centre) != REALSXP || LENGTH(centre) != k) Rf_error("'centre' must hold a value per column of 'X'");
    const double w = static_cast<double>(rows) * k;
    if (w * w > 1e8) Rf_error("stretches of %d rows of %d columns are too wide to cross", rows, k);
    SEXP G = PROTECT(Rf_allocMatrix(REALSXP, rows * k, rows * k));
    double* out = REAL(G);
    const double* x = REAL(X);
    const double* c = REAL(centre);
    quor::host::guarded([&] { quor::stacked_crossproduct(x, N, k, first, count, rows, c, out); });
    UNPROTECT(1);
    return G;
}

// The .Call entry point of the weighted cross-product: X a double matrix, w a weight per row,
// centre a value per column.
QUOR_API SEXP quor_weighted_crossproduct(SEXP X, SEXP w, SEXP centre) {
    if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X)) Rf_error("'X' must be a double matrix");
    const int N = Rf_nrows(X), k = Rf_ncols(X);
    if (TYPEOF(w) != REALSXP || XLENGTH(w) != N) Rf_error("'w' must hold a weight per row of 'X'");
    if (TYPEOF(centre) != REALSXP || LENGTH(centre) != k) Rf_error("'centre' must hold a value per column of 'X'");
    SEXP G = PROTECT(Rf_allocMatrix(REALSXP, k, k));
    double* out = REAL(G);
    const double* x = REAL(X);
    const double* weights = REAL(w);
    const double* c = REAL(centre);
    quor::host::guarded([&] { quor::weighted_crossproduct(x, N, k, weights, c, out); });
    UNPROTECT(1);
    return G;
}
