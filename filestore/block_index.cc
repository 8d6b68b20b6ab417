// The block index of a data file.
//
// Invariants:
//  1. An entry's index holds the last sample of the file's first n whole blocks (1,000 samples
//     at offset 16,000 x i), whether each is in time order and its widest step in time.
//  2. Appends replace only a torn tail, never a whole sample, so the index stays true while the
//     file grows; an entry released, or a file removed, takes the index with it, and a read that
//     finds a block's last sample other than the index says drops it.
//  3. `reach` never decreases from one block to the next, so the blocks that reach a time form
//     a suffix of the index and are found by bisection even when the blocks are not in order.
#include "filestore/block_index.h"

#include <algorithm>
#include <cstdint>

#include "util/me_util.h"

namespace filestore {

namespace {
constexpr int32_t kFirstCapacity = 16;
}  // namespace

void DropBlocks(file_entry *e) {
  if (e->blocks == nullptr) return;
  ME_Free(e->blocks->at);
  ME_Free(e->blocks);
  e->blocks = nullptr;
}

block_index *ValidBlocks(file_entry *e, const struct stat &st) {
  block_index *b = e->blocks;
  if (b != nullptr &&
      (b->dev != st.st_dev || b->ino != st.st_ino || st.st_size < int64_t{b->n} * kReadBlockSize))
    DropBlocks(e);
  return e->blocks;
}

void NoteBlock(file_entry *e, const struct stat &st, off_t offset, const sample *block) {
  block_index *b = e->blocks;
  if (b == nullptr) {
    if (offset != 0) return;
    b = static_cast<block_index *>(ME_ZMalloc(sizeof(block_index)));
    if (b == nullptr) return;
    b->dev = st.st_dev;
    b->ino = st.st_ino;
    e->blocks = b;
  }
  if (offset != int64_t{b->n} * kReadBlockSize) return;
  if (b->n == b->cap) {
    int32_t cap = b->cap < kFirstCapacity ? kFirstCapacity : b->cap * 2;
    if (int64_t{cap} * sizeof(block_index::block) > INT32_MAX) return;
    void *p = ME_Realloc(b->at, cap * static_cast<int32_t>(sizeof(block_index::block)));
    if (p == nullptr) return;
    b->at = static_cast<block_index::block *>(p);
    b->cap = cap;
  }
  const sample &last = block[kBlockSamples - 1];
  bool ordered = b->n == 0 || block[0].t >= b->at[b->n - 1].last.t;
  double widest = 0;
  for (int32_t i = 1; i < kBlockSamples; i++) {
    const double step = block[i].t - block[i - 1].t;
    ordered = ordered && step >= 0;
    widest = std::max(widest, step);
  }
  double reach = b->n > 0 ? std::max(b->at[b->n - 1].reach, last.t) : last.t;
  b->at[b->n++] = {last, reach, widest, ordered};
}

int32_t FirstBlockReaching(const block_index *b, double t, bool after_t) {
  const block_index::block *at = std::partition_point(
      b->at, b->at + b->n,
      [=](const block_index::block &x) { return after_t ? !(x.reach > t) : t > x.reach; });
  return static_cast<int32_t>(at - b->at);
}

int32_t GuessInBlock(const block_index *b, int32_t block, double first_t, double t) {
  const double from_t = block > 0 ? b->at[block - 1].last.t : first_t;
  const double to_t = b->at[block].last.t;
  const double from_at = block > 0 ? -1 : 0;
  if (!(t > from_t) || !(to_t > from_t)) return 0;
  const double at = from_at + (t - from_t) / (to_t - from_t) * (kBlockSamples - 1 - from_at);
  if (!(at < kBlockSamples)) return kBlockSamples - 1;
  return static_cast<int32_t>(at);
}

}  // namespace filestore

int32_t file_entry_blocks(const file_entry *e) {
  return e->blocks != nullptr ? e->blocks->n : 0;
}
