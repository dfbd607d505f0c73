// The routine table that R registers when it loads the library.
#include "host/r_api.h"
#include "host/routines.h"

// R calls every routine through its own prototype; the table stores them type-erased.
#define ROUTINE(name, args) \
    {#name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&name)), args, nullptr}

// Rows in the package's fixed order; R checks each call's argument count against them.
extern "C" {
QUOR_VISIBLE R_CMethodDef CEntries[] = {
    ROUTINE(gls_loglik, 4),
    ROUTINE(gls_estimate, 8),
    ROUTINE(mixed_loglik, 6),
    ROUTINE(mixed_decomp, 2),
    ROUTINE(matrixLog_pd, 3),
    ROUTINE(logChol_pd, 3),
    ROUTINE(natural_pd, 3),
    ROUTINE(compSymm_pd, 3),
    {nullptr, nullptr, 0, nullptr},
};
}
