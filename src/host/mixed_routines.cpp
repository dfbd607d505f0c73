// Registered routines of the linear mixed-effects engine.
#include "host/boundary.h"
#include "host/routines.h"
#include "mixed/mixed.h"

// Forwards R's calls to the engine inside guarded, so a C++ exception becomes an R error only
// after the engine's frames are gone.
QUOR_API void mixed_loglik(double* ZXy, int* pdims, double* pars, int* settings, double* logLik,
                           double* lRSS) {
    quor::host::guarded([&] { quor::mixed_loglik(ZXy, pdims, pars, settings, logLik, lRSS); });
}

QUOR_API void mixed_decomp(double* ZXy, int* pdims) {
    // Without the quor:: qualifier the name would resolve to this wrapper and recurse.
    quor::host::guarded([&] { quor::mixed_decomp(ZXy, pdims); });
}
