// Helpers for tests that use the embedded R session.
#pragma once

#include "host/r_api.h"

#include <R_ext/Parse.h>

namespace quor_test {

// Parses and evaluates one R expression given as text; returns its value unprotected.
inline SEXP evaluate_text(void* text) {
    ParseStatus status;
    SEXP code = Rf_protect(Rf_mkString(static_cast<const char*>(text)));
    SEXP expression = Rf_protect(R_ParseVector(code, -1, &status, R_NilValue));
    SEXP value = Rf_eval(VECTOR_ELT(expression, 0), R_GlobalEnv);
    Rf_unprotect(2);
    return value;
}

// Runs R code at top level; false when it raised an error.
inline bool run_r(const char* code) {
    return R_ToplevelExec([](void* text) { evaluate_text(text); }, const_cast<char*>(code));
}

}  // namespace quor_test
