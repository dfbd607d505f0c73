// The .Call entry points of the mixed fits' model handle: an external pointer to a decomposed
// model (its layout, and a view of its rows, which the handle keeps alive), evaluated at
// relative covariance factors without copying the model in or out.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <memory>
#include <vector>

#include "host/boundary.h"
#include "host/threads.h"
#include "linalg/householder.h"
#include "mixed/group_projection.h"
#include "mixed/layout.h"
#include "mixed/penalized.h"
#include "mixed/transformed.h"
#include "routines/model_handle.h"
#include "routines/routines.h"

using quor::routines::model_of;

namespace {

const char* const model_tag = "quor_mixed_model";

using quor::for_each_stretch;
using quor::stretch_count;
using quor::values_per_stretch;

void release_model(SEXP handle) {
    delete static_cast<quor::PenalizedModel*>(R_ExternalPtrAddr(handle));
    R_ClearExternalPtr(handle);
}

// A named list of the n values and names, protected by the caller.
SEXP named_list(int n, const char* const* names) {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, n));
    for (int k = 0; k < n; ++k) SET_STRING_ELT(labels, k, Rf_mkChar(names[k]));
    Rf_setAttrib(list, R_NamesSymbol, labels);
    UNPROTECT(2);
    return list;
}

// Refuses `starts` unless it is a list of integer vectors, each level's group starts among n
// ordered rows: rising from 0 and below n (none only where there are no rows).
void check_level_starts(SEXP starts, long n) {
    if (TYPEOF(starts) != VECSXP) Rf_error("'starts' must be a list of integer vectors");
    for (int i = 0; i < LENGTH(starts); ++i) {
        SEXP s = VECTOR_ELT(starts, i);
        if (TYPEOF(s) != INTSXP) Rf_error("'starts' must be a list of integer vectors");
        const int* at = INTEGER(s);
        bool rising = n == 0 || LENGTH(s) > 0;
        for (int k = 0; k < LENGTH(s) && rising; ++k) rising = (k == 0 ? at[k] == 0 : at[k] > at[k - 1]) && at[k] < n;
        if (!rising) Rf_error("the starts of level %d must rise from 0 within the %ld rows", i + 1, n);
    }
}

// Level `level`'s vector of `count` group starts in the list `list` (allocate_starts()).
struct StartsVector {
    SEXP list;
    int level;
    long count;
};

SEXP allocate_starts(void* data) {
    const auto* made = static_cast<const StartsVector*>(data);
    SET_VECTOR_ELT(made->list, made->level, Rf_allocVector(INTSXP, made->count));
    return R_NilValue;
}

// What one pass over n group codes finds: whether each lies in 1..m, and whether they never
// fall. Taken a stretch at a time on the call's threads (no R call there).
struct CodeScan {
    bool valid = true, rising = true;
};

CodeScan scan_group_codes(const int* g, R_xlen_t n, int m) {
    const int stretches = stretch_count(n);
    std::vector<char> valid(static_cast<size_t>(stretches)), rising(static_cast<size_t>(stretches));
    for_each_stretch(n, [&](int k, R_xlen_t first, R_xlen_t last) {
        bool in_range = true, never_falls = true;
        for (R_xlen_t i = first; i < last; ++i) {
            in_range = in_range && g[i] >= 1 && g[i] <= m;
            never_falls = never_falls && (i == 0 || g[i] >= g[i - 1]);
        }
        valid[k] = in_range;
        rising[k] = never_falls;
    });
    CodeScan scan;
    for (int k = 0; k < stretches; ++k) {
        scan.valid = scan.valid && valid[k];
        scan.rising = scan.rising && rising[k];
    }
    return scan;
}

// The column means (into out, m x p) of x (n x p) over groups g whose codes never fall, so that
// each group's rows are a run: the rows are split into fixed stretches that begin where a
// group does, and one thread sums each group's rows in row order. Groups without rows get 0.
void run_group_means(const double* x, R_xlen_t n, int p, const int* g, int m, double* out) {
    std::fill(out, out + static_cast<size_t>(m) * p, 0.0);
    const int stretches = stretch_count(n);
    std::vector<R_xlen_t> begin(static_cast<size_t>(stretches) + 1, n);
    begin[0] = 0;
    for (int k = 1; k < stretches; ++k) {
        R_xlen_t r = std::max(k * values_per_stretch, begin[k - 1]);
        while (r < n && g[r] == g[r - 1]) ++r;
        begin[k] = r;
    }
    quor::parallel_for<quor::NoScratch>(stretches, [&](int k, quor::NoScratch&) {
        for (R_xlen_t first = begin[k], last; first < begin[k + 1]; first = last) {
            for (last = first + 1; last < begin[k + 1] && g[last] == g[first]; ++last) {}
            for (int c = 0; c < p; ++c) {
                const double* column = x + static_cast<R_xlen_t>(c) * n;
                double sum = 0.0;
                for (R_xlen_t r = first; r < last; ++r) sum += column[r];
                out[(g[first] - 1) + static_cast<size_t>(c) * m] = sum / static_cast<double>(last - first);
            }
        }
    });
}

}  // namespace

const quor::PenalizedModel& quor::routines::model_of(SEXP handle) {
    if (TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrAddr(handle)) {
        if (R_ExternalPtrTag(handle) == Rf_install(model_tag))
            return *static_cast<const quor::PenalizedModel*>(R_ExternalPtrAddr(handle));
        if (R_ExternalPtrTag(handle) == Rf_install(transformed_model_tag)) {
            const auto* transformed = static_cast<const quor::TransformedModel*>(R_ExternalPtrAddr(handle));
            if (transformed->active < 0) Rf_error("the transformed model holds no rows: transform them first");
            return quor::active_model(*transformed);
        }
    }
    Rf_error("'model' is not a mixed model handle (a saved handle does not survive its session)");
}

QUOR_API SEXP quor_mixed_model(SEXP rows, SEXP dims, SEXP reml, SEXP keep_factors) {
    if (TYPEOF(rows) != REALSXP) Rf_error("'rows' must be a double vector");
    if (TYPEOF(dims) != INTSXP) Rf_error("'dims' must be an integer vector");
    if (TYPEOF(reml) != LGLSXP || LENGTH(reml) != 1 || LOGICAL(reml)[0] == NA_LOGICAL)
        Rf_error("'reml' must be TRUE or FALSE");
    if (TYPEOF(keep_factors) != LGLSXP || LENGTH(keep_factors) != 1 || LOGICAL(keep_factors)[0] == NA_LOGICAL)
        Rf_error("'keep_factors' must be TRUE or FALSE");
    const bool keep = LOGICAL(keep_factors)[0] != 0;
    // The handle keeps the rows alive (its protected value) and the model views them; R code
    // that changes them works on a copy.
    MARK_NOT_MUTABLE(rows);
    SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, Rf_install(model_tag), rows));
    R_RegisterCFinalizerEx(handle, release_model, TRUE);
    const double* values = REAL(rows);
    const int* layout = INTEGER(dims);
    const R_xlen_t n = XLENGTH(rows);
    const int ndims = LENGTH(dims), flag = LOGICAL(reml)[0];
    quor::host::guarded([&] {
        auto model = std::make_unique<quor::PenalizedModel>();
        quor::build_penalized_model(*model, layout, ndims, values, static_cast<size_t>(n), flag, keep);
        R_SetExternalPtrAddr(handle, model.release());
    });
    UNPROTECT(1);
    return handle;
}

// what: 0 the log-likelihood, 1 with its gradient in the factors (one level), 2 with the
// estimates, 3 both. The result: logLik, log_rss, gradient (NULL unless asked), beta, the
// fixed-effects factor R_X (p x p), and u, each level's spherical effects (q_i x groups,
// finest first), the last three NULL unless asked. sigma2: 0 for the gradient of the
// log-likelihood with sigma^2 profiled out, or the sigma^2 at which to take it.
QUOR_API SEXP quor_mixed_evaluate(SEXP handle, SEXP lambda, SEXP what, SEXP sigma2) {
    const quor::PenalizedModel& model = model_of(handle);
    const DimsInfo& dd = *model.dd;
    if (TYPEOF(lambda) != REALSXP || LENGTH(lambda) != dd.DmOff[dd.Q])
        Rf_error("'lambda' must be a double vector of %d values", dd.DmOff[dd.Q]);
    if (TYPEOF(what) != INTSXP || LENGTH(what) != 1 || INTEGER(what)[0] < 0 || INTEGER(what)[0] > 3)
        Rf_error("'what' must be 0, 1, 2 or 3");
    if (TYPEOF(sigma2) != REALSXP || LENGTH(sigma2) != 1 || !(REAL(sigma2)[0] >= 0.0) || !std::isfinite(REAL(sigma2)[0]))
        Rf_error("'sigma2' must be 0 or a positive number");
    const bool gradient = INTEGER(what)[0] & 1, estimates = INTEGER(what)[0] & 2;
    if (gradient && dd.Q != 1) Rf_error("the gradient is available for models of one level only");
    const int Q = dd.Q, p = dd.ncol[Q];

    const char* const names[] = {"logLik", "log_rss", "gradient", "beta", "fixed_factor", "u"};
    SEXP result = PROTECT(named_list(6, names));
    SEXP value = Rf_allocVector(REALSXP, 1);
    SET_VECTOR_ELT(result, 0, value);
    SEXP log_rss = Rf_allocVector(REALSXP, 1);
    SET_VECTOR_ELT(result, 1, log_rss);
    SEXP slope = R_NilValue, beta = R_NilValue, fixed_factor = R_NilValue, u = R_NilValue;
    if (gradient) {
        slope = Rf_allocMatrix(REALSXP, dd.q[0], dd.q[0]);
        SET_VECTOR_ELT(result, 2, slope);
    }
    if (estimates) {
        beta = Rf_allocVector(REALSXP, p);
        SET_VECTOR_ELT(result, 3, beta);
        fixed_factor = Rf_allocMatrix(REALSXP, p, p);
        SET_VECTOR_ELT(result, 4, fixed_factor);
        u = Rf_allocVector(VECSXP, Q);
        SET_VECTOR_ELT(result, 5, u);
        for (int i = 0; i < Q; ++i) SET_VECTOR_ELT(u, i, Rf_allocMatrix(REALSXP, dd.q[i], dd.ngrp[i]));
    }
    const double* factors = REAL(lambda);
    quor::PenalizedEstimates into;
    if (estimates) {
        into.beta = REAL(beta);
        into.fixed_factor = REAL(fixed_factor);
        for (int i = 0; i < Q; ++i) into.u.push_back(REAL(VECTOR_ELT(u, i)));
    }
    quor::host::guarded([&] {
        quor::PenalizedResult out;
        quor::penalized_loglik(model, factors, gradient, estimates ? &into : nullptr, out, REAL(sigma2)[0]);
        REAL(value)[0] = out.loglik;
        REAL(log_rss)[0] = out.log_rss;
        if (gradient) std::copy(out.gradient.begin(), out.gradient.end(), REAL(slope));
    });
    UNPROTECT(1);
    return result;
}

// The engine's built-in start on the model's rows: each level's diagonal factor block (see
// builtin_start), the levels' blocks one after the other, finest first.
QUOR_API SEXP quor_builtin_start(SEXP handle) {
    const quor::PenalizedModel& model = model_of(handle);
    const DimsInfo& dd = *model.dd;
    SEXP result = PROTECT(Rf_allocVector(REALSXP, dd.DmOff[dd.Q]));
    std::fill(REAL(result), REAL(result) + dd.DmOff[dd.Q], 0.0);
    quor::host::guarded([&] { quor::builtin_start(dd, model.rows, REAL(result)); });
    UNPROTECT(1);
    return result;
}

// iterations EM iterations of the engine on the model's rows from the precision factors
// `factors` (each level's q_i x q_i block, finest first), within each level's kind (`kinds`,
// finest first): the factors after them.
QUOR_API SEXP quor_mixed_em(SEXP handle, SEXP factors, SEXP iterations, SEXP kinds) {
    const quor::PenalizedModel& model = model_of(handle);
    const DimsInfo& dd = *model.dd;
    if (TYPEOF(factors) != REALSXP || LENGTH(factors) != dd.DmOff[dd.Q])
        Rf_error("'factors' must be a double vector of %d values", dd.DmOff[dd.Q]);
    if (TYPEOF(iterations) != INTSXP || LENGTH(iterations) != 1 || !(INTEGER(iterations)[0] >= 0))
        Rf_error("'iterations' must be a non-negative whole number");
    if (TYPEOF(kinds) != INTSXP || LENGTH(kinds) != dd.Q) Rf_error("'kinds' must give each of the %d levels' kind", dd.Q);
    SEXP result = PROTECT(Rf_duplicate(factors));
    quor::host::guarded([&] {
        quor::check_pd_kinds(INTEGER(kinds), dd.Q);
        std::vector<double> moments(dd.DmOff[dd.Q]);
        int reml = model.reml;
        double loglik = 0.0, log_rss = 0.0;
        internal_EM(model.dd.get(), model.rows, REAL(result), INTEGER(iterations)[0], INTEGER(kinds), &reml, &loglik,
                    moments.data(), &log_rss);
    });
    UNPROTECT(1);
    return result;
}

// The moment estimate of a model of one level's relative covariance D / sigma^2 (q x q), or
// NULL where its rows do not determine one (see moment_relative_covariance).
QUOR_API SEXP quor_mixed_moments(SEXP handle) {
    const quor::PenalizedModel& model = model_of(handle);
    const DimsInfo& dd = *model.dd;
    if (dd.Q != 1) return R_NilValue;
    const int q = dd.q[0];
    SEXP relative = PROTECT(Rf_allocMatrix(REALSXP, q, q));
    bool found = false;
    quor::host::guarded([&] { found = quor::moment_relative_covariance(model, REAL(relative)); });
    UNPROTECT(1);
    return found ? relative : R_NilValue;
}

// Column means of x (N x p) over the groups `groups` (codes 1 to m, each row's group): an m x
// p matrix, the sums taken in row order.
QUOR_API SEXP quor_group_means(SEXP x, SEXP groups, SEXP count) {
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rf_error("'x' must be a double matrix");
    if (TYPEOF(groups) != INTSXP || XLENGTH(groups) != Rf_nrows(x)) Rf_error("'groups' must give each row's group");
    if (TYPEOF(count) != INTSXP || LENGTH(count) != 1 || INTEGER(count)[0] < 0) Rf_error("'count' must be a group count");
    const R_xlen_t n = Rf_nrows(x);
    const int p = Rf_ncols(x), m = INTEGER(count)[0];
    const int* g = INTEGER(groups);
    CodeScan scan;
    quor::host::guarded([&] { scan = scan_group_codes(g, n, m); });
    if (!scan.valid) Rf_error("'groups' must be codes from 1 to %d", m);
    SEXP means = PROTECT(Rf_allocMatrix(REALSXP, m, p));
    double* out = REAL(means);
    const double* values = REAL(x);
    quor::host::guarded([&] {
        if (scan.rising) return run_group_means(values, n, p, g, m, out);
        std::vector<R_xlen_t> sizes(static_cast<size_t>(m), 0);
        for (R_xlen_t i = 0; i < n; ++i) ++sizes[g[i] - 1];
        // The columns are independent: one each on the call's threads, summed in row order.
        quor::parallel_for<quor::NoScratch>(p, [&](int c, quor::NoScratch&) {
            double* column = out + static_cast<R_xlen_t>(c) * m;
            std::fill(column, column + m, 0.0);
            for (R_xlen_t i = 0; i < n; ++i) column[g[i] - 1] += values[i + static_cast<R_xlen_t>(c) * n];
            for (int k = 0; k < m; ++k) column[k] = sizes[k] ? column[k] / sizes[k] : 0.0;
        });
    });
    UNPROTECT(1);
    return means;
}

// A stack of rows whose inner products are those of the rows of x (N x p) less, group by
// group, their least-squares projection onto the columns of z (N x q): the chunks' triangles
// of group_remainder_triangles(). groups: codes 1 to m, each row's group.
QUOR_API SEXP quor_group_remainders(SEXP x, SEXP z, SEXP groups, SEXP count) {
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rf_error("'x' must be a double matrix");
    if (TYPEOF(z) != REALSXP || !Rf_isMatrix(z) || Rf_nrows(z) != Rf_nrows(x))
        Rf_error("'z' must be a double matrix of the rows of 'x'");
    if (TYPEOF(groups) != INTSXP || XLENGTH(groups) != Rf_nrows(x)) Rf_error("'groups' must give each row's group");
    if (TYPEOF(count) != INTSXP || LENGTH(count) != 1 || INTEGER(count)[0] < 0) Rf_error("'count' must be a group count");
    const R_xlen_t n = Rf_nrows(x);
    const int p = Rf_ncols(x), q = Rf_ncols(z), m = INTEGER(count)[0];
    const int* g = INTEGER(groups);
    CodeScan scan;
    quor::host::guarded([&] { scan = scan_group_codes(g, n, m); });
    if (!scan.valid) Rf_error("'groups' must be codes from 1 to %d", m);
    const int rows = quor::remainder_chunks(m) * p;
    SEXP stack = PROTECT(Rf_allocMatrix(REALSXP, rows, p));
    const double* values = REAL(x);
    const double* design = REAL(z);
    double* out = REAL(stack);
    quor::host::guarded([&] {
        const std::vector<double> triangles = quor::group_remainder_triangles(values, n, p, design, q, g, m, scan.rising);
        std::copy(triangles.begin(), triangles.end(), out);
    });
    UNPROTECT(1);
    return stack;
}

// The decomposed rows of a model of one level from its designs (a list of double matrices or
// vectors of N rows each: Z, X, y, whose columns are the model's in order), the model's row
// order (1-based data rows, or NULL for the rows in their own order) and its layout's dims
// vector (not yet decomposed).
QUOR_API SEXP quor_mixed_decompose(SEXP designs, SEXP order, SEXP dims) {
    // Every check that R's error reports comes before a C++ object exists: its jump would
    // skip their destructors. The rest is checked within the error boundary.
    if (TYPEOF(designs) != VECSXP) Rf_error("'designs' must be a list of double matrices");
    if (TYPEOF(dims) != INTSXP || LENGTH(dims) < 5) Rf_error("'dims' must be an integer vector");
    if (!Rf_isNull(order) && TYPEOF(order) != INTSXP) Rf_error("'order' must be an integer vector");
    const int* layout = INTEGER(dims);
    if (layout[3] != 1) Rf_error("'dims' must describe a model of one level");
    if (layout[0] < 0 || layout[4] < 0 || layout[2] < 0) Rf_error("invalid dims: negative size");
    const int N = layout[0];
    if (!Rf_isNull(order) && LENGTH(order) != N) Rf_error("'order' must give the model's %d rows", N);
    const int* given = Rf_isNull(order) ? nullptr : INTEGER(order);
    for (R_xlen_t k = 0; k < XLENGTH(designs); ++k) {
        SEXP design = VECTOR_ELT(designs, k);
        if (TYPEOF(design) != REALSXP || XLENGTH(design) % (N > 0 ? N : 1) != 0 || (N == 0 && XLENGTH(design)))
            Rf_error("design %ld must be a double matrix of %d rows", static_cast<long>(k + 1), N);
    }
    SEXP stored = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(layout[4]) * layout[2]));
    double* out = REAL(stored);
    const int ndims = LENGTH(dims);
    quor::host::guarded([&] {
        // The rows, 0-based and checked, and the stored matrix's zeros, a chunk at a time on
        // the call's threads: on many rows they are memory-bound.
        constexpr int rows_per_chunk = 65536;
        std::vector<int> rows(given ? static_cast<size_t>(N) : 0);
        if (given)
            quor::parallel_for<quor::NoScratch>((N + rows_per_chunk - 1) / rows_per_chunk, [&](int c, quor::NoScratch&) {
            const int last = std::min(N, (c + 1) * rows_per_chunk);
            for (int r = c * rows_per_chunk; r < last; ++r) {
                if (given[r] < 1 || given[r] > N) quor::raise_error("'order' must hold rows from 1 to %d", N);
                rows[r] = given[r] - 1;
            }
        });
        const R_xlen_t size = XLENGTH(stored);
        const int fills = static_cast<int>((size + rows_per_chunk - 1) / rows_per_chunk);
        quor::parallel_for<quor::NoScratch>(fills, [&](int c, quor::NoScratch&) {
            std::fill(out + static_cast<R_xlen_t>(c) * rows_per_chunk, out + std::min(size, static_cast<R_xlen_t>(c + 1) * rows_per_chunk), 0.0);
        });
        std::vector<int> copy(layout, layout + ndims);
        std::vector<const double*> columns;
        for (R_xlen_t k = 0; k < XLENGTH(designs); ++k) {
            SEXP design = VECTOR_ELT(designs, k);
            for (R_xlen_t c = 0; c < (N > 0 ? XLENGTH(design) / N : 0); ++c) columns.push_back(REAL(design) + c * N);
        }
        quor::DimsHandle dd(::dims(copy.data()));
        quor::check_dims(*dd);
        if (dd->Srows >= dd->ZXrows) quor::raise_error("the model's rows do not reduce");
        if (static_cast<int>(columns.size()) != dd->ZXcols)
            quor::raise_error("the designs have %d columns where the dims describe %d", static_cast<int>(columns.size()),
                              dd->ZXcols);
        quor::decompose_one_level(*dd, columns.data(), given ? rows.data() : nullptr, out);
    });
    UNPROTECT(1);
    return stored;
}

// The triangular factors of the rows of x (N x p) less each row's group mean (means: m x p,
// groups: codes 1 to m; both NULL for none), `block` rows at a time, stacked: a matrix whose
// crossproduct is that of the centred rows, of min(rows, p) rows per block, the blocks in
// order. Reflections without pivoting; the caller decides ranks on the stack.
QUOR_API SEXP quor_block_factors(SEXP x, SEXP groups, SEXP means, SEXP block) {
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rf_error("'x' must be a double matrix");
    const int n = Rf_nrows(x), p = Rf_ncols(x);
    const bool centred = groups != R_NilValue;
    if (centred && (TYPEOF(groups) != INTSXP || LENGTH(groups) != n)) Rf_error("'groups' must give each row's group");
    if (centred && (TYPEOF(means) != REALSXP || !Rf_isMatrix(means) || Rf_ncols(means) != p))
        Rf_error("'means' must be a double matrix of the columns' group means");
    if (TYPEOF(block) != INTSXP || LENGTH(block) != 1 || INTEGER(block)[0] < 1) Rf_error("'block' must be a row count");
    const int rows_per_block = INTEGER(block)[0], m = centred ? Rf_nrows(means) : 0;
    const int* g = centred ? INTEGER(groups) : nullptr;
    if (centred) {
        CodeScan scan;
        quor::host::guarded([&] { scan = scan_group_codes(g, n, m); });
        if (!scan.valid) Rf_error("'groups' must be codes from 1 to %d", m);
    }
    // Each block of `rows_per_block` rows (the last one shorter) keeps min(rows, p) rows.
    const int blocks = (n + rows_per_block - 1) / rows_per_block;
    const int stacked = blocks == 0 ? 0 : (blocks - 1) * std::min(rows_per_block, p) +
                                          std::min(n - (blocks - 1) * rows_per_block, p);
    SEXP result = PROTECT(Rf_allocMatrix(REALSXP, stacked, p));
    double* out = REAL(result);
    const double* values = REAL(x);
    const double* centre = centred ? REAL(means) : nullptr;
    quor::host::guarded([&] {
        std::vector<int> first_row(static_cast<size_t>(blocks) + 1, 0);
        for (int b = 0; b < blocks; ++b)
            first_row[b + 1] = first_row[b] + std::min(std::min(rows_per_block, n - b * rows_per_block), p);
        quor::parallel_for<std::vector<double>>(blocks, [&](int b, std::vector<double>& w) {
            const int start = b * rows_per_block, rows = std::min(rows_per_block, n - start);
            w.resize(static_cast<size_t>(rows) * p);
            for (int c = 0; c < p; ++c)
                for (int r = 0; r < rows; ++r) {
                    const size_t at = static_cast<size_t>(start + r) + static_cast<size_t>(c) * n;
                    w[r + static_cast<size_t>(c) * rows] =
                        values[at] - (centred ? centre[(g[start + r] - 1) + static_cast<size_t>(c) * m] : 0.0);
                }
            quor::reflect_columns(w.data(), rows, p, std::min(rows, p));
            const int kept = first_row[b + 1] - first_row[b];
            for (int c = 0; c < p; ++c)
                for (int r = 0; r < kept; ++r)
                    out[first_row[b] + r + static_cast<size_t>(c) * stacked] = w[r + static_cast<size_t>(c) * rows];
        });
    });
    UNPROTECT(1);
    return result;
}

// The linear predictor base + sum_k rowSums(Z_k * b_k[index_k, ]): base (N values, or NULL
// for zeros), and per term its design Z_k (N x q_k), its coefficients b_k (m_k x q_k) and each
// row's group index_k (1-based; NA: the row's group has no effects, and the value is NA;
// NULL: every row in the one group, as for the fixed effects). The rows are independent, and
// each sums its terms in order whatever thread takes it.
QUOR_API SEXP quor_linear_predictor(SEXP base, SEXP designs, SEXP effects, SEXP indices) {
    if (TYPEOF(designs) != VECSXP || TYPEOF(effects) != VECSXP || TYPEOF(indices) != VECSXP ||
        XLENGTH(effects) != XLENGTH(designs) || XLENGTH(indices) != XLENGTH(designs))
        Rf_error("'designs', 'effects' and 'indices' must be lists of one entry per level");
    if (!Rf_isNull(base) && TYPEOF(base) != REALSXP) Rf_error("'base' must be a double vector");
    const R_xlen_t terms = XLENGTH(designs);
    if (Rf_isNull(base) && terms == 0) Rf_error("'base' must be a double vector");
    const R_xlen_t n = Rf_isNull(base) ? Rf_nrows(VECTOR_ELT(designs, 0)) : XLENGTH(base);
    for (R_xlen_t k = 0; k < terms; ++k) {
        SEXP Z = VECTOR_ELT(designs, k), b = VECTOR_ELT(effects, k), index = VECTOR_ELT(indices, k);
        if (TYPEOF(Z) != REALSXP || !Rf_isMatrix(Z) || Rf_nrows(Z) != n) Rf_error("design %ld must be a double matrix of %ld rows", static_cast<long>(k + 1), static_cast<long>(n));
        if (TYPEOF(b) != REALSXP || !Rf_isMatrix(b) || Rf_ncols(b) != Rf_ncols(Z))
            Rf_error("the random effects of level %ld must be a double matrix of the design's columns", static_cast<long>(k + 1));
        if (Rf_isNull(index)) {
            if (Rf_nrows(b) != 1) Rf_error("index %ld must give each row's group", static_cast<long>(k + 1));
            continue;
        }
        if (TYPEOF(index) != INTSXP || XLENGTH(index) != n) Rf_error("index %ld must give each row's group", static_cast<long>(k + 1));
    }
    SEXP value = PROTECT(Rf_allocVector(REALSXP, n));
    double* out = REAL(value);
    const double* start = Rf_isNull(base) ? nullptr : REAL(base);
    const double missing = NA_REAL;
    quor::host::guarded([&] {
        struct Term {
            const double *Z, *effect;
            const int* at;
            int q, m;
        };
        std::vector<Term> parts;
        for (R_xlen_t k = 0; k < terms; ++k) {
            SEXP b = VECTOR_ELT(effects, k), index = VECTOR_ELT(indices, k);
            parts.push_back({REAL(VECTOR_ELT(designs, k)), REAL(b), Rf_isNull(index) ? nullptr : INTEGER(index),
                             Rf_ncols(b), Rf_nrows(b)});
        }
        const int missing_group = NA_INTEGER;
        constexpr R_xlen_t rows_per_chunk = 16384;
        const int chunks = static_cast<int>((n + rows_per_chunk - 1) / rows_per_chunk);
        quor::parallel_for<quor::NoScratch>(chunks, [&](int c, quor::NoScratch&) {
            const R_xlen_t last = std::min(n, (c + 1) * rows_per_chunk);
            for (R_xlen_t i = c * rows_per_chunk; i < last; ++i) {
                // Every term's group is checked, also where an earlier one has none.
                double v = start ? start[i] : 0.0;
                bool absent = false;
                for (const Term& t : parts) {
                    const int group = t.at ? t.at[i] : 1;
                    if (group == missing_group) {
                        absent = true;
                        continue;
                    }
                    if (group < 1 || group > t.m)
                        quor::raise_error("index %ld must hold groups from 1 to %d", static_cast<long>(&t - parts.data() + 1), t.m);
                    if (absent) continue;
                    double sum = 0.0;
                    for (int k = 0; k < t.q; ++k) sum += t.Z[i + k * n] * t.effect[(group - 1) + static_cast<R_xlen_t>(k) * t.m];
                    v += sum;
                }
                out[i] = absent ? missing : v;
            }
        });
    });
    UNPROTECT(1);
    return value;
}

// The layout of a mixed fit and its design scales read the R vectors in place: on a million
// groups the vector arithmetic they replace makes several temporaries of the data's length.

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
    const R_xlen_t N = Q > 0 ? XLENGTH(VECTOR_ELT(codes, 0)) : 0;
    for (int i = 0; i < Q; ++i) {
        SEXP g = VECTOR_ELT(codes, i);
        if (TYPEOF(g) != INTSXP) Rf_error("'codes' must be a list of integer vectors");
        if (XLENGTH(g) != N) Rf_error("the levels' codes must have one value per row");
    }
    const int* rows = nullptr;
    if (!Rf_isNull(order)) {
        if (TYPEOF(order) != INTSXP || XLENGTH(order) != N) Rf_error("'order' must give one row per row");
        rows = INTEGER(order);
        for (R_xlen_t r = 0; r < N; ++r)
            if (rows[r] < 1 || rows[r] > N) Rf_error("'order' must hold rows from 1 to %ld", static_cast<long>(N));
    }
    // Each level's starts go straight into a vector of the result, made on R's thread between
    // the threaded passes of the level before and its own (an allocation that fails unwinds
    // the passes' scratch before R's error).
    SEXP result = PROTECT(Rf_allocVector(VECSXP, Q));
    quor::host::guarded([&] {
        std::vector<const int*> levels;
        for (int i = 0; i < Q; ++i) levels.push_back(INTEGER(VECTOR_ELT(codes, i)));
        quor::group_starts(levels, N, rows, LOGICAL(nest)[0] != 0, [&](int level, long count) {
            StartsVector made{result, level, count};
            quor::host::call_r(allocate_starts, &made);
            return INTEGER(VECTOR_ELT(result, level));
        });
    });
    UNPROTECT(1);
    return result;
}

// starts: each level's 0-based group starts among N ordered rows (finest first, increasing
// from 0); q: each level's random-effects columns; p: the fixed effects' columns. Returns
// list(dims, starts, lengths): the engine's dims vector (see quor::grouped_dims), and every
// level's starts and sizes with those of the fixed effects' and the response's one group of
// all the rows appended.
QUOR_API SEXP quor_grouped_dims(SEXP starts, SEXP q, SEXP p, SEXP N) {
    if (TYPEOF(N) != INTSXP || LENGTH(N) != 1 || INTEGER(N)[0] < 0) Rf_error("'N' must be a count");
    const long n = INTEGER(N)[0];
    check_level_starts(starts, n);
    const int Q = LENGTH(starts);
    if (TYPEOF(q) != INTSXP || LENGTH(q) != Q) Rf_error("'q' must give one column count per level");
    for (int i = 0; i < Q; ++i)
        if (INTEGER(q)[i] < 0) Rf_error("'q' must hold counts");
    if (TYPEOF(p) != INTSXP || LENGTH(p) != 1 || INTEGER(p)[0] < 0) Rf_error("'p' must be a count");
    // R's vectors first, then the core's records of them: no C++ object lives while R allocates.
    long groups = 0;
    for (int i = 0; i < Q; ++i) groups += LENGTH(VECTOR_ELT(starts, i));
    const char* const names[] = {"dims", "starts", "lengths"};
    SEXP result = PROTECT(named_list(3, names));
    SET_VECTOR_ELT(result, 0, Rf_allocVector(INTSXP, quor::grouped_dims_length(Q, groups)));
    SEXP all_starts = Rf_allocVector(VECSXP, Q + 2);
    SET_VECTOR_ELT(result, 1, all_starts);
    SEXP lengths = Rf_allocVector(VECSXP, Q + 2);
    SET_VECTOR_ELT(result, 2, lengths);
    for (int i = 0; i < Q + 2; ++i) {
        SET_VECTOR_ELT(all_starts, i, i < Q ? VECTOR_ELT(starts, i) : Rf_ScalarInteger(0));
        SET_VECTOR_ELT(lengths, i, Rf_allocVector(INTSXP, i < Q ? LENGTH(VECTOR_ELT(starts, i)) : 1));
    }
    quor::host::guarded([&] {
        std::vector<quor::LevelStarts> levels;
        for (int i = 0; i < Q; ++i) levels.push_back({INTEGER(VECTOR_ELT(starts, i)), LENGTH(VECTOR_ELT(starts, i))});
        std::vector<int*> sizes;
        for (int i = 0; i < Q + 2; ++i) sizes.push_back(INTEGER(VECTOR_ELT(lengths, i)));
        quor::grouped_dims(levels, INTEGER(q), INTEGER(p)[0], n, INTEGER(VECTOR_ELT(result, 0)), sizes);
    });
    UNPROTECT(1);
    return result;
}

// The dims vector of a model after its decomposition: the stored matrix's rows (its fifth
// entry) in place of the model matrix's, and each group's offset and length there (the fourth
// and fifth per-group sections) in place of those in the model matrix (the first and second).
// A model whose rows do not reduce keeps its dims.
QUOR_API SEXP quor_decomposed_dims(SEXP dims) {
    if (TYPEOF(dims) != INTSXP || LENGTH(dims) < 5) Rf_error("'dims' must be an integer vector");
    const int* d = INTEGER(dims);
    const long length = LENGTH(dims);
    quor::host::guarded([&] { quor::dims_group_count(d, length); });
    if (d[4] >= d[1]) return dims;
    SEXP result = PROTECT(Rf_allocVector(INTSXP, length));
    quor::host::guarded([&] { quor::decomposed_dims(d, length, INTEGER(result)); });
    UNPROTECT(1);
    return result;
}

// The decomposed model of the model matrix zx (its layout's dims vector, not yet decomposed):
// list(zx = the stored rows, Srows x ZXcols, dims = the decomposed model's dims vector). The
// decomposition works on a copy of zx; the stored rows come first in it.
QUOR_API SEXP quor_mixed_decomposed(SEXP zx, SEXP dims) {
    if (TYPEOF(dims) != INTSXP || LENGTH(dims) < 5) Rf_error("'dims' must be an integer vector");
    if (TYPEOF(zx) != REALSXP) Rf_error("'zx' must be a double matrix");
    const int* d = INTEGER(dims);
    quor::host::guarded([&] { quor::dims_group_count(d, LENGTH(dims)); });
    if (d[0] < 0 || d[2] < 0 || d[4] < 0) Rf_error("invalid dims: negative size");
    const R_xlen_t rows = d[0], columns = d[2];
    if (XLENGTH(zx) != rows * columns) Rf_error("'zx' must have the %d rows and %d columns of 'dims'", d[0], d[2]);
    const R_xlen_t stored_rows = std::min<R_xlen_t>(d[4], rows);
    SEXP work = PROTECT(Rf_allocVector(REALSXP, XLENGTH(zx)));
    SEXP working_dims = PROTECT(Rf_duplicate(dims));
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP stored = Rf_allocVector(REALSXP, stored_rows * columns);
    SET_VECTOR_ELT(result, 0, stored);
    SET_VECTOR_ELT(result, 1, quor_decomposed_dims(dims));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("zx"));
    SET_STRING_ELT(names, 1, Rf_mkChar("dims"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    quor::host::guarded([&] {
        std::copy(REAL(zx), REAL(zx) + XLENGTH(zx), REAL(work));
        quor::mixed_decomp(REAL(work), INTEGER(working_dims));
        std::copy(REAL(work), REAL(work) + XLENGTH(stored), REAL(stored));
    });
    UNPROTECT(4);
    return result;
}

// starts: each level's 0-based group starts among N ordered rows (increasing from 0); order:
// NULL for rows in their own order, or the data row (1-based) of each ordered row. Returns
// each level's group (1-based) of every data row, a run of groups at a time on the call's
// threads.
QUOR_API SEXP quor_group_rows(SEXP starts, SEXP N, SEXP order) {
    if (TYPEOF(N) != INTSXP || LENGTH(N) != 1 || INTEGER(N)[0] < 0) Rf_error("'N' must be a count");
    const int n = INTEGER(N)[0];
    check_level_starts(starts, n);
    const int Q = LENGTH(starts);
    if (!Rf_isNull(order) && (TYPEOF(order) != INTSXP || LENGTH(order) != n)) Rf_error("'order' must give one row per row");
    const int* rows = Rf_isNull(order) ? nullptr : INTEGER(order);
    if (rows)
        for (int r = 0; r < n; ++r)
            if (rows[r] < 1 || rows[r] > n) Rf_error("'order' must hold rows from 1 to %d", n);
    SEXP result = PROTECT(Rf_allocVector(VECSXP, Q));
    for (int i = 0; i < Q; ++i) SET_VECTOR_ELT(result, i, Rf_allocVector(INTSXP, n));
    quor::host::guarded([&] {
        constexpr int groups_per_run = 4096;
        for (int i = 0; i < Q; ++i) {
            SEXP s = VECTOR_ELT(starts, i);
            const int* at = INTEGER(s);
            const int m = LENGTH(s);
            int* group = INTEGER(VECTOR_ELT(result, i));
            quor::parallel_for<quor::NoScratch>((m + groups_per_run - 1) / groups_per_run, [&](int c, quor::NoScratch&) {
                const int last = std::min(m, (c + 1) * groups_per_run);
                for (int k = c * groups_per_run; k < last; ++k) {
                    const int end = k + 1 < m ? at[k + 1] : n;
                    for (int r = at[k]; r < end; ++r) group[rows ? rows[r] - 1 : r] = k + 1;
                }
            });
        }
    });
    UNPROTECT(1);
    return result;
}

// x: a factor's integer codes, with `levels` levels. Returns c(whether a code is NA, whether
// every level occurs among the others, whether the others never fall), without a copy of the
// codes: one pass a stretch at a time on the call's threads, and where the codes fall
// somewhere, a second pass that marks the levels that occur.
QUOR_API SEXP quor_factor_checks(SEXP x, SEXP levels) {
    if (TYPEOF(x) != INTSXP) Rf_error("'x' must hold a factor's codes");
    if (TYPEOF(levels) != INTSXP || LENGTH(levels) != 1 || INTEGER(levels)[0] < 0) Rf_error("'levels' must be a count");
    const int count = INTEGER(levels)[0];
    const int* code = INTEGER(x);
    const R_xlen_t n = XLENGTH(x);
    // Per stretch: a missing code, a code outside the levels, a fall or a gap (a rise by more
    // than one) between its codes, and its first and last codes that are not missing (0 where
    // it has none).
    struct Stretch {
        bool missing = false, outside = false, sorted = true, gapless = true;
        int first = 0, last = 0;
    };
    bool missing = false, outside = false, sorted = true, all_levels = true;
    quor::host::guarded([&] {
        std::vector<Stretch> found(static_cast<size_t>(stretch_count(n)));
        for_each_stretch(n, [&](int k, R_xlen_t first, R_xlen_t last) {
            Stretch s;
            for (R_xlen_t i = first; i < last; ++i) {
                const int c = code[i];
                if (c == NA_INTEGER) {
                    s.missing = true;
                } else if (c < 1 || c > count) {
                    s.outside = true;
                } else {
                    s.sorted = s.sorted && c >= s.last;
                    s.gapless = s.gapless && (s.last == 0 || c <= s.last + 1);
                    if (s.first == 0) s.first = c;
                    s.last = c;
                }
            }
            found[static_cast<size_t>(k)] = s;
        });
        bool gapless = true;
        int first = 0, before = 0;
        for (const Stretch& s : found) {
            missing = missing || s.missing;
            outside = outside || s.outside;
            sorted = sorted && s.sorted && (s.first == 0 || s.first >= before);
            gapless = gapless && s.gapless && (s.first == 0 || before == 0 || s.first <= before + 1);
            if (first == 0) first = s.first;
            if (s.last != 0) before = s.last;
        }
        if (outside) return;
        // Rising codes show every level where they begin at the first, end at the last and
        // skip none; others are marked level by level.
        if (sorted) {
            all_levels = count == 0 || (first == 1 && before == count && gapless);
        } else {
            std::vector<char> seen(static_cast<size_t>(count), 0);
            for (R_xlen_t i = 0; i < n; ++i)
                if (code[i] != NA_INTEGER) seen[static_cast<size_t>(code[i] - 1)] = 1;
            all_levels = std::all_of(seen.begin(), seen.end(), [](char s) { return s != 0; });
        }
    });
    if (outside) Rf_error("'x' has a code outside its %d levels", count);
    SEXP result = PROTECT(Rf_allocVector(LGLSXP, 3));
    LOGICAL(result)[0] = missing;
    LOGICAL(result)[1] = all_levels;
    LOGICAL(result)[2] = sorted;
    UNPROTECT(1);
    return result;
}

// The groups of the integer vector x coded in the order of its values: a list of codes (1 to m,
// NA where x is) and the m values that occur, rising; NULL where the values spread over more than
// a few times as many integers as x has values (the caller sorts them). Each value is looked
// up in a table over the values' range, a stretch at a time on the call's threads.
QUOR_API SEXP quor_integer_groups(SEXP x) {
    if (TYPEOF(x) != INTSXP) Rf_error("'x' must be an integer vector");
    const int* value = INTEGER(x);
    const R_xlen_t n = XLENGTH(x);
    struct Range {
        int low = INT_MAX, high = INT_MIN;
    };
    Range range;
    quor::host::guarded([&] {
        std::vector<Range> found(static_cast<size_t>(stretch_count(n)));
        for_each_stretch(n, [&](int k, R_xlen_t first, R_xlen_t last) {
            Range r;
            for (R_xlen_t i = first; i < last; ++i) {
                if (value[i] == NA_INTEGER) continue;
                r.low = std::min(r.low, value[i]);
                r.high = std::max(r.high, value[i]);
            }
            found[static_cast<size_t>(k)] = r;
        });
        for (const Range& r : found) {
            range.low = std::min(range.low, r.low);
            range.high = std::max(range.high, r.high);
        }
    });
    const bool none = range.low > range.high;
    const double span = none ? 0.0 : static_cast<double>(range.high) - range.low + 1.0;
    if (span > 4.0 * static_cast<double>(n) + 1024.0) return R_NilValue;
    SEXP codes = PROTECT(Rf_allocVector(INTSXP, n));
    int* code = INTEGER(codes);
    // The table is R's, so that an error of R's allocating what follows loses nothing.
    SEXP table = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(span)));
    int* code_of = INTEGER(table);
    const R_xlen_t entries = XLENGTH(table);
    int m = 0;
    quor::host::guarded([&] {
        // The values that occur, marked by the stretches at once (each mark the same 1).
        std::vector<std::atomic<unsigned char>> seen(static_cast<size_t>(entries));
        for (auto& mark : seen) mark.store(0, std::memory_order_relaxed);
        for_each_stretch(n, [&](int, R_xlen_t first, R_xlen_t last) {
            for (R_xlen_t i = first; i < last; ++i)
                if (value[i] != NA_INTEGER)
                    seen[static_cast<size_t>(static_cast<R_xlen_t>(value[i]) - range.low)].store(1, std::memory_order_relaxed);
        });
        for (R_xlen_t v = 0; v < entries; ++v)
            code_of[v] = seen[static_cast<size_t>(v)].load(std::memory_order_relaxed) ? ++m : 0;
        for_each_stretch(n, [&](int, R_xlen_t first, R_xlen_t last) {
            for (R_xlen_t i = first; i < last; ++i)
                code[i] = value[i] == NA_INTEGER ? NA_INTEGER : code_of[static_cast<R_xlen_t>(value[i]) - range.low];
        });
    });
    SEXP values = PROTECT(Rf_allocVector(INTSXP, m));
    int* out = INTEGER(values);
    for (R_xlen_t v = 0; v < entries; ++v)
        if (code_of[v]) out[code_of[v] - 1] = range.low + static_cast<int>(v);
    const char* names[] = {"codes", "values"};
    SEXP result = PROTECT(named_list(2, names));
    SET_VECTOR_ELT(result, 0, codes);
    SET_VECTOR_ELT(result, 1, values);
    UNPROTECT(4);
    return result;
}

// The matrix [1 x_1 ... x_k] of N rows (the column of ones where `intercept` is TRUE) of the
// numeric vectors x_j (double or integer, N values each) as doubles, a column's stretch at a
// time on the call's threads.
QUOR_API SEXP quor_design_columns(SEXP columns, SEXP intercept, SEXP N) {
    if (TYPEOF(columns) != VECSXP) Rf_error("'columns' must be a list of numeric vectors");
    if (TYPEOF(intercept) != LGLSXP || LENGTH(intercept) != 1 || LOGICAL(intercept)[0] == NA_LOGICAL)
        Rf_error("'intercept' must be TRUE or FALSE");
    if (TYPEOF(N) != INTSXP || LENGTH(N) != 1 || INTEGER(N)[0] < 0) Rf_error("'N' must be a count");
    const R_xlen_t n = INTEGER(N)[0];
    const int k = LENGTH(columns), ones = LOGICAL(intercept)[0], p = ones + k;
    for (int j = 0; j < k; ++j) {
        SEXP x = VECTOR_ELT(columns, j);
        if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) || XLENGTH(x) != n)
            Rf_error("column %d must be a numeric vector of %ld values", j + 1, static_cast<long>(n));
    }
    const R_xlen_t stretches = stretch_count(n);
    if (stretches * p > INT_MAX) Rf_error("the design has too many values");
    SEXP X = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), p));
    double* out = REAL(X);
    const double missing = NA_REAL;
    const int missing_integer = NA_INTEGER;
    quor::host::guarded([&] {
        // Each column's values, read here: the threads do not call R.
        struct Column {
            const double* doubles;
            const int* integers;
        };
        std::vector<Column> source(static_cast<size_t>(k));
        for (int j = 0; j < k; ++j) {
            SEXP x = VECTOR_ELT(columns, j);
            source[static_cast<size_t>(j)] = TYPEOF(x) == REALSXP ? Column{REAL(x), nullptr} : Column{nullptr, INTEGER(x)};
        }
        quor::parallel_for<quor::NoScratch>(static_cast<int>(stretches * p), [&](int item, quor::NoScratch&) {
            const int c = static_cast<int>(item / stretches);
            const R_xlen_t first = (item % stretches) * values_per_stretch, last = std::min(n, first + values_per_stretch);
            double* into = out + c * n;
            if (c < ones) {
                std::fill(into + first, into + last, 1.0);
                return;
            }
            const Column& x = source[static_cast<size_t>(c - ones)];
            if (x.doubles) {
                std::copy(x.doubles + first, x.doubles + last, into + first);
                return;
            }
            for (R_xlen_t r = first; r < last; ++r)
                into[r] = x.integers[r] == missing_integer ? missing : static_cast<double>(x.integers[r]);
        });
    });
    UNPROTECT(1);
    return X;
}

// The sum of squares of each column of the double matrix x.
QUOR_API SEXP quor_column_squares(SEXP x) {
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rf_error("'x' must be a double matrix");
    const R_xlen_t n = Rf_nrows(x);
    const int p = Rf_ncols(x);
    const R_xlen_t stretches = stretch_count(n);
    if (stretches * p > INT_MAX) Rf_error("'x' has too many values");
    SEXP squares = PROTECT(Rf_allocVector(REALSXP, p));
    const double* values = REAL(x);
    double* out = REAL(squares);
    // Each column's stretches are summed on the call's threads, then added in order: the same
    // sums for every number of threads.
    quor::host::guarded([&] {
        const int items = static_cast<int>(stretches * p);
        std::vector<double> partial(static_cast<size_t>(items), 0.0);
        quor::parallel_for<quor::NoScratch>(items, [&](int k, quor::NoScratch&) {
            const R_xlen_t c = k / stretches, first = (k % stretches) * values_per_stretch;
            const double* column = values + c * n;
            double sum = 0.0;
            for (R_xlen_t r = first; r < std::min(n, first + values_per_stretch); ++r) sum += column[r] * column[r];
            partial[static_cast<size_t>(k)] = sum;
        });
        for (int c = 0; c < p; ++c) {
            double sum = 0.0;
            for (R_xlen_t k = 0; k < stretches; ++k) sum += partial[static_cast<size_t>(c * stretches + k)];
            out[c] = sum;
        }
    });
    UNPROTECT(1);
    return squares;
}

// Whether every value of the double vector x is finite, a stretch of values at a time on the
// call's threads.
QUOR_API SEXP quor_all_finite(SEXP x) {
    if (TYPEOF(x) != REALSXP) Rf_error("'x' must be a double vector");
    const R_xlen_t n = XLENGTH(x);
    const double* values = REAL(x);
    bool finite = true;
    quor::host::guarded([&] {
        std::vector<char> stretch_finite(static_cast<size_t>(stretch_count(n)), 1);
        for_each_stretch(n, [&](int k, R_xlen_t first, R_xlen_t last) {
            bool all = true;
            for (R_xlen_t i = first; i < last; ++i) all = all && std::isfinite(values[i]);
            stretch_finite[k] = all;
        });
        finite = std::all_of(stretch_finite.begin(), stretch_finite.end(), [](char f) { return f != 0; });
    });
    return Rf_ScalarLogical(finite);
}

// a - b for two double vectors of one length, a stretch at a time on the call's threads: a
// fit's residuals y - fitted on many rows, where the first writes to the result's pages cost
// as much as the subtraction.
QUOR_API SEXP quor_difference(SEXP a, SEXP b) {
    if (TYPEOF(a) != REALSXP || TYPEOF(b) != REALSXP || XLENGTH(a) != XLENGTH(b))
        Rf_error("'a' and 'b' must be double vectors of one length");
    const R_xlen_t n = XLENGTH(a);
    SEXP value = PROTECT(Rf_allocVector(REALSXP, n));
    const double* x = REAL(a);
    const double* y = REAL(b);
    double* out = REAL(value);
    quor::host::guarded([&] {
        for_each_stretch(n, [&](int, R_xlen_t first, R_xlen_t last) {
            for (R_xlen_t i = first; i < last; ++i) out[i] = x[i] - y[i];
        });
    });
    UNPROTECT(1);
    return value;
}
