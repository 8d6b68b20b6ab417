// The history set and live capture of the historian: one history per configured point, two
// alternating sample buffers per history, and the appends of full buffers to the point's
// current data file. Used by request handling, the queries and start-up.
#pragma once

#include <cstdint>
#include <ctime>

#include "filestore/filedb.h"

struct query_buf;
struct point_meta;
struct hist_index;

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
  double gap_threshold;  // gaps wider than this many seconds get hold samples
  bool recording;        // false once a reload removed the point: its files stay readable
  point_meta *meta;      // owned; null for a point added without its configuration
  // Capture's guards (capture below).
  double disk_latest;        // the latest t in the point's data files, 0 when none
  double future_tolerance;   // seconds a sample may lie ahead of the clock
  int64_t recorded;          // samples capture took in
  int64_t refused_late;      // samples refused: before data already written
  int64_t refused_future;    // samples refused: further ahead than the tolerance
  int64_t refused_unlogged;  // refused since the last message
  double refusal_logged;     // when the last message was printed, 0 for never
};

// Settings of the history set. history_settings_from_env fills them from the environment; a
// configuration file may set the same fields before the histories are added.
struct history_settings {
  // QUORLOG_FUTURE_TOLERANCE: seconds a sample's time may lie ahead of the clock.
  double future_tolerance = 300;
  // QUORLOG_QUERY_MEMORY: bytes that all query buffers may hold together.
  int64_t query_memory = int64_t{1} << 30;
  // QUORLOG_DAY_ROLLOVER: whether the historian starts the next day's files itself, shortly
  // after local midnight ("0" turns it off for sites that ask for start_new_file themselves).
  bool day_rollover = true;
};

// Room for the historian's queue name, terminator included.
constexpr int32_t kQueueNameSize = 64;

struct history_set {
  history *hist_list;  // addressed by index: add_history may move the records
  int32_t hist_count;
  char *hist_dir;
  int32_t buf_size;
  query_buf *qbuf_list;  // newest first
  int32_t last_buf_id;
  hist_index *index;  // point name -> position in hist_list (historian/hist_points.h)
  history_settings settings;
  int32_t requester;   // verified process id of the request being handled, 0 for none
  int64_t qbuf_bytes;  // bytes the query buffers' samples hold together
  int32_t day;         // local date (YYYYMMDD) of the current files, 0 before the first
  // The historian's own queue, under which point servers count the reports they dropped for
  // it (historian/point_drops.h); empty while it has none.
  char queue_name[kQueueNameSize];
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

// Adds a history for name, recorded from now on with the default gap threshold, and creates its
// directory. 0; a failed allocation ends the process.
int32_t add_history(history_set *set, const char *name);
// Creates the two buffers of h (a buf_size of 0 or less becomes 10). 0; exits when out of memory.
int32_t init_memdb(history *h);
// Stores one sample, in time order among those in memory (after those of equal time); when
// new_buf fills, appends old_buf to the current data file. 0. The caller makes sure the sample
// is not older than what the files hold (capture does).
int32_t add(history *h, sample s);

// What capture did with a sample.
enum capture_result : int32_t {
  kCaptureStored = 0,
  kCaptureLate = 1,    // before the data already written: it could never be placed in time
  kCaptureFuture = 2,  // more than h->future_tolerance seconds after `now`
};
// Stores a live sample with add unless it is refused. Refused samples are counted in h and
// reported on standard output, once per point and minute with the number refused.
capture_result capture(history *h, sample s, double now);

// Whether s is, in time and value, the point's newest sample: the last in memory or, with
// memory empty, the last of its files.
bool is_newest_sample(const history *h, sample s);

// Reads the settings from the environment (see history_settings); a variable that is not set
// or does not read as a number keeps the default, the latter with a message.
void history_settings_from_env(history_settings *settings);

// A number of bytes given as a setting, in whole bytes: one beyond what 64 bits hold (no limit
// in practice) becomes the most they hold, not a number cast out of range.
int64_t setting_bytes(double v);

// Starts the files of a new local day for every history once `now` lies on a later local date
// than set->day (the first call only notes the date). 1 when it started them, else 0.
int32_t start_new_day(history_set *set, time_t now);
// The historian's periodic work: query buffers of processes that are gone are released, and,
// with day_rollover, the new day's files started.
void historian_tick(history_set *set, time_t now);
// The historian's status as text lines "name value" into out (size bytes, terminated; cut at a
// whole line when it does not fit). The bytes written.
int32_t history_status(const history_set *set, char *out, int32_t size);
// Writes both buffers to the current data file (starting one when there is none). 0, or -1 when
// not everything was written; the samples not written stay in memory.
int32_t flush(history *h);
// Flushes every history of set; one that fails does not stop the others. 0 when all of them
// reached the files, else nonzero.
int32_t flush_all(history_set *set);
// Starts today's data file and moves memory into it. -1 when the file list already has a file
// of today's name (it becomes the current file, if it was not, and goes on; memory is not
// written), -1 when the flush into the new file fails, else 0. A file of the name on disk that
// the list does not hold (enum_files refused it) is never written: the entry is marked refused
// and the point's samples stay in memory while they fit.
int32_t start_new_file(history *h);
// start_new_file for the local date of `when`.
int32_t start_new_file_at(history *h, time_t when);
// Rebuilds the file list of h from its directory and sets disk_latest: from every sample of
// today's file (new samples go after its last), from older files only samples not further
// ahead of the clock than the tolerance. 0.
int32_t enum_history(history *h);
