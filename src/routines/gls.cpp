// Registered routines of generalized least squares.
#include <algorithm>
#include <vector>

#include "gls/gls.h"
#include "host/boundary.h"
#include "routines/call_arguments.h"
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

namespace {

// The triangular factor of the k columns at `columns` (N values each, divided by `scales`), as
// a new k x k matrix.
SEXP column_triangle(const std::vector<const double*>& columns, const std::vector<double>& scales, int N) {
    const int k = static_cast<int>(columns.size());
    if (static_cast<double>(k) * (k + std::max(256, 2 * k)) > 1e9) Rf_error("%d columns are too many to reduce", k);
    SEXP R = PROTECT(Rf_allocMatrix(REALSXP, k, k));
    double* out = REAL(R);
    quor::host::guarded([&] { quor::stacked_triangle(columns.data(), scales.data(), N, k, out); });
    UNPROTECT(1);
    return R;
}

}  // namespace

// The .Call entry point of the stacked triangle: X a double matrix, y NULL or a value per row
// of X, y_scale the number y is divided by. Returns R (k x k).
QUOR_API SEXP quor_stacked_triangle(SEXP X, SEXP y, SEXP y_scale) {
    if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X)) Rf_error("'X' must be a double matrix");
    const int N = Rf_nrows(X), p = Rf_ncols(X);
    const bool has_y = !Rf_isNull(y);
    if (has_y && (TYPEOF(y) != REALSXP || XLENGTH(y) != N)) Rf_error("'y' must be NULL or hold a value per row of 'X'");
    if (TYPEOF(y_scale) != REALSXP || LENGTH(y_scale) != 1 || !(REAL(y_scale)[0] != 0.0))
        Rf_error("'y_scale' must be a number other than 0");
    std::vector<const double*> columns;
    for (int j = 0; j < p; ++j) columns.push_back(REAL(X) + static_cast<size_t>(j) * N);
    std::vector<double> scales(p, 1.0);
    if (has_y) {
        columns.push_back(REAL(y));
        scales.push_back(REAL(y_scale)[0]);
    }
    return column_triangle(columns, scales, N);
}

// The .Call entry point of the triangle of chosen columns: values a double vector holding a
// matrix of `rows` rows column after column, columns the 1-based columns to reduce.
QUOR_API SEXP quor_column_triangle(SEXP values, SEXP rows, SEXP columns) {
    if (TYPEOF(values) != REALSXP) Rf_error("'values' must be a double vector");
    if (TYPEOF(rows) != INTSXP || LENGTH(rows) != 1 || INTEGER(rows)[0] == NA_INTEGER || INTEGER(rows)[0] < 0)
        Rf_error("'rows' must be a count of rows");
    const int N = INTEGER(rows)[0];
    const R_xlen_t available = N > 0 ? XLENGTH(values) / N : 0;
    if (TYPEOF(columns) != INTSXP) Rf_error("'columns' must be an integer vector");
    std::vector<const double*> chosen;
    for (R_xlen_t j = 0; j < XLENGTH(columns); ++j) {
        const int c = INTEGER(columns)[j];
        if (c == NA_INTEGER || c < 1 || c > available)
            Rf_error("column %d lies outside the %ld columns of %d rows in 'values'", c == NA_INTEGER ? 0 : c,
                     static_cast<long>(available), N);
        chosen.push_back(REAL(values) + static_cast<size_t>(c - 1) * N);
    }
    return column_triangle(chosen, std::vector<double>(chosen.size(), 1.0), N);
}

// The .Call entry point of the neighbours' products: r a double vector, groups the routines'
// group description of its values, lags the largest lag. Returns the lags + 1 sums of products
// at lags 0, 1, ...
QUOR_API SEXP quor_neighbour_products(SEXP r, SEXP groups, SEXP lags) {
    if (TYPEOF(r) != REALSXP) Rf_error("'r' must be a double vector");
    const int N = LENGTH(r);
    const quor::routines::GroupRuns runs = quor::routines::contiguous_groups(groups, N, "values of 'r'");
    if (TYPEOF(lags) != INTSXP || LENGTH(lags) != 1 || INTEGER(lags)[0] < 0 || INTEGER(lags)[0] > 1000)
        Rf_error("'lags' must be a whole number from 0 to 1000");
    const int most = INTEGER(lags)[0];
    SEXP products = PROTECT(Rf_allocVector(REALSXP, most + 1));
    double* out = REAL(products);
    const double* x = REAL(r);
    quor::host::guarded([&] { quor::neighbour_products(x, runs.starts, runs.sizes, runs.count, most, out); });
    UNPROTECT(1);
    return products;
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

// The .Call entry point of the Markov cross-product: X a double matrix, groups the routines'
// group description of its rows, steps a value per row, log_phi the log correlation of a unit
// step, centre a value per column. Returns list(G, logdet).
QUOR_API SEXP quor_markov_crossproduct(SEXP X, SEXP groups, SEXP steps, SEXP log_phi, SEXP centre) {
    if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X)) Rf_error("'X' must be a double matrix");
    const int N = Rf_nrows(X), k = Rf_ncols(X);
    const quor::routines::GroupRuns runs = quor::routines::contiguous_groups(groups, N, "rows of 'X'");
    if (TYPEOF(steps) != REALSXP || XLENGTH(steps) != N) Rf_error("'steps' must hold a value per row of 'X'");
    if (TYPEOF(log_phi) != REALSXP || LENGTH(log_phi) != 1) Rf_error("'log_phi' must be a number");
    if (TYPEOF(centre) != REALSXP || LENGTH(centre) != k) Rf_error("'centre' must hold a value per column of 'X'");
    double* logdet = nullptr;
    SEXP result = PROTECT(quor::routines::with_logdet("G", Rf_allocMatrix(REALSXP, k, k), &logdet));
    double* out = REAL(VECTOR_ELT(result, 0));
    const double* x = REAL(X);
    const double* s = REAL(steps);
    const double phi = REAL(log_phi)[0];
    const double* c = REAL(centre);
    quor::host::guarded([&] { quor::markov_crossproduct(x, N, k, runs.starts, runs.sizes, runs.count, s, phi, c, out, logdet); });
    UNPROTECT(1);
    return result;
}
