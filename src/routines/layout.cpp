// The .Call entry points of a mixed fit's layout and design scales: where each level's groups
// start in the rows taken in order, and the sums of squares of a design's columns. Both read
// the R vectors in place: on a million groups the vector arithmetic they replace makes several
// temporaries of the data's length.
#include <algorithm>
#include <vector>

#include "routines/routines.h"

// codes: each level's group codes (integer vectors or factors, finest first, all of length
// N); order: NULL for the rows in their own order, or the 1-based rows in the order taken;
// nest: a group of level i changes wherever its own code or any coarser level's changes
// (FALSE: wherever its own changes, each level's groups nested in the next level's). Returns
// each level's 0-based starts among the ordered rows.
QUOR_API SEXP quor_group_starts(SEXP codes, SEXP order, SEXP nest) {
    if (TYPEOF(codes) != VECSXP) Rf_error("'codes' must be a list of integer vectors");
    if (TYPEOF(nest) != LGLSXP || LENGTH(nest) != 1 || LOGICAL(nest)[0] == NA_LOGICAL)
        Rf_error("'nest' must be TRUE or FALSE");
    const int Q = LENGTH(codes);
    const bool nested = LOGICAL(nest)[0] != 0;
    R_xlen_t N = 0;
    std::vector<const int*> level(static_cast<size_t>(Q));
    for (int i = 0; i < Q; ++i) {
        SEXP g = VECTOR_ELT(codes, i);
        if (TYPEOF(g) != INTSXP) Rf_error("'codes' must be a list of integer vectors");
        if (i == 0) N = XLENGTH(g);
        if (XLENGTH(g) != N) Rf_error("the levels' codes must have one value per row");
        level[i] = INTEGER(g);
    }
    const int* rows = nullptr;
    if (!Rf_isNull(order)) {
        if (TYPEOF(order) != INTSXP || XLENGTH(order) != N) Rf_error("'order' must give one row per row");
        rows = INTEGER(order);
        for (R_xlen_t r = 0; r < N; ++r)
            if (rows[r] < 1 || rows[r] > N) Rf_error("'order' must hold rows from 1 to %ld", static_cast<long>(N));
    }
    auto code = [&](int i, R_xlen_t r) { return level[i][rows ? rows[r] - 1 : r]; };

    // Coarsest level first, so that a nested level sees where the coarser groups change.
    std::vector<char> changed(N > 0 ? static_cast<size_t>(N - 1) : 0, 0);
    std::vector<std::vector<int>> starts(static_cast<size_t>(Q));
    for (int i = Q - 1; i >= 0; --i) {
        std::vector<int>& s = starts[i];
        if (N > 0) s.push_back(0);
        for (R_xlen_t r = 1; r < N; ++r) {
            const bool here = code(i, r) != code(i, r - 1);
            if (!nested && changed[r - 1] && !here)
                Rf_error("grouping factor %d is not nested in grouping factor %d", i + 1, i + 2);
            changed[r - 1] = nested ? (changed[r - 1] || here) : here;
            if (changed[r - 1]) s.push_back(static_cast<int>(r));
        }
    }
    SEXP result = PROTECT(Rf_allocVector(VECSXP, Q));
    for (int i = 0; i < Q; ++i) {
        SEXP s = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(starts[i].size()));
        SET_VECTOR_ELT(result, i, s);
        std::copy(starts[i].begin(), starts[i].end(), INTEGER(s));
    }
    UNPROTECT(1);
    return result;
}

// The sum of squares of each column of the double matrix x, in row order.
QUOR_API SEXP quor_column_squares(SEXP x) {
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rf_error("'x' must be a double matrix");
    const R_xlen_t n = Rf_nrows(x);
    const int p = Rf_ncols(x);
    SEXP squares = PROTECT(Rf_allocVector(REALSXP, p));
    const double* values = REAL(x);
    for (int c = 0; c < p; ++c) {
        const double* column = values + c * n;
        double sum = 0.0;
        for (R_xlen_t r = 0; r < n; ++r) sum += column[r] * column[r];
        REAL(squares)[c] = sum;
    }
    UNPROTECT(1);
    return squares;
}
