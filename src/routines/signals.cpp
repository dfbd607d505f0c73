// The front end's hold on interrupts around the messages between a cluster's master and workers.
#include "host/interrupts.h"
#include "routines/routines.h"

QUOR_API SEXP quor_hold_interrupts(SEXP hold) {
    quor::hold_interrupts(Rf_asLogical(hold) == TRUE);
    return R_NilValue;
}

QUOR_API SEXP quor_drop_held_interrupt() {
    quor::drop_held_interrupt();
    return R_NilValue;
}

QUOR_API SEXP quor_take_interrupt() {
    R_CheckUserInterrupt();
    return R_NilValue;
}
