#include "host/interrupts.h"

#include <pthread.h>
#include <signal.h>

namespace quor {

void hold_interrupts(bool hold) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &interrupt, nullptr);
}

}  // namespace quor
