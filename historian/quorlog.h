// The history set and live capture of the historian: one history per configured point, two
// alternating sample buffers per history, and the appends of full buffers to the point's
// current data file. Used by request handling, the queries and start-up.
#pragma once

#include <cstdint>

#include "filestore/filedb.h"

struct query_buf;

// Samples of one history held in memory: room for the history's buf_size samples.
struct sample_buf {
  int32_t n_samples;
  sample *samples;
};

struct history {
  char *point_name;
  sample_buf *old_buf;  // 0 or buf_size samples, older than new_buf, not yet in the data file
  sample_buf *new_buf;  // fewer than buf_size samples; receives each new sample
  int32_t buf_size;
  struct file_list *file_list;
};

struct history_set {
  history *hist_list;  // addressed by index: add_history may move the records
  int32_t hist_count;
  char *hist_dir;
  int32_t buf_size;
  query_buf *qbuf_list;  // newest first
  int32_t last_buf_id;
};

// The process's history set.
extern history_set histories;

// Base directory of the store: $QUORLOG_HISTORIES when set and not empty, else "/histories".
const char *history_base_dir();

// Prepares an empty set over dir with buffers of buf_size samples and creates dir (mode 0755;
// an existing directory is fine). A failed allocation ends the process.
void history_set_init(history_set *set, const char *dir, int32_t buf_size);
// Releases every history, query_buf and text of the set; the set is empty afterwards.
void history_set_release(history_set *set);

// Adds a history for name and creates its directory. 0; a failed allocation ends the process.
int32_t add_history(history_set *set, const char *name);
// Creates the two buffers of h (a buf_size of 0 or less becomes 10). 0; exits when out of memory.
int32_t init_memdb(history *h);
// Stores one sample; when new_buf fills, appends old_buf to the current data file. 0.
int32_t add(history *h, sample s);
// Writes both buffers to the current data file (starting one when there is none). 0, or -1 when
// not everything was written; the samples not written stay in memory.
int32_t flush(history *h);
// Flushes every history of set; one that fails does not stop the others. 0 when all of them
// reached the files, else nonzero.
int32_t flush_all(history_set *set);
// Starts today's data file and moves memory into it. -1 when the file list already has a file
// of today's name (it becomes the current file, if it was not, and goes on; memory is not
// written), -1 when the flush into the new file fails, else 0.
int32_t start_new_file(history *h);
// Rebuilds the file list of h from its directory. 0.
int32_t enum_history(history *h);
