// Registered routines of the positive-definite parametrizations.
#include "host/boundary.h"
#include "routines/routines.h"
#include "pdmat/pdmat.h"

// Hands R's pointers unchanged to one of four core parametrizations, which differ only in how
// theta encodes the matrix; results return through these same buffers, so natural_pd also
// overwrites the caller's theta.
QUOR_API void matrixLog_pd(double* L, int* q, double* theta) {
    quor::host::guarded([&] { quor::matrixLog_pd(L, q, theta); });
}

QUOR_API void logChol_pd(double* L, int* q, double* theta) {
    quor::host::guarded([&] { quor::logChol_pd(L, q, theta); });
}

QUOR_API void natural_pd(double* L, int* q, double* theta) {
    quor::host::guarded([&] { quor::natural_pd(L, q, theta); });
}

QUOR_API void compSymm_pd(double* L, int* q, double* theta) {
    quor::host::guarded([&] { quor::compSymm_pd(L, q, theta); });
}
