// Range reads over memory and over memory joined to the data files.
//
// Memory always holds samples newer than those in the data files, so the files' result
// followed by memory's is in time order.
#include "historian/memdb.h"

#include <cstring>
#include <initializer_list>

#include "util/me_util.h"

int32_t memdb_first_pt(const history *h, sample *first) {
  for (const sample_buf *b : {h->old_buf, h->new_buf}) {
    if (b->n_samples > 0) {
      *first = b->samples[0];
      return 0;
    }
  }
  *first = sample{};
  return -1;
}

int32_t query_memdb(const history *h, double t0, double t1, sample **result, int32_t *count) {
  *result = nullptr;
  *count = 0;
  int32_t held = h->old_buf->n_samples + h->new_buf->n_samples;
  if (held == 0) return 0;
  // Memory holds at most 2 * buf_size - 1 samples: one allocation holds any result.
  auto *out = static_cast<sample *>(ME_Malloc(held * kSampleSize));
  if (out == nullptr) return -1;
  int32_t n = 0, past_end = 0;
  for (const sample_buf *b : {h->old_buf, h->new_buf}) {
    if (b->n_samples == 0) continue;
    block_take take = block_range(b->samples, b->n_samples, t0, t1);
    if (take.replace) n = 0;
    memcpy(out + n, b->samples + take.from, take.count * sizeof(sample));
    n += take.count;
    if (take.past_end) past_end = 1;
  }
  *result = out;
  *count = n;
  return past_end;
}

namespace {

// The two parts of a query: the data files' samples (hold samples included when filling) and
// memory's. The files are read unless the range starts inside memory; memory is read unless the
// files reached past t1. 0, or -1 when a result could not grow (nothing handed out).
int32_t QueryParts(const history *h, double t0, double t1, bool fill, double threshold,
                   sample **files, int32_t *n_files, sample **mem, int32_t *n_mem) {
  *files = *mem = nullptr;
  *n_files = *n_mem = 0;
  sample oldest;
  bool memory_only = memdb_first_pt(h, &oldest) == 0 && t0 >= oldest.t;
  int32_t past_end = 0;
  if (!memory_only && h->file_list != nullptr)
    past_end = fill ? query_files_filled(h->file_list, t0, t1, threshold, files, n_files)
                    : query_files(h->file_list, t0, t1, files, n_files);
  if (past_end < 0) return -1;  // reported by the range read; it handed out nothing
  if (past_end == 0 && query_memdb(h, t0, t1, mem, n_mem) < 0) {
    ME_Free(*files);
    *files = nullptr;
    *n_files = 0;
    return -1;
  }
  return 0;
}

// Grows the files' part to total samples; on failure releases both parts.
sample *GrowForJoin(sample *files, sample *mem, int64_t total) {
  void *joined = total * kSampleSize > INT32_MAX
                     ? nullptr
                     : ME_Realloc(files, static_cast<int32_t>(total * kSampleSize));
  if (joined == nullptr) {
    ME_Free(files);
    ME_Free(mem);
  }
  return static_cast<sample *>(joined);
}

}  // namespace

int32_t query(const history *h, double t0, double t1, sample **result, int32_t *count) {
  *result = nullptr;
  *count = 0;
  sample *files, *mem;
  int32_t n_files, n_mem;
  if (QueryParts(h, t0, t1, false, 0, &files, &n_files, &mem, &n_mem) != 0) return -1;
  if (n_files == 0) {
    *result = mem;
    *count = n_mem;
    return 0;
  }
  if (n_mem > 0) {
    files = GrowForJoin(files, mem, int64_t{n_files} + n_mem);
    if (files == nullptr) return -1;
    memcpy(files + n_files, mem, n_mem * sizeof(sample));
    ME_Free(mem);
  }
  *result = files;
  *count = n_files + n_mem;
  return 0;
}

int32_t query_filled(const history *h, double t0, double t1, double threshold, sample **result,
                     int32_t *count) {
  *result = nullptr;
  *count = 0;
  sample *out, *mem;
  int32_t n_files, n_mem;
  if (QueryParts(h, t0, t1, true, threshold, &out, &n_files, &mem, &n_mem) != 0) return -1;
  if (n_files + n_mem == 0) return 0;
  // Memory's samples with their holds (the first one across the join), then the hold at t1:
  // the files' part grows once to take them.
  int32_t holds = count_holds(mem, n_mem, n_files > 0 ? &out[n_files - 1] : nullptr, threshold);
  const sample last = n_mem > 0 ? mem[n_mem - 1] : out[n_files - 1];
  int32_t end_hold = t1 > last.t ? 1 : 0;
  int64_t total = int64_t{n_files} + n_mem + holds + end_hold;
  if (total > n_files) {
    out = GrowForJoin(out, mem, total);
    if (out == nullptr) return -1;
    fill_holds(mem, n_mem, n_files > 0 ? &out[n_files - 1] : nullptr, threshold, out + n_files);
    if (end_hold) out[total - 1] = sample{t1, last.v};
  }
  ME_Free(mem);
  *result = out;
  *count = static_cast<int32_t>(total);
  return 0;
}
