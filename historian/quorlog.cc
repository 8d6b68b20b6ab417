// History set and live capture.
//
// Invariants between operations:
//  1. new_buf holds fewer than buf_size samples; old_buf holds 0 or buf_size samples.
//  2. Every accepted sample is in exactly one place: the data files hold the oldest, then
//     old_buf, then new_buf, each in arrival order. A sample leaves memory only once it reached
//     the file (or, when add must make room and cannot write, with a report of the loss).
//  3. beg_pt / end_pt of the current entry describe the samples that reached its file.
#include "historian/quorlog.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

// The oldest `written` samples of memory reached the current file: record them in its entry.
void NoteWritten(history *h, int32_t written) {
  if (written <= 0) return;
  file_entry *e = h->file_list->last;
  e->end_pt = MemorySample(h, written - 1);
  if (!(e->beg_pt.t > 0)) e->beg_pt = MemorySample(h, 0);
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
  mkdir(dir, kDirMode);  // exists already on every start but the first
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
  init_memdb(h);
  h->point_name = ME_Strsav(name);
  if (h->point_name == nullptr) EndOutOfMemory("add_history");

  size_t dir_len = strlen(set->hist_dir) + 1 + strlen(name) + 1;
  char *dir = static_cast<char *>(ME_Malloc(static_cast<int32_t>(dir_len)));
  if (dir == nullptr) EndOutOfMemory("add_history");
  snprintf(dir, dir_len, "%s/%s", set->hist_dir, name);
  h->file_list = file_list_create(dir, name);
  if (h->file_list == nullptr) EndOutOfMemory("add_history");
  mkdir(dir, kDirMode);  // exists already on every start but the first
  ME_Free(dir);
  return 0;
}

int32_t init_memdb(history *h) {
  if (h->buf_size <= 0) h->buf_size = kDefaultBufSize;
  h->old_buf = NewBuffer(h->buf_size);
  h->new_buf = NewBuffer(h->buf_size);
  return 0;
}

int32_t add(history *h, sample s) {
  sample_buf *nb = h->new_buf;
  nb->samples[nb->n_samples++] = s;
  if (nb->n_samples < h->buf_size) return 0;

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

int32_t start_new_file(history *h) {
  file_list *fl = h->file_list;
  if (fl == nullptr) return 0;
  char name[kPathSize];
  if (new_fname(name, sizeof name, fl->point, kDataExtension, time(nullptr)) == nullptr) {
    fprintf(stderr, "start_new_file: file name too long for %s\n", fl->point);
    return -1;
  }
  // One entry per file name: a listed file of today goes on as the current one, wherever the
  // list has it (a copy sorted after it, or samples of a clock that went back).
  if (file_entry *same = file_list_find(fl, name); same != nullptr) {
    file_list_move_last(fl, same);
    return -1;
  }
  if (file_list_append(fl, name) == nullptr) {
    ReportOutOfMemory("start_new_file");
    return -1;
  }
  return flush(h);
}

int32_t enum_history(history *h) {
  if (h->file_list == nullptr) return 0;
  file_list_clear(h->file_list);
  enum_files(h->file_list);
  return 0;
}
