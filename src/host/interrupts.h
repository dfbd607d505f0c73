// Holding R's interrupts at the level of the process's signals: while held, SIGINT stays pending
// with the system and reaches R's handler when released. R's own suspension holds an interrupt
// back from R code, but a read or write on a socket that the signal breaks off still ends
// there, half done; a held signal does not break it off.
#pragma once

namespace quor {

// Blocks (hold) or unblocks SIGINT on the calling thread, which must be R's.
void hold_interrupts(bool hold);

// Drops a SIGINT held pending on the calling thread, if there is one.
void drop_held_interrupt();

}  // namespace quor
