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

int32_t query(const history *h, double t0, double t1, sample **result, int32_t *count) {
  *result = nullptr;
  *count = 0;
  sample oldest;
  if (memdb_first_pt(h, &oldest) == 0 && t0 >= oldest.t)
    return query_memdb(h, t0, t1, result, count) < 0 ? -1 : 0;

  sample *files = nullptr, *mem = nullptr;
  int32_t n_files = 0, n_mem = 0;
  int32_t past_end = 0;
  if (h->file_list != nullptr) past_end = query_files(h->file_list, t0, t1, &files, &n_files);
  if (past_end == 0 && query_memdb(h, t0, t1, &mem, &n_mem) < 0) {
    ME_Free(files);
    return -1;
  }
  if (n_files == 0) {
    *result = mem;
    *count = n_mem;
    return 0;
  }
  if (n_mem > 0) {
    int64_t bytes = (int64_t{n_files} + n_mem) * kSampleSize;
    void *joined = bytes > INT32_MAX ? nullptr : ME_Realloc(files, static_cast<int32_t>(bytes));
    if (joined == nullptr) {
      ME_Free(files);
      ME_Free(mem);
      return -1;
    }
    files = static_cast<sample *>(joined);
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
  sample oldest;
  bool memory_only = memdb_first_pt(h, &oldest) == 0 && t0 >= oldest.t;
  sample *out = nullptr, *mem = nullptr;
  int32_t n_files = 0, n_mem = 0;
  int32_t past_end = 0;
  if (!memory_only && h->file_list != nullptr)
    past_end = query_files_filled(h->file_list, t0, t1, threshold, &out, &n_files);
  if (past_end == 0 && query_memdb(h, t0, t1, &mem, &n_mem) < 0) {
    ME_Free(out);
    return -1;
  }
  if (n_files + n_mem == 0) return 0;
  // Memory's samples with their holds, the first one across the join, then the hold at t1: the
  // files' result grows once to take them.
  int32_t holds = count_holds(mem, n_mem, n_files > 0 ? &out[n_files - 1] : nullptr, threshold);
  const sample &last = n_mem > 0 ? mem[n_mem - 1] : out[n_files - 1];
  int32_t end_hold = t1 > last.t ? 1 : 0;
  int64_t total = int64_t{n_files} + n_mem + holds + end_hold;
  if (total > n_files) {
    sample tail{t1, last.v};
    void *grown = total * kSampleSize > INT32_MAX
                      ? nullptr
                      : ME_Realloc(out, static_cast<int32_t>(total * kSampleSize));
    if (grown == nullptr) {
      ME_Free(out);
      ME_Free(mem);
      return -1;
    }
    out = static_cast<sample *>(grown);
    fill_holds(mem, n_mem, n_files > 0 ? &out[n_files - 1] : nullptr, threshold, out + n_files);
    if (end_hold) out[total - 1] = tail;
  }
  ME_Free(mem);
  *result = out;
  *count = static_cast<int32_t>(total);
  return 0;
}
