// The routines registered with R's .C interface. Each one is a thin wrapper: it runs the core
// operation of the same name under quor::host::guarded and has no logic of its own.
#pragma once

#include "host/host.h"
#include "host/r_api.h"

QUOR_API void gls_loglik(double* xy, int* dims, double* loglik, double* lRSS);
QUOR_API void gls_estimate(double* xy, int* dims, double* beta, double* sigma, double* loglik,
                           double* varBeta, int* rank, int* pivot);
QUOR_API void mixed_loglik(double* ZXy, int* pdims, double* pars, int* settings, double* logLik,
                           double* lRSS);
QUOR_API void mixed_decomp(double* ZXy, int* pdims);

QUOR_API void matrixLog_pd(double* L, int* q, double* theta);
QUOR_API void logChol_pd(double* L, int* q, double* theta);
QUOR_API void natural_pd(double* L, int* q, double* theta);
QUOR_API void compSymm_pd(double* L, int* q, double* theta);

// The .C routine table: one row per routine above, then R's all-null end marker.
extern "C" QUOR_VISIBLE R_CMethodDef CEntries[];
