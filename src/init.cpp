// The library's load-time entry point: R calls it once, when it loads the shared library.
#include "host/r_api.h"
#include "routines/routines.h"

// Registers the .C and .Call routine tables and closes the library to every other lookup: R finds no
// unregistered symbol, and the package's R code names routines by their symbol objects only.
QUOR_API void R_init_quor(DllInfo* dll) {
    R_registerRoutines(dll, CEntries, CallEntries, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}
