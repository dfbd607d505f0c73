/*
 * Masks SIGINT for the calling thread and can consume a pending one before unblocking would
 * deliver it.
 */
#include "host/interrupts.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace quor {

void hold_interrupts(bool hold) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &interrupt, nullptr);
}

void drop_held_interrupt() {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGINT) != 1) return;
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    const timespec now{0, 0};
    // Takes the signal without running its handler; the zero timeout keeps this from waiting if
    // the signal is already gone.
    sigtimedwait(&interrupt, nullptr, &now);
}

}  // namespace quor
