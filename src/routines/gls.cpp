// Registered routines of generalized least squares.
#include "gls/gls.h"
#include "host/boundary.h"
#include "routines/routines.h"

QUOR_API void gls_loglik(double* xy, int* dims, double* loglik, double* lRSS) {
    quor::host::guarded([&] { quor::gls_loglik(xy, dims, loglik, lRSS); });
}

QUOR_API void gls_estimate(double* xy, int* dims, double* beta, double* sigma, double* loglik,
                           double* varBeta, int* rank, int* pivot) {
    quor::host::guarded([&] { quor::gls_estimate(xy, dims, beta, sigma, loglik, varBeta, rank, pivot); });
}
