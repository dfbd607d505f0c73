// The front end's hold on interrupts around messages to a cluster's workers.
#include "host/interrupts.h"
#include "routines/routines.h"

QUOR_API SEXP quor_hold_interrupts(SEXP hold) {
    quor::hold_interrupts(Rf_asLogical(hold) == TRUE);
    return R_NilValue;
}
