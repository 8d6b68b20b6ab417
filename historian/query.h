// Query buffers: the gap-filled result of one interpolation, held under a numeric id until the
// client destroys it, and read in pages. The list is headed by the history set, newest first,
// and shared by all points. Messages go to standard output.
#pragma once

#include <cstdint>

#include "historian/protocol.h"
#include "historian/quorlog.h"

struct query_buf {
  sample *samples;  // owned
  int32_t n_samples;
  double t_from;
  double t_to;
  int32_t id;        // unique among live buffers, never 0
  query_buf *newer;  // toward the head of the list
  query_buf *older;
  int32_t owner;  // process id of the client that made it (0: none known)
};

// Gaps between samples wider than this many seconds get a hold sample (filestore/filedb.h).
constexpr double kGapThreshold = hs::kGapThreshold;

// The newest buffer with id, or null.
query_buf *query_buf_find_id(history_set *set, int32_t id);
// Makes qb the head of the list. 0.
int32_t query_buf_add_first(history_set *set, query_buf *qb);
// Unlinks and releases the buffer with id and its samples. 0, or -1 when there is none.
int32_t query_buf_remove_id(history_set *set, int32_t id);
// Releases every buffer whose owner is a process that is gone. The number released.
int32_t query_buf_sweep(history_set *set);
// Releases every buffer of owner. The number released.
int32_t query_buf_remove_owner(history_set *set, int32_t owner);

// Number of hold samples that filling qb up to end would insert into *count. 0.
int32_t buffer_count_gaps(const query_buf *qb, double end, double threshold, int32_t *count);
// Writes qb's samples with their hold samples (filestore/filedb.h), up to end, into out (room for
// n_samples + the count of buffer_count_gaps); the number written goes to *count. out may be
// qb->samples itself when that has the room. 0.
int32_t buffer_fill_gaps(const query_buf *qb, double end, double threshold, sample *out,
                         int32_t *count);

// Queries the history named name over [t0, t1], fills the gaps and keeps the result as a new
// buffer of set->requester whose id goes to *id. A buffer that would take the buffers past
// set->settings.query_memory bytes together (after those of processes that are gone were
// released) is refused with a message. 0; -1 when no history has the name or memory runs out
// (nothing is kept then), or when t0 or t1 is not a finite number. Never ends the process.
int32_t interpolate(int32_t *id, double t0, double t1, const char *name, history_set *set);
// The buffer's n_samples into *length. 0, or -1 when no buffer has the id.
int32_t buffer_id_lenght(int32_t id, int32_t *length, history_set *set);
// Copies samples first .. first + count - 1 (16 bytes each) to dest, whose capacity in bytes is
// *size on entry; *size becomes the bytes copied. 0, or -1 (nothing copied) on a bad id or range
// or a too small destination.
int32_t buffer_id_read(int32_t id, int32_t first, int32_t count, history_set *set, void *dest,
                       int32_t *size);
// Releases the buffer with id. 0, or -1 when no buffer has the id.
int32_t buffer_id_destroy(int32_t id, history_set *set);
