// Query buffers and gap filling.
//
// Invariants:
//  1. qbuf_list runs newest first along `older` links; `newer` links point back; the head has
//     no `newer`.
//  2. Live buffers have distinct ids, none 0; last_buf_id is the last id handed out.
//  3. A buffer's contents never change after interpolate returns.
#include "historian/query.h"

#include <signal.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "historian/hist_points.h"
#include "historian/memdb.h"
#include "util/me_util.h"

namespace {

// Fills gaps from the back with hold samples (filestore/filedb.h): sample i moves to its place i +
// (hold samples before it), so the walk may write over `in` itself. total is n + the hold samples
// to insert.
void FillBackward(const sample *in, int32_t n, int32_t total, double end, double threshold,
                  sample *out) {
  int32_t j = total - 1;
  if (end > in[n - 1].t) out[j--] = sample{end, in[n - 1].v};
  int32_t i = n - 1;
  for (; i >= 1; i--) {
    // In place, the samples before the first gap are already where they belong.
    if (in == out && j == i) return;
    out[j--] = in[i];
    if (in[i].t - in[i - 1].t > threshold) out[j--] = sample{in[i].t, in[i - 1].v};
  }
  out[0] = in[0];
}

// Whether a buffer of `bytes` more keeps all of them within the limit, once the buffers of
// processes that are gone are released; else the refusal is printed.
bool HasRoom(history_set *set, int64_t bytes) {
  const int64_t limit = set->settings.query_memory;
  if (set->qbuf_bytes + bytes <= limit && (bytes > 0 || set->qbuf_bytes < limit)) return true;
  query_buf_sweep(set);
  if (set->qbuf_bytes + bytes <= limit && (bytes > 0 || set->qbuf_bytes < limit)) return true;
  printf(
      "interpolate: the query buffers hold %lld bytes, %lld more would pass the limit of "
      "%lld: destroy buffers first\n",
      static_cast<long long>(set->qbuf_bytes), static_cast<long long>(bytes),
      static_cast<long long>(limit));
  return false;
}

int32_t NextId(history_set *set) {
  // Wraps from INT32_MAX to INT32_MIN without signed overflow; 0 and live ids are skipped.
  int32_t id = set->last_buf_id;
  do {
    id = static_cast<int32_t>(static_cast<uint32_t>(id) + 1u);
  } while (id == 0 || query_buf_find_id(set, id) != nullptr);
  set->last_buf_id = id;
  return id;
}

}  // namespace

query_buf *query_buf_find_id(history_set *set, int32_t id) {
  for (query_buf *qb = set->qbuf_list; qb != nullptr; qb = qb->older)
    if (qb->id == id) return qb;
  return nullptr;
}

int32_t query_buf_sweep(history_set *set) {
  int32_t released = 0;
  query_buf *next = nullptr;
  for (query_buf *qb = set->qbuf_list; qb != nullptr; qb = next) {
    next = qb->older;
    // Signal 0 only asks whether the process exists; EPERM means it does, as another user's.
    if (qb->owner > 0 && kill(qb->owner, 0) != 0 && errno == ESRCH) {
      query_buf_remove_id(set, qb->id);
      released++;
    }
  }
  return released;
}

int32_t query_buf_remove_owner(history_set *set, int32_t owner) {
  int32_t released = 0;
  query_buf *next = nullptr;
  for (query_buf *qb = set->qbuf_list; qb != nullptr; qb = next) {
    next = qb->older;
    if (qb->owner == owner) {
      query_buf_remove_id(set, qb->id);
      released++;
    }
  }
  return released;
}

int32_t query_buf_add_first(history_set *set, query_buf *qb) {
  set->qbuf_bytes += int64_t{qb->n_samples} * kSampleSize;
  qb->newer = nullptr;
  qb->older = set->qbuf_list;
  if (set->qbuf_list != nullptr) set->qbuf_list->newer = qb;
  set->qbuf_list = qb;
  return 0;
}

int32_t query_buf_remove_id(history_set *set, int32_t id) {
  query_buf *qb = query_buf_find_id(set, id);
  if (qb == nullptr) return -1;
  if (qb->newer != nullptr)
    qb->newer->older = qb->older;
  else
    set->qbuf_list = qb->older;
  if (qb->older != nullptr) qb->older->newer = qb->newer;
  set->qbuf_bytes -= int64_t{qb->n_samples} * kSampleSize;
  ME_Free(qb->samples);
  ME_Free(qb);
  return 0;
}

int32_t buffer_count_gaps(const query_buf *qb, double end, double threshold, int32_t *count) {
  *count = 0;
  if (qb == nullptr || qb->n_samples <= 0) return 0;
  *count = count_holds(qb->samples, qb->n_samples, nullptr, threshold) +
           (end > qb->samples[qb->n_samples - 1].t ? 1 : 0);
  return 0;
}

int32_t buffer_fill_gaps(const query_buf *qb, double end, double threshold, sample *out,
                         int32_t *count) {
  *count = 0;
  if (qb == nullptr || qb->n_samples <= 0) return 0;
  int32_t gaps = 0;
  buffer_count_gaps(qb, end, threshold, &gaps);
  FillBackward(qb->samples, qb->n_samples, qb->n_samples + gaps, end, threshold, out);
  *count = qb->n_samples + gaps;
  return 0;
}

int32_t interpolate(int32_t *id, double t0, double t1, const char *name, history_set *set) {
  // A NaN compares false with every time, so a range read would take samples that lie nowhere
  // near it; an infinite end asks for more than any file holds.
  if (!std::isfinite(t0) || !std::isfinite(t1)) {
    printf("interpolate: the range ends must be finite numbers\n");
    return -1;
  }
  history *h = find_history(set, name);
  if (h == nullptr) {
    printf("can't find history with name \"%s\"\n", name);
    return -1;
  }
  if (!HasRoom(set, 0)) return -1;
  sample *samples = nullptr;
  int32_t n = 0;
  // The gaps are filled while the blocks are read, into the array the buffer keeps.
  if (query_filled(h, t0, t1, h->gap_threshold, &samples, &n) != 0) return -1;
  if (!HasRoom(set, int64_t{n} * kSampleSize)) {
    ME_Free(samples);
    return -1;
  }
  auto *qb = static_cast<query_buf *>(ME_ZMalloc(sizeof(query_buf)));
  if (qb == nullptr) {
    ME_Free(samples);
    return -1;
  }
  qb->samples = samples;
  qb->n_samples = n;
  qb->t_from = t0;
  qb->t_to = t1;
  qb->id = NextId(set);
  qb->owner = set->requester;
  query_buf_add_first(set, qb);
  *id = qb->id;
  return 0;
}

int32_t buffer_id_lenght(int32_t id, int32_t *length, history_set *set) {
  query_buf *qb = query_buf_find_id(set, id);
  if (qb == nullptr) {
    printf("buffer_id_lenght: can't find query_buf with id = %d\n", id);
    return -1;
  }
  *length = qb->n_samples;
  return 0;
}

int32_t buffer_id_read(int32_t id, int32_t first, int32_t count, history_set *set, void *dest,
                       int32_t *size) {
  query_buf *qb = query_buf_find_id(set, id);
  if (qb == nullptr) {
    printf("buffer_id_read: can't find query_buf with id = %d\n", id);
    return -1;
  }
  // Summed in 64 bits: first + count must not wrap past the check.
  if (first < 0 || count < 0 || int64_t{first} + count > qb->n_samples) {
    printf("fail\n");
    return -1;
  }
  if (count > *size / kSampleSize) {
    printf("too small buffer for buffer_id_read\n");
    return -1;
  }
  // An empty buffer has no array at all.
  if (count > 0) memcpy(dest, qb->samples + first, static_cast<size_t>(count) * kSampleSize);
  *size = count * kSampleSize;
  return 0;
}

int32_t buffer_id_destroy(int32_t id, history_set *set) {
  if (query_buf_remove_id(set, id) != 0) {
    printf("buffer_id_destroy: can't find query_buf with id = %d\n", id);
    return -1;
  }
  return 0;
}
