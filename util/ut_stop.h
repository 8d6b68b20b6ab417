// Stop requests of the node's long-running programs (the servers and the historian): SIGTERM
// and SIGINT are blocked and read from a signalfd that the receive loop watches beside its
// messages. A stop then never interrupts a call half-way, and one that comes while the loop is
// busy wakes the next receive. A program may add one more signal (the historian's SIGHUP,
// which asks it to read its configuration again).
#pragma once

// Blocks SIGTERM and SIGINT in the calling thread (call it before any other thread starts) and
// returns a non-blocking descriptor that turns readable when one of them arrives. Both signals
// are first set back to their default action: a launcher's background job starts with SIGINT
// ignored, and an ignored signal never reaches the descriptor. -1 with errno on failure, the
// signals then left as they were.
int UT_StopSignalFd();
// The same with `extra` in the set as well (0: none).
int UT_StopSignalFdWith(int extra);

// Reads every signal waiting on `fd`; returns the last one, or 0 when none waited.
int UT_ReadStopSignal(int fd);
// Reads every signal waiting on `fd`; returns the last one other than `extra`, or 0. *extra_seen
// becomes true when `extra` was among them (it is left alone otherwise).
int UT_ReadSignals(int fd, int extra, bool *extra_seen);
