// Module-level state shared by the log-likelihood entry and its finite-difference callbacks.
#include "mixed/mixed.h"

extern "C" {
QUOR_VISIBLE int64_t zxdim = 0;
}
