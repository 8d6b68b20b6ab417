// Exact and processed reads: the cursor requests of the request protocol (stored_open,
// processed_open, plot_open, cursor_read, cursor_destroy) and value_at, whose words and row
// layouts are in historian/protocol.h. A cursor holds a snapshot of one point's stored series
// (historian/stored.h) or the rows computed from one, under an id, until the client destroys
// it, or its process ends; its rows are read in pages of up to hs::kCursorReplyBytes. The rows of
// all cursors together stay within the query memory limit (settings.query_memory). Messages go
// to standard output.
#pragma once

#include "historian/request.h"

// The handlers, for the request table (historian/request.cc): `request` is the whole request
// text, `args` the text after the word.
request_reply reads_stored_open(history_set *set, const char *request, const char *args);
request_reply reads_processed_open(history_set *set, const char *request, const char *args);
request_reply reads_plot_open(history_set *set, const char *request, const char *args);
request_reply reads_cursor_read(history_set *set, const char *request, const char *args);
request_reply reads_cursor_destroy(history_set *set, const char *request, const char *args);
request_reply reads_value_at(history_set *set, const char *request, const char *args);

// Releases every cursor of set (history_set_release calls it).
void reads_release(history_set *set);

// The present time of the reads, in seconds since the epoch: the system's clock, unless a test
// sets a clock of its own (null restores the system's).
double reads_now();
void reads_set_clock(double (*clock)());
