// The .Call entry points of the marginal model in blocks: the block terms of the fixed effects'
// information and its derivatives for small-sample inference (see inference/marginal_terms.h),
// and the prediction errors of the mixed fits' predictions (inference/prediction_errors.h).
#include <vector>

#include "host/boundary.h"
#include "inference/marginal_terms.h"
#include "inference/prediction_errors.h"
#include "routines/routines.h"

namespace {

// The values of x, which must be a double vector of n values (or NULL where `optional`).
const double* doubles_of(SEXP x, R_xlen_t n, const char* what, bool optional = false) {
    // Where NULL is not allowed it falls through to the type check and raises the error there.
    if (optional && x == R_NilValue) return nullptr;
    if (TYPEOF(x) != REALSXP || XLENGTH(x) != n) Rf_error("'%s' must be a double vector of %ld values", what, static_cast<long>(n));
    return REAL(x);
}

// The first rows of `groups` groups: an integer vector of groups + 1 values.
const int* starts_of(SEXP x, const char* what, int* groups) {
    // One value more than there are groups: group g runs from x[g] up to x[g + 1], so {0, 3, 5}
    // means two groups, of 3 and 2 rows. A single value means no groups.
    if (TYPEOF(x) != INTSXP || XLENGTH(x) < 1) Rf_error("'%s' must be an integer vector of first rows", what);
    *groups = LENGTH(x) - 1;
    return INTEGER(x);
}

// The columns of x: a double matrix of n rows, or NULL (none).
int columns_of(SEXP x, R_xlen_t n, const char* what) {
    // NULL counts as zero columns, which is how absent derivatives come to mean zero parameters.
    if (x == R_NilValue) return 0;
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x) || Rf_nrows(x) != n)
        Rf_error("'%s' must be a double matrix of %ld rows", what, static_cast<long>(n));
    return Rf_ncols(x);
}

// Allocates a p x p array with up to two further dimensions; a zero k1 or k2 drops its dimension
// instead of making the array empty. With p = 2, k1 = 3, k2 = 0 it is 2 x 2 x 3, 12 values. The
// array is returned unprotected, so the caller must attach or protect it before allocating again.
SEXP array_of(int p, int k1, int k2) {
    SEXP dims = PROTECT(Rf_allocVector(INTSXP, k2 > 0 ? 4 : (k1 > 0 ? 3 : 2)));
    INTEGER(dims)[0] = p;
    INTEGER(dims)[1] = p;
    if (k1 > 0) INTEGER(dims)[2] = k1;
    if (k2 > 0) INTEGER(dims)[3] = k2;
    // The cast comes first so that the whole product is formed in R_xlen_t, beyond the range of
    // int.
    const R_xlen_t n = static_cast<R_xlen_t>(p) * p * (k1 > 0 ? k1 : 1) * (k2 > 0 ? k2 : 1);
    SEXP a = PROTECT(Rf_allocVector(REALSXP, n));
    Rf_setAttrib(a, R_DimSymbol, dims);
    UNPROTECT(2);
    return a;
}

// The residual part of a marginal model from R's list of sigma2, starts, C, dC, d2C, s, ds and
// d2s, checked against the model's N rows.
quor::MarginalResidual residual_of(SEXP residual, int rows) {
    const R_xlen_t N = rows;
    if (TYPEOF(residual) != VECSXP || LENGTH(residual) != 8)
        Rf_error("'residual' must be a list of sigma2, starts, C, dC, d2C, s, ds and d2s");
    quor::MarginalResidual e;
    e.sigma2 = *doubles_of(VECTOR_ELT(residual, 0), 1, "sigma2");
    e.s = doubles_of(VECTOR_ELT(residual, 5), N, "s");
    if (VECTOR_ELT(residual, 2) != R_NilValue) {
        e.starts = starts_of(VECTOR_ELT(residual, 1), "starts", &e.groups);
        if (e.starts[0] != 0 || e.starts[e.groups] != rows) Rf_error("'starts' must run from row 0 to row %d", rows);
        R_xlen_t total = 0;
        for (int g = 0; g < e.groups; ++g) {
            const R_xlen_t size = e.starts[g + 1] - e.starts[g];
            if (size <= 0) Rf_error("'starts' must increase");
            total += size * size;
        }
        e.C = doubles_of(VECTOR_ELT(residual, 2), total, "C");
        e.ncor = columns_of(VECTOR_ELT(residual, 3), total, "dC");
        e.dC = e.ncor ? REAL(VECTOR_ELT(residual, 3)) : nullptr;
        const int pairs = e.ncor * (e.ncor + 1) / 2;
        if (VECTOR_ELT(residual, 4) != R_NilValue && columns_of(VECTOR_ELT(residual, 4), total, "d2C") != pairs)
            Rf_error("'d2C' must have a column for each pair of correlation parameters");
        e.d2C = VECTOR_ELT(residual, 4) == R_NilValue ? nullptr : REAL(VECTOR_ELT(residual, 4));
    } else if (VECTOR_ELT(residual, 3) != R_NilValue) {
        Rf_error("correlation parameters need correlations");
    }
    e.nvar = columns_of(VECTOR_ELT(residual, 6), N, "ds");
    e.ds = e.nvar ? REAL(VECTOR_ELT(residual, 6)) : nullptr;
    if (VECTOR_ELT(residual, 7) != R_NilValue && columns_of(VECTOR_ELT(residual, 7), N, "d2s") != e.nvar * (e.nvar + 1) / 2)
        Rf_error("'d2s' must have a column for each pair of variance parameters");
    e.d2s = VECTOR_ELT(residual, 7) == R_NilValue ? nullptr : REAL(VECTOR_ELT(residual, 7));
    return e;
}

// Checks R's list of levels (each a list of Z, starts, D and basis) against the model's N
// rows; returns the count of their basis matrices.
int check_levels(SEXP levels, int rows) {
    if (TYPEOF(levels) != VECSXP) Rf_error("'levels' must be a list");
    int count = 0;
    for (R_xlen_t l = 0; l < XLENGTH(levels); ++l) {
        SEXP level = VECTOR_ELT(levels, l);
        if (TYPEOF(level) != VECSXP || LENGTH(level) != 4) Rf_error("each level must be a list of Z, starts, D and basis");
        const int q = columns_of(VECTOR_ELT(level, 0), rows, "Z");
        if (q < 1) Rf_error("each level's 'Z' needs a column");
        int groups = 0;
        starts_of(VECTOR_ELT(level, 1), "starts", &groups);
        doubles_of(VECTOR_ELT(level, 2), static_cast<R_xlen_t>(q) * q, "D");
        SEXP basis = VECTOR_ELT(level, 3);
        if (TYPEOF(basis) != REALSXP || XLENGTH(basis) % (static_cast<R_xlen_t>(q) * q) != 0)
            Rf_error("each level's 'basis' must hold q x q matrices");
        count += static_cast<int>(XLENGTH(basis) / (static_cast<R_xlen_t>(q) * q));
    }
    return count;
}

// The model of checked arguments. It holds a vector: made within the error boundary only.
quor::MarginalModel model_of(SEXP X, int block_count, const int* block_starts, const quor::MarginalResidual& e,
                             SEXP levels) {
    quor::MarginalModel model;
    model.N = Rf_nrows(X);
    model.p = Rf_ncols(X);
    model.X = REAL(X);
    model.blocks = block_count;
    model.block_starts = block_starts;
    model.residual = e;
    for (R_xlen_t l = 0; l < XLENGTH(levels); ++l) {
        SEXP level = VECTOR_ELT(levels, l);
        quor::MarginalLevel m;
        m.q = Rf_ncols(VECTOR_ELT(level, 0));
        m.Z = REAL(VECTOR_ELT(level, 0));
        m.groups = LENGTH(VECTOR_ELT(level, 1)) - 1;
        m.starts = INTEGER(VECTOR_ELT(level, 1));
        m.D = REAL(VECTOR_ELT(level, 2));
        m.count = static_cast<int>(XLENGTH(VECTOR_ELT(level, 3)) / (static_cast<R_xlen_t>(m.q) * m.q));
        m.basis = REAL(VECTOR_ELT(level, 3));
        model.levels.push_back(m);
    }
    return model;
}

}  // namespace

// The arguments are read and checked with R's API first, into plain values; the model, a C++
// object with a list of levels, is made inside the error boundary, so that no error of R's
// jumps over a destructor.
QUOR_API SEXP quor_marginal_terms(SEXP X, SEXP blocks, SEXP residual, SEXP levels) {
    if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X)) Rf_error("'X' must be a double matrix");
    const int rows = Rf_nrows(X), p = Rf_ncols(X);
    int block_count = 0;
    const int* block_starts = starts_of(blocks, "blocks", &block_count);
    const quor::MarginalResidual e = residual_of(residual, rows);
    const int k = 1 + e.ncor + e.nvar + check_levels(levels, rows);
    const char* names[] = {"xvx", "P", "Q", "R", "T"};
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, 5));
    for (int i = 0; i < 5; ++i) SET_STRING_ELT(labels, i, Rf_mkChar(names[i]));
    Rf_setAttrib(result, R_NamesSymbol, labels);
    SET_VECTOR_ELT(result, 0, array_of(p, 0, 0));
    SET_VECTOR_ELT(result, 1, array_of(p, k, 0));
    SET_VECTOR_ELT(result, 2, array_of(p, k, k));
    SET_VECTOR_ELT(result, 3, array_of(p, k, k));
    SET_VECTOR_ELT(result, 4, array_of(k, 0, 0));
    double* out[5];
    for (int i = 0; i < 5; ++i) out[i] = REAL(VECTOR_ELT(result, i));
    quor::host::guarded([&] {
        const quor::MarginalModel model = model_of(X, block_count, block_starts, e, levels);
        quor::marginal_terms(model, out[0], out[1], out[2], out[3], out[4]);
    });
    UNPROTECT(2);
    return result;
}

// The prediction-error variance of each of the rows `rows` (a list of x, the new rows' fixed-
// effects design; Z, a list of their designs at the model's first levels; groups, a list of
// their groups there, 0-based in each level's order of groups, -1 for a group the model did
// not see), of the model of marginal_terms() whose fixed effects have the covariance Phi.
QUOR_API SEXP quor_prediction_variance(SEXP X, SEXP blocks, SEXP residual, SEXP levels, SEXP Phi, SEXP rows) {
    if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X)) Rf_error("'X' must be a double matrix");
    const int N = Rf_nrows(X), p = Rf_ncols(X);
    int block_count = 0;
    const int* block_starts = starts_of(blocks, "blocks", &block_count);
    const quor::MarginalResidual e = residual_of(residual, N);
    check_levels(levels, N);
    const double* phi = doubles_of(Phi, static_cast<R_xlen_t>(p) * p, "Phi");
    if (TYPEOF(rows) != VECSXP || LENGTH(rows) != 3) Rf_error("'rows' must be a list of x, Z and groups");
    SEXP x = VECTOR_ELT(rows, 0), Z = VECTOR_ELT(rows, 1), groups = VECTOR_ELT(rows, 2);
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x) || Rf_ncols(x) != p)
        Rf_error("the rows' 'x' must be a double matrix of %d columns", p);
    const int n = Rf_nrows(x);
    if (TYPEOF(Z) != VECSXP || TYPEOF(groups) != VECSXP || XLENGTH(Z) != XLENGTH(groups) ||
        XLENGTH(Z) > XLENGTH(levels))
        Rf_error("the rows' 'Z' and 'groups' must be lists of the same length, at most the levels'");
    for (R_xlen_t l = 0; l < XLENGTH(Z); ++l) {
        const int q = Rf_ncols(VECTOR_ELT(VECTOR_ELT(levels, l), 0));
        if (columns_of(VECTOR_ELT(Z, l), n, "Z") != q) Rf_error("the rows' design at level %d needs %d columns", static_cast<int>(l) + 1, q);
        SEXP g = VECTOR_ELT(groups, l);
        if (TYPEOF(g) != INTSXP || XLENGTH(g) != n) Rf_error("the rows' groups at level %d must be %d integers", static_cast<int>(l) + 1, n);
    }
    SEXP variance = PROTECT(Rf_allocVector(REALSXP, n));
    double* out = REAL(variance);
    quor::host::guarded([&] {
        const quor::MarginalModel model = model_of(X, block_count, block_starts, e, levels);
        quor::PredictionRows predicted;
        predicted.n = n;
        predicted.x = REAL(x);
        for (R_xlen_t l = 0; l < XLENGTH(Z); ++l) {
            predicted.Z.push_back(REAL(VECTOR_ELT(Z, l)));
            predicted.group.push_back(INTEGER(VECTOR_ELT(groups, l)));
        }
        quor::prediction_variance(model, phi, predicted, out);
    });
    UNPROTECT(1);
    return variance;
}
