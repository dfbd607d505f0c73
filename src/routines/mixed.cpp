// Registered routines of the linear mixed-effects engine.
#include "host/boundary.h"
#include "routines/routines.h"
#include "mixed/mixed.h"

// Exposes the mixed-model engine through plain functions that take pointers and return nothing, so
// results travel back through the caller's arrays. Each one forwards its arguments unchanged, in
// order, to the quor function of the same name, inside the error boundary that quor::host::guarded
// provides.
QUOR_API void mixed_loglik(double* ZXy, int* pdims, double* pars, int* settings, double* logLik,
                           double* lRSS) {
    // Capturing the pointer parameters by reference is sound because guarded runs the body before
    // it returns.
    quor::host::guarded([&] { quor::mixed_loglik(ZXy, pdims, pars, settings, logLik, lRSS); });
}

QUOR_API void mixed_decomp(double* ZXy, int* pdims) {
    // There is no separate output argument: the caller's view of the outcome is limited to ZXy and
    // pdims.
    quor::host::guarded([&] { quor::mixed_decomp(ZXy, pdims); });
}

QUOR_API void mixed_estimate(double* ZXy, int* pdims, double* DmHalf, int* RML, double* logLik,
                             double* stored, int* invert) {
    quor::host::guarded([&] { quor::mixed_estimate(ZXy, pdims, DmHalf, RML, logLik, stored, invert); });
}

QUOR_API void mixed_EM(double* ZXy, int* pdims, double* DmHalf, int* nIter, int* pdClass, int* RML,
                       double* logLik, double* Ra, double* lRSS) {
    quor::host::guarded([&] { quor::mixed_EM(ZXy, pdims, DmHalf, nIter, pdClass, RML, logLik, Ra, lRSS); });
}

QUOR_API void mixed_combined(double* ZXy, int* pdims, double* DmHalf, int* nIter, int* pdClass,
                             int* RML, double* logLik, double* R0, double* lRSS, int* info) {
    // Takes the arguments of mixed_EM in the same order, with info added at the end.
    quor::host::guarded(
        [&] { quor::mixed_combined(ZXy, pdims, DmHalf, nIter, pdClass, RML, logLik, R0, lRSS, info); });
}

QUOR_API void inner_perc_table(double* X, int* grps, int* p, int* Q, int* n, double* pTable) {
    quor::host::guarded([&] { quor::inner_perc_table(X, grps, p, Q, n, pTable); });
}
