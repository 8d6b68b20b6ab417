// Request handling of the historian: what it does with each item its receive loop hands it. A
// point-change message becomes samples of the matching histories, a synchronous request is
// carried out and answered, a foreign message is refused. Nothing here sends or receives: each
// call takes a message's type, data and length and gives back the reply to send.
#pragma once

#include <cstdint>

#include "historian/protocol.h"
#include "historian/quorlog.h"

struct PT_Point;

// Every reply of the query buffer requests is built in a buffer of this many bytes, so a
// buffer_id_read takes at most 125 samples at a time (historian/protocol.h).
constexpr int32_t kReplyBufferSize = hs::kReplyBufferSize;

// The reply to one synchronous request.
struct request_reply {
  const char *data;  // the handling's own storage: valid until the next request
  int32_t length;    // bytes to send; text replies include their terminator
  int32_t status;    // status of the reply header: 0, or 1 for "Unsupported"
  bool end_process;  // after sending the reply, the process ends with exit status -1
};

// Stores the sample of `point` in h when the record names h's point and carries a real or an
// integer value: t = seconds + nanoseconds / 1e9, dropped when t is not above 0, and taken
// through capture (quorlog.h), which refuses late and future samples. Returns 0 for
// such a record, whether or not a sample was stored; -1 (nothing stored) otherwise.
int32_t process_history(history *h, const PT_Point *point);

// process_history for the current value that a subscription brings: the same, except that a
// value identical in time and value to the point's newest sample, held or stored, is not
// stored again (an unchanged point subscribed again after a restart or a reload).
int32_t process_subscribed_value(history *h, const PT_Point *point);

// Handles a queue message of the given type: a point report (type 8) carries point records,
// text or binary, one after another up to a zero byte or the end of its `length` bytes; each
// is stored by the history of its point, when that point is recorded. Records that do not
// decode are skipped. Other types and empty data store nothing. No reply is due.
void process_point_change(history_set *set, int32_t type, const char *data, int32_t length);

// Carries out the synchronous request whose text is the `length` bytes of `data` (cut at the
// first zero byte) and returns its reply. Diagnostics go to standard output.
request_reply process_request(history_set *set, const char *data, int32_t length);

// The word of the request that process_request would carry out for the same text: the first
// request word that the text begins with, whatever follows it, or null when it is unsupported.
// A check of who may make which request asks this, so that it refuses exactly what would run.
const char *request_word(const char *data, int32_t length);

// The reply to a message without the system header: the 12 bytes of "Unsupported", to be sent
// raw (no header, so status is 0 and unused).
request_reply process_foreign();
