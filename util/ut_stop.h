// Stop requests of the node's long-running programs (the servers and the historian): SIGTERM
// and SIGINT are blocked and read from a signalfd that the receive loop watches beside its
// messages. A stop then never interrupts a call half-way, and one that comes while the loop is
// busy wakes the next receive.
#pragma once

// Blocks SIGTERM and SIGINT in the calling thread (call it before any other thread starts) and
// returns a non-blocking descriptor that turns readable when one of them arrives. Both signals
// are first set back to their default action: a launcher's background job starts with SIGINT
// ignored, and an ignored signal never reaches the descriptor. -1 with errno on failure, the
// signals then left as they were.
int UT_StopSignalFd();

// Reads every signal waiting on `fd`; returns the last one, or 0 when none waited.
int UT_ReadStopSignal(int fd);
