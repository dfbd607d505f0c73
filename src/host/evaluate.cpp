// The one call back into R: evaluating the user's model at trial parameters.
#include <algorithm>

#include "host/boundary.h"

namespace quor {
namespace {

struct ModelCall {
    const double* param;
    int n;
    SEXP model;
};

// Builds model(param) and evaluates it in the global environment. Returns the value, left
// protected (inside the unwind protection, where a protection failure can jump safely); the
// caller releases it.
SEXP call_model(void* data) {
    const auto* call = static_cast<ModelCall*>(data);
    SEXP argument = Rf_protect(Rf_allocVector(REALSXP, call->n));
    std::copy(call->param, call->param + call->n, REAL(argument));
    SEXP expression = Rf_protect(Rf_lang2(call->model, argument));
    SEXP value = Rf_eval(expression, R_GlobalEnv);
    Rf_unprotect(2);
    return Rf_protect(value);
}

}  // namespace

long evaluate_model(const double* param, int n, SEXP model, double* buffer, long length) {
    if (!Rf_isFunction(model)) raise_error("the model must be an R function");
    ModelCall call{param, n, model};
    SEXP value = host::call_r(call_model, &call);
    const bool numeric = TYPEOF(value) == REALSXP;
    const long result_length = numeric ? static_cast<long>(Rf_xlength(value)) : 0;
    const bool fits = length < 0 || result_length == length;
    if (numeric && buffer && fits) std::copy(REAL(value), REAL(value) + result_length, buffer);
    Rf_unprotect(1);
    if (!numeric) raise_error("the model function must return a double vector");
    if (buffer && !fits)
        raise_error("the model function returned %ld values where %ld were expected", result_length, length);
    return result_length;
}

}  // namespace quor

QUOR_API int evaluate(double* param, int nParam, SEXP model, double** value) {
    if (*value == nullptr) return static_cast<int>(quor::evaluate_model(param, nParam, model, nullptr, 0));
    // This interface does not know the buffer's size: its caller vouches for room for the
    // whole result. The library's own fits use evaluate_model with the size.
    quor::evaluate_model(param, nParam, model, *value, -1);
    return -1;
}
