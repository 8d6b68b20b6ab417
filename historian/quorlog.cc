// History set and live capture.
//
// Invariants between operations:
//  1. new_buf holds fewer than buf_size samples; old_buf holds 0 or buf_size samples.
//  2. Every accepted sample is in exactly one place: the data files hold the oldest, then
//     old_buf, then new_buf, each in arrival order. A sample leaves memory only once it reached
//     the file (or, when add must make room and cannot write, with a report of the loss).
//  3. beg_pt / end_pt of the current entry describe the samples that reached its file.
//  4. Memory is in time order (equal times in arrival order), and no sample in memory is older
//     than disk_latest, the latest time the point's files hold: capture refuses such a sample
//     rather than store one that no range read could place in time.
#include "historian/quorlog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "historian/hist_points.h"
#include "historian/point_drops.h"
#include "historian/query.h"
#include "historian/reads.h"
#include "util/me_util.h"
#include "util/ql_paths.h"
#include "util/ut_check.h"

history_set histories;

namespace {

constexpr const char *kDefaultHistories = QL_DEFAULT_HISTORIES;
constexpr const char *kDataExtension = "dat";
constexpr mode_t kDirMode = 0755;
constexpr int32_t kDefaultBufSize = 10;

constexpr int kExitOutOfMemory = 1;

// Every allocation failure of this module is reported here, with its own text, on standard
// error. The history set cannot do without the records and buffers it makes at start-up: their
// failures end the process (EndOutOfMemory); a later one is reported and its call fails.
void ReportOutOfMemory(const char *where) {
  fprintf(stderr, "out of memory in %s\n", where);
}
[[noreturn]] void EndOutOfMemory(const char *where) {
  ReportOutOfMemory(where);
  exit(kExitOutOfMemory);
}
// The growth of the history list keeps its historical text, without a line end.
[[noreturn]] void EndGrowthFailed() {
  fputs("can't realloc in add_history", stderr);
  exit(kExitOutOfMemory);
}

sample_buf *NewBuffer(int32_t size) {
  auto *b = static_cast<sample_buf *>(ME_ZMalloc(sizeof(sample_buf)));
  if (b == nullptr) EndOutOfMemory("init_memdb");
  b->samples = static_cast<sample *>(ME_Malloc(size * kSampleSize));
  if (b->samples == nullptr) EndOutOfMemory("init_memdb");
  return b;
}

void FreeBuffer(sample_buf *b) {
  if (b == nullptr) return;
  ME_Free(b->samples);
  ME_Free(b);
}

// Sample k of memory in age order: old_buf first, then new_buf.
const sample &MemorySample(const history *h, int32_t k) {
  int32_t n_old = h->old_buf->n_samples;
  return k < n_old ? h->old_buf->samples[k] : h->new_buf->samples[k - n_old];
}

sample &MemorySlot(history *h, int32_t k) {
  int32_t n_old = h->old_buf->n_samples;
  return k < n_old ? h->old_buf->samples[k] : h->new_buf->samples[k - n_old];
}

// The point's newest sample in its files: the last of the newest listed file that ends at
// disk_latest. False when no file does (none, or disk_latest came from elsewhere).
bool NewestOnDisk(const history *h, sample *out) {
  if (h->file_list == nullptr || !(h->disk_latest > 0)) return false;
  bool found = false;
  for (const file_entry *e = h->file_list->first; e != nullptr; e = e->newer) {
    if (!e->refused && e->end_pt.t == h->disk_latest) {
      *out = e->end_pt;
      found = true;
    }
  }
  return found;
}

// Same time and the same value, bit for bit or equal (so 0 and -0 match, and a NaN its copy).
bool SameSample(const sample &a, const sample &b) {
  return a.t == b.t && (a.v == b.v || memcmp(&a.v, &b.v, sizeof a.v) == 0);
}

// The oldest `written` samples of memory reached the current file: record them in its entry.
void NoteWritten(history *h, int32_t written) {
  if (written <= 0) return;
  file_entry *e = h->file_list->last;
  e->end_pt = MemorySample(h, written - 1);
  if (!(e->beg_pt.t > 0)) e->beg_pt = MemorySample(h, 0);
  h->disk_latest = std::max(h->disk_latest, e->end_pt.t);
}

// Puts s into new_buf, which has room for one more, at its place in time (invariant 4): after
// every sample of memory that is not later than it. Later samples move up by one; the last of
// old_buf, when one moves, becomes the first of new_buf.
void InsertInOrder(history *h, sample s) {
  sample_buf *o = h->old_buf, *nb = h->new_buf;
  const int32_t n_old = o->n_samples, n_new = nb->n_samples, total = n_old + n_new;
  // Live samples come in order: the common case is one comparison and a store.
  const sample *last =
      n_new > 0 ? &nb->samples[n_new - 1] : (n_old > 0 ? &o->samples[n_old - 1] : nullptr);
  if (last == nullptr || !(s.t < last->t)) {
    nb->samples[n_new] = s;
    nb->n_samples = n_new + 1;
    return;
  }
  int32_t lo = 0, hi = total;  // the first sample later than s
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (MemorySample(h, mid).t > s.t)
      hi = mid;
    else
      lo = mid + 1;
  }
  nb->n_samples++;  // MemorySlot(total) is now the new last place
  for (int32_t k = total; k > lo; k--) MemorySlot(h, k) = MemorySample(h, k - 1);
  MemorySlot(h, lo) = s;
  UT_CHECK(lo == 0 || !(MemorySample(h, lo - 1).t > s.t));  // invariant 4
  UT_CHECK(MemorySample(h, lo + 1).t > s.t);
}

constexpr double kRefusalLogSeconds = 60;

void NoteRefusal(history *h, sample s, capture_result why, double now) {
  (why == kCaptureLate ? h->refused_late : h->refused_future)++;
  h->refused_unlogged++;
  if (h->refusal_logged != 0 && now - h->refusal_logged < kRefusalLogSeconds) return;
  if (why == kCaptureLate)
    printf("quorlog: %s: %" PRId64
           " sample(s) refused since the last report, the latest at "
           "%.6f: before the data already written (up to %.6f)\n",
           h->point_name, h->refused_unlogged, s.t, h->disk_latest);
  else
    printf("quorlog: %s: %" PRId64
           " sample(s) refused since the last report, the latest at "
           "%.6f: more than %g s ahead of the clock\n",
           h->point_name, h->refused_unlogged, s.t, h->future_tolerance);
  h->refusal_logged = now;
  h->refused_unlogged = 0;
}

// The local date of when as YYYYMMDD, 0 when it has none.
int32_t LocalDay(time_t when) {
  struct tm local;
  if (localtime_r(&when, &local) == nullptr) return 0;
  return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

// Reads a setting; false (with a message) when it is set but is not a number.
bool SettingNumber(const char *name, double *value) {
  const char *text = getenv(name);
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  errno = 0;
  const double v = strtod(text, &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0) {
    fprintf(stderr, "quorlog: %s=\"%s\" is not a number of 0 or more: the default stays\n", name,
            text);
    return false;
  }
  *value = v;
  return true;
}

// Drops the oldest `written` samples of memory and keeps the rest in order, restoring
// invariant 1 where it can: old_buf stays full when at least buf_size samples remain.
void KeepUnwritten(history *h, int32_t written) {
  sample_buf *o = h->old_buf, *nb = h->new_buf;
  int32_t n_old = o->n_samples, n_new = nb->n_samples;
  if (written >= n_old) {
    int32_t gone = written - n_old;
    memmove(nb->samples, nb->samples + gone, (n_new - gone) * sizeof(sample));
    nb->n_samples = n_new - gone;
    o->n_samples = 0;
    return;
  }
  int32_t rest_old = n_old - written;
  if (rest_old + n_new < h->buf_size) {
    memmove(nb->samples + rest_old, nb->samples, n_new * sizeof(sample));
    memcpy(nb->samples, o->samples + written, rest_old * sizeof(sample));
    nb->n_samples = rest_old + n_new;
    o->n_samples = 0;
  } else {
    // old_buf was full (n_old == buf_size), so n_new >= written here.
    memmove(o->samples, o->samples + written, rest_old * sizeof(sample));
    memcpy(o->samples + rest_old, nb->samples, written * sizeof(sample));
    memmove(nb->samples, nb->samples + written, (n_new - written) * sizeof(sample));
    nb->n_samples = n_new - written;
  }
}

// Appends old_buf and, when with_new, new_buf to the current file. 0 when all was written.
int32_t WriteMemory(history *h, bool with_new) {
  const sample *parts[2] = {h->old_buf->samples, h->new_buf->samples};
  int32_t counts[2] = {h->old_buf->n_samples, h->new_buf->n_samples};
  int32_t n_parts = with_new ? 2 : 1;
  int32_t want = counts[0] + (with_new ? counts[1] : 0);
  int32_t written = file_append(h->file_list, h->file_list->last, parts, counts, n_parts);
  NoteWritten(h, written);
  KeepUnwritten(h, written);
  return written == want ? 0 : -1;
}

}  // namespace

const char *history_base_dir() {
  const char *dir = getenv("QUORLOG_HISTORIES");
  return (dir != nullptr && *dir != '\0') ? dir : kDefaultHistories;
}

void history_set_init(history_set *set, const char *dir, int32_t buf_size) {
  *set = history_set{};
  set->hist_dir = ME_Strsav(dir);
  if (set->hist_dir == nullptr) EndOutOfMemory("history_set_init");
  set->buf_size = buf_size;
  set->day = LocalDay(time(nullptr));  // the files start-up starts are today's
  mkdir(dir, kDirMode);                // exists already on every start but the first
}

void history_set_release(history_set *set) {
  reads_release(set);
  while (set->qbuf_list != nullptr) query_buf_remove_id(set, set->qbuf_list->id);
  for (int32_t i = 0; i < set->hist_count; i++) {
    history *h = &set->hist_list[i];
    ME_Free(h->point_name);
    FreeBuffer(h->old_buf);
    FreeBuffer(h->new_buf);
    file_list_destroy(h->file_list);
  }
  hist_points_release(set);
  ME_Free(set->hist_list);
  ME_Free(set->hist_dir);
  *set = history_set{};
}

int32_t add_history(history_set *set, const char *name) {
  int32_t count = set->hist_count + 1;
  void *grown = ME_Realloc(set->hist_list, count * static_cast<int32_t>(sizeof(history)));
  if (grown == nullptr) EndGrowthFailed();
  set->hist_list = static_cast<history *>(grown);
  set->hist_count = count;
  history *h = &set->hist_list[count - 1];
  *h = history{};
  h->buf_size = set->buf_size;
  h->gap_threshold = kGapThreshold;
  h->recording = true;
  h->future_tolerance = set->settings.future_tolerance;
  init_memdb(h);
  h->point_name = ME_Strsav(name);
  if (h->point_name == nullptr) EndOutOfMemory("add_history");

  size_t dir_len = strlen(set->hist_dir) + 1 + strlen(name) + 1;
  char *dir = static_cast<char *>(ME_Malloc(static_cast<int32_t>(dir_len)));
  if (dir == nullptr) EndOutOfMemory("add_history");
  snprintf(dir, dir_len, "%s/%s", set->hist_dir, name);
  h->file_list = file_list_create(dir, name);
  if (h->file_list == nullptr) EndOutOfMemory("add_history");
  mkdir(dir, kPointDirMode);  // exists already on every start but the first
  ME_Free(dir);
  hist_index_add(set, count - 1);
  return 0;
}

int32_t init_memdb(history *h) {
  if (h->buf_size <= 0) h->buf_size = kDefaultBufSize;
  h->old_buf = NewBuffer(h->buf_size);
  h->new_buf = NewBuffer(h->buf_size);
  return 0;
}

int32_t add(history *h, sample s) {
  InsertInOrder(h, s);
  if (h->new_buf->n_samples < h->buf_size) return 0;

  file_list *fl = h->file_list;
  if (h->old_buf->n_samples > 0 && fl != nullptr) {
    if (fl->last == nullptr)
      start_new_file(h);  // writes both buffers into the new file
    else
      WriteMemory(h, false);
  }
  if (h->new_buf->n_samples == h->buf_size) {
    // No room was made by writing: the oldest samples must go to take the next one.
    if (h->old_buf->n_samples > 0) {
      fprintf(stderr, "add: %d samples of %s could not be written and are lost\n",
              h->old_buf->n_samples, h->point_name);
      h->old_buf->n_samples = 0;
    }
    sample_buf *full = h->new_buf;
    h->new_buf = h->old_buf;
    h->old_buf = full;
  }
  UT_CHECK(h->new_buf->n_samples < h->buf_size);  // invariant 1
  UT_CHECK(h->old_buf->n_samples == 0 || h->old_buf->n_samples == h->buf_size);
  return 0;
}

int32_t flush(history *h) {
  file_list *fl = h->file_list;
  if (fl == nullptr) return 0;
  if (h->old_buf->n_samples == 0 && h->new_buf->n_samples == 0) return 0;
  // Retention may have removed the current file: start one, which flushes into it.
  if (fl->last == nullptr) return start_new_file(h);
  return WriteMemory(h, true);
}

int32_t flush_all(history_set *set) {
  int32_t result = 0;
  for (int32_t i = 0; i < set->hist_count; i++) result |= flush(&set->hist_list[i]);
  return result;
}

capture_result capture(history *h, sample s, double now) {
  capture_result why = kCaptureStored;
  if (s.t < h->disk_latest)
    why = kCaptureLate;
  else if (s.t - now > h->future_tolerance)
    why = kCaptureFuture;
  if (why != kCaptureStored) {
    NoteRefusal(h, s, why, now);
    return why;
  }
  UT_CHECK(!(s.t < h->disk_latest));  // invariant 4
  add(h, s);
  h->recorded++;
  return kCaptureStored;
}

bool is_newest_sample(const history *h, sample s) {
  const int32_t n_old = h->old_buf->n_samples, n_new = h->new_buf->n_samples;
  if (n_old + n_new > 0) return SameSample(s, MemorySample(h, n_old + n_new - 1));
  sample newest{};
  return NewestOnDisk(h, &newest) && SameSample(s, newest);
}

int64_t setting_bytes(double v) {
  constexpr double kBeyond = 9223372036854775808.0;  // 2^63
  if (!(v < kBeyond)) return INT64_MAX;
  return v > 0 ? static_cast<int64_t>(v) : 0;
}

void history_settings_from_env(history_settings *settings) {
  double v = 0;
  if (SettingNumber("QUORLOG_FUTURE_TOLERANCE", &v)) settings->future_tolerance = v;
  if (SettingNumber("QUORLOG_QUERY_MEMORY", &v)) settings->query_memory = setting_bytes(v);
  if (SettingNumber("QUORLOG_DAY_ROLLOVER", &v)) settings->day_rollover = v != 0;
}

int32_t start_new_day(history_set *set, time_t now) {
  const int32_t day = LocalDay(now);
  if (day == 0 || day <= set->day) return 0;  // a clock that went back starts nothing
  const bool first = set->day == 0;
  set->day = day;
  if (first) return 0;
  printf("quorlog: a new day (%d): starting its data files\n", static_cast<int>(day));
  for (int32_t i = 0; i < set->hist_count; i++) start_new_file_at(&set->hist_list[i], now);
  return 1;
}

void historian_tick(history_set *set, time_t now) {
  query_buf_sweep(set);
  if (set->settings.day_rollover) start_new_day(set, now);
}

int32_t history_status(const history_set *set, char *out, int32_t size) {
  if (size <= 0) return 0;
  int64_t recorded = 0, late = 0, future = 0;
  for (int32_t i = 0; i < set->hist_count; i++) {
    recorded += set->hist_list[i].recorded;
    late += set->hist_list[i].refused_late;
    future += set->hist_list[i].refused_future;
  }
  int32_t buffers = 0;
  for (const query_buf *q = set->qbuf_list; q != nullptr; q = q->older) buffers++;
  int32_t used =
      snprintf(out, size,
               "points %d\nrecorded %" PRId64 "\nrefused_late %" PRId64 "\nrefused_future %" PRId64
               "\nquery_buffers %d\nquery_buffer_bytes %" PRId64 "\nquery_memory %" PRId64
               "\nday_rollover %s\npoint_server_dropped %s\n",
               static_cast<int>(set->hist_count), recorded, late, future, buffers, set->qbuf_bytes,
               set->settings.query_memory, set->settings.day_rollover ? "on" : "off",
               point_server_dropped(set).c_str());
  if (used < 0 || used >= size) {
    out[0] = '\0';
    return 0;
  }
  // Then each point that refused samples, as long as whole lines fit.
  for (int32_t i = 0; i < set->hist_count; i++) {
    const history &h = set->hist_list[i];
    if (h.refused_late == 0 && h.refused_future == 0) continue;
    const int n = snprintf(out + used, size - used, "refused %s %" PRId64 " %" PRId64 "\n",
                           h.point_name, h.refused_late, h.refused_future);
    if (n < 0 || n >= size - used) {
      out[used] = '\0';
      break;
    }
    used += n;
  }
  return used;
}

int32_t start_new_file(history *h) {
  return start_new_file_at(h, time(nullptr));
}

int32_t start_new_file_at(history *h, time_t when) {
  file_list *fl = h->file_list;
  if (fl == nullptr) return 0;
  char name[kPathSize];
  if (new_fname(name, sizeof name, fl->point, kDataExtension, when) == nullptr) {
    fprintf(stderr, "start_new_file: file name too long for %s\n", fl->point);
    return -1;
  }
  // One entry per file name: a listed file of today goes on as the current one, wherever the
  // list has it (a copy sorted after it, or samples of a clock that went back).
  if (file_entry *same = file_list_find(fl, name); same != nullptr) {
    file_list_move_last(fl, same);
    return -1;
  }
  file_entry *e = file_list_append(fl, name);
  if (e == nullptr) {
    ReportOutOfMemory("start_new_file");
    return -1;
  }
  // A file of the name that is on disk but not listed was refused by enum_files: it stays as it
  // is, and the point's samples are held in memory, as for a file that cannot be written. A
  // regular file shorter than one sample (what a first write cut short by a full disk or a
  // crash leaves) holds nothing to keep: the append writes over its torn bytes.
  char path[kPathSize];
  struct stat st;
  if (file_path(path, fl, e) == 0 && lstat(path, &st) == 0 &&
      !(S_ISREG(st.st_mode) && st.st_size < static_cast<off_t>(kSampleSize))) {
    e->refused = true;
    fprintf(stderr,
            "quorlog: %s: %s was refused when the files were listed: it is left untouched and "
            "the point's samples are not written until it is repaired or moved away and the "
            "historian restarted\n",
            h->point_name, path);
  }
  return flush(h);
}

int32_t enum_history(history *h) {
  if (h->file_list == nullptr) return 0;
  file_list_clear(h->file_list);
  enum_files(h->file_list);
  // A sample of an older file further ahead of the clock than the tolerance (stored before
  // such samples were refused) does not count: it would make every live sample late. Today's
  // file counts whole: new samples are appended to it, so none may go before its last one.
  const time_t clock = time(nullptr);
  const double now = static_cast<double>(clock);
  const double ahead = now + h->future_tolerance;
  char today[kPathSize];
  if (new_fname(today, sizeof today, h->file_list->point, kDataExtension, clock) == nullptr)
    today[0] = '\0';
  h->disk_latest = 0;
  double beyond = 0, today_beyond = 0;
  for (const file_entry *e = h->file_list->first; e != nullptr; e = e->newer) {
    const bool current = strcmp(e->filename, today) == 0;
    for (double t : {e->beg_pt.t, e->end_pt.t}) {
      if (t > ahead && current) today_beyond = std::max(today_beyond, t);
      if (t > ahead && !current)
        beyond = std::max(beyond, t);
      else
        h->disk_latest = std::max(h->disk_latest, t);
    }
  }
  if (beyond > 0)
    printf(
        "quorlog: %s: the data files hold samples up to %.6f, ahead of the clock: they stay, "
        "and new samples are taken after %.6f\n",
        h->point_name, beyond, h->disk_latest);
  if (today_beyond > 0)
    printf(
        "quorlog: %s: today's data file %s holds samples up to %.6f, ahead of the clock: new "
        "samples are appended to it, so those before %.6f are refused as late\n",
        h->point_name, today, today_beyond, h->disk_latest);
  // Samples taken before the files were known (at registration) that the files' data passes
  // are refused now (invariant 4). The registration's value that is the files' newest sample
  // itself (an unchanged point over a restart) is there already: it is not stored again.
  const int32_t held = h->old_buf->n_samples + h->new_buf->n_samples;
  if (held > 0 && MemorySample(h, 0).t <= h->disk_latest) {
    sample newest{};
    bool duplicate = NewestOnDisk(h, &newest);
    std::vector<sample> memory;
    for (int32_t k = 0; k < held; k++) memory.push_back(MemorySample(h, k));
    h->old_buf->n_samples = h->new_buf->n_samples = 0;
    for (const sample &s : memory) {
      if (s.t < h->disk_latest) {
        NoteRefusal(h, s, kCaptureLate, now);
      } else if (duplicate && SameSample(s, newest)) {
        duplicate = false;  // only the one that repeats the files
        h->recorded--;
      } else {
        add(h, s);
      }
    }
  }
  return 0;
}
