// The .Call entry points of a mixed model whose rows a residual model transforms: the handle
// views the model's rows (which it keeps alive) and, at each of the residual model's
// parameters, holds their scaled, whitened and decomposed form in buffers of its own, which
// the model handle's evaluations read.
#include <memory>

#include "host/boundary.h"
#include "mixed/transformed.h"
#include "routines/correlation_arguments.h"
#include "routines/model_handle.h"
#include "routines/routines.h"

namespace {

using quor::routines::transformed_model_tag;

void release_transformed(SEXP handle) {
    delete static_cast<quor::TransformedModel*>(R_ExternalPtrAddr(handle));
    R_ClearExternalPtr(handle);
}

quor::TransformedModel& transformed_of(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != Rf_install(transformed_model_tag) ||
        !R_ExternalPtrAddr(handle))
        Rf_error("'model' is not a transformed model handle (a saved handle does not survive its session)");
    return *static_cast<quor::TransformedModel*>(R_ExternalPtrAddr(handle));
}

// The 0-based slot of the 1-based `slot`, checked.
int slot_of(const quor::TransformedModel& model, SEXP slot) {
    if (TYPEOF(slot) != INTSXP || LENGTH(slot) != 1 || INTEGER(slot)[0] < 1 ||
        INTEGER(slot)[0] > static_cast<int>(model.slots.size()))
        Rf_error("'slot' must be a slot of the handle, from 1 to %d", static_cast<int>(model.slots.size()));
    return INTEGER(slot)[0] - 1;
}

}  // namespace

// rows: the model matrix (N x ZXcols, the model's order); dims: its layout's dims vector, not
// decomposed; slots: how many transformations the handle keeps. It holds none until
// quor_transform_rows.
QUOR_API SEXP quor_transformed_model(SEXP rows, SEXP dims, SEXP reml, SEXP keep_factors, SEXP slots) {
    if (TYPEOF(rows) != REALSXP) Rf_error("'rows' must be a double vector");
    if (TYPEOF(dims) != INTSXP || LENGTH(dims) < 5) Rf_error("'dims' must be an integer vector");
    if (TYPEOF(reml) != LGLSXP || LENGTH(reml) != 1 || LOGICAL(reml)[0] == NA_LOGICAL)
        Rf_error("'reml' must be TRUE or FALSE");
    if (TYPEOF(keep_factors) != LGLSXP || LENGTH(keep_factors) != 1 || LOGICAL(keep_factors)[0] == NA_LOGICAL)
        Rf_error("'keep_factors' must be TRUE or FALSE");
    if (TYPEOF(slots) != INTSXP || LENGTH(slots) != 1 || INTEGER(slots)[0] < 1 || INTEGER(slots)[0] > 64)
        Rf_error("'slots' must be a whole number from 1 to 64");
    // The handle keeps the rows alive; R code that changes them works on a copy.
    MARK_NOT_MUTABLE(rows);
    SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, Rf_install(transformed_model_tag), rows));
    R_RegisterCFinalizerEx(handle, release_transformed, TRUE);
    const double* values = REAL(rows);
    const R_xlen_t n = XLENGTH(rows);
    const int ndims = LENGTH(dims), flag = LOGICAL(reml)[0];
    const bool keep = LOGICAL(keep_factors)[0] != 0;
    quor::host::guarded([&] {
        auto model = std::make_unique<quor::TransformedModel>();
        quor::build_transformed_model(*model, INTEGER(dims), ndims, values, static_cast<size_t>(n), flag, keep,
                                      INTEGER(slots)[0]);
        R_SetExternalPtrAddr(handle, model.release());
    });
    UNPROTECT(1);
    return handle;
}

// Transforms the handle's rows into its slot `slot` (from 1), which the evaluations then read:
// each row times its multiplier (`multipliers`: one per row, or NULL), then whitened by the
// correlation structure `kind` (NULL: none; the other four as for quor_correlation_whiten),
// and decomposed. Returns list(logdet, the whitening's log-determinant term; squares, the
// decomposed random-effects columns' sums of squares).
QUOR_API SEXP quor_transform_rows(SEXP handle, SEXP slot, SEXP multipliers, SEXP kind, SEXP groups, SEXP theta,
                                  SEXP integers, SEXP reals) {
    quor::TransformedModel& model = transformed_of(handle);
    const int at = slot_of(model, slot);
    const int N = model.layout[0];
    if (!Rf_isNull(multipliers) && (TYPEOF(multipliers) != REALSXP || XLENGTH(multipliers) != N))
        Rf_error("'multipliers' must be NULL or a double vector of the model's %d rows", N);
    const bool correlated = !Rf_isNull(kind);
    quor::routines::Structure structure{};
    if (correlated) structure = quor::routines::structure_of(kind, groups, theta, integers, reals, N);
    // The levels' own columns (the dims vector's fourth per-level section), checked when the
    // handle was made.
    const int levels = model.layout[3],* own_columns = model.layout.data() + 5 + 3 * (levels + 2);
    int random_columns = 0;
    for (int i = 0; i < levels; ++i) random_columns += own_columns[i];
    const char* const names[] = {"logdet", "squares"};
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, 2));
    for (int k = 0; k < 2; ++k) SET_STRING_ELT(labels, k, Rf_mkChar(names[k]));
    Rf_setAttrib(result, R_NamesSymbol, labels);
    SEXP logdet = Rf_allocVector(REALSXP, 1);
    SET_VECTOR_ELT(result, 0, logdet);
    SEXP squares = Rf_allocVector(REALSXP, random_columns);
    SET_VECTOR_ELT(result, 1, squares);
    const double* scale = Rf_isNull(multipliers) ? nullptr : REAL(multipliers);
    quor::host::guarded([&] {
        quor::Whitening whiten;
        if (correlated)
            whiten = [&structure](double* X, int rows, int ncol) {
                return structure.kind->whiten(structure.input, X, rows, ncol);
            };
        REAL(logdet)[0] = quor::transform_rows(model, at, scale, whiten, REAL(squares));
    });
    UNPROTECT(2);
    return result;
}

// Makes the handle's slot `slot` (from 1), which holds a transformation, the one the
// evaluations read.
QUOR_API SEXP quor_activate_slot(SEXP handle, SEXP slot) {
    quor::TransformedModel& model = transformed_of(handle);
    const int at = slot_of(model, slot);
    quor::host::guarded([&] { quor::activate_slot(model, at); });
    return R_NilValue;
}
