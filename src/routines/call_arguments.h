// What the .Call entry points of the GLS paths share: the checks of a group description and
// the named pair of results.
#pragma once

#include "host/r_api.h"

namespace quor::routines {

// The routines' group description `groups` ({N, M, two codes, the M sizes, the M first rows})
// of the N rows of a matrix, checked; its values.
inline const int* group_description(SEXP groups, int N) {
    if (TYPEOF(groups) != INTSXP || LENGTH(groups) < 4) Rf_error("'groups' must be a group description");
    const int* g = INTEGER(groups);
    if (g[1] < 0 || LENGTH(groups) != 4 + 2 * static_cast<R_xlen_t>(g[1]))
        Rf_error("'groups' must hold 4 + 2 M values for its M groups");
    if (g[0] != N) Rf_error("'groups' describes %d rows, 'X' has %d", g[0], N);
    return g;
}

// The groups of a group description of N values (group_description()), each checked to lie
// within them (`what` names the values in the message).
struct GroupRuns {
    int count;
    const int* sizes;
    const int* starts;
};

inline GroupRuns contiguous_groups(SEXP groups, int N, const char* what) {
    const int* g = group_description(groups, N);
    const GroupRuns runs{g[1], g + 4, g + 4 + g[1]};
    for (int i = 0; i < runs.count; ++i)
        if (runs.sizes[i] < 0 || runs.starts[i] < 0 || runs.starts[i] > N - runs.sizes[i])
            Rf_error("group %d lies outside the %d %s", i + 1, N, what);
    return runs;
}

// list(<first> = first, logdet = 0), protected once by the caller; *logdet points at the
// log-determinant's value.
inline SEXP with_logdet(const char* name, SEXP first, double** logdet) {
    SEXP first_kept = PROTECT(first);
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar(name));
    SET_STRING_ELT(names, 1, Rf_mkChar("logdet"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    SET_VECTOR_ELT(result, 0, first_kept);
    SEXP value = Rf_allocVector(REALSXP, 1);
    SET_VECTOR_ELT(result, 1, value);
    REAL(value)[0] = 0.0;
    *logdet = REAL(value);
    UNPROTECT(3);
    return result;
}

}  // namespace quor::routines
