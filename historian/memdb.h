// Time-range reads over a history: its two in-memory buffers alone, or the data files followed
// by memory. Used by the query buffers (interpolate). No call here ends the process: a result
// that cannot grow, in memory or in the file store's range read, gives -1 and an empty result.
#pragma once

#include <cstdint>

#include "historian/quorlog.h"

// The oldest sample held in memory: 0, or -1 with an all-zero sample when memory is empty.
int32_t memdb_first_pt(const history *h, sample *first);

// Samples of [t0, t1] from memory, read like the blocks of a data file. *result (caller frees
// with ME_Free, null when *count is 0) and *count are always set. Returns the past-end flag (1
// when the result holds a sample later than t1), or -1 when out of memory (empty result).
int32_t query_memdb(const history *h, double t0, double t1, sample **result, int32_t *count);

// Samples of [t0, t1] in time order: from memory alone when t0 is at or after the oldest sample
// in memory, else from the data files followed by memory. *result (caller frees with ME_Free,
// null when *count is 0) and *count are always set. 0, or -1 when a result could not grow
// (empty result; the range read prints its "can't realloc (N) in query_files" line).
int32_t query(const history *h, double t0, double t1, sample **result, int32_t *count);

// query's samples with their hold samples (filestore/filedb.h), the one at t1 included: what
// buffer_fill_gaps makes of query's result with end t1, filled while the blocks are read. Same
// ownership and results as query.
int32_t query_filled(const history *h, double t0, double t1, double threshold, sample **result,
                     int32_t *count);
