// The block index of a data file, private to the file store: the last sample of each whole
// 16,000-byte block that a range read has read, so that later range reads pass over blocks
// that end before their range and read only the part of an ordered block that they need.
// Filled and used by range_read.cc; filedb.cc releases it with its entry.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "filestore/filedb.h"

constexpr int32_t kBlockSamples = kReadBlockSize / kSampleSize;

// Filled by range reads as they read whole blocks in order from the file's start; a block that
// holds a sample without a time ends it, so that a read that goes past the indexed blocks counts
// every such sample as before.
struct block_index {
  struct block {
    sample last;   // the block's last sample
    double reach;  // the latest last.t of this block and every one before it
    // The largest step in time from one of its samples to the next.
    double widest;
    // Its times never decrease, and its first is not earlier than the last of the block before:
    // a read may then start or end inside it and take the same samples as from the whole block.
    bool ordered;
  };
  dev_t dev;  // the file the blocks were read from
  ino_t ino;
  int32_t n;  // blocks 0 .. n-1 are indexed
  int32_t cap;
  block *at;
};

namespace filestore {

// Releases e's index; the entry then knows no block.
void DropBlocks(file_entry *e);

// e's index if it still describes the open file st; else it is dropped and null returned.
block_index *ValidBlocks(file_entry *e, const struct stat &st);

// Records the whole block read at byte `offset` of the file st, when that block is the next one
// the index lacks. Out of memory: the index just stays shorter.
void NoteBlock(file_entry *e, const struct stat &st, off_t offset, const sample *block);

// The first indexed block whose last sample is later than t (after_t) or not earlier than t;
// b->n when there is none.
int32_t FirstBlockReaching(const block_index *b, double t, bool after_t);

// Where in block `block` the first sample at or after t most likely stands, from the index
// alone: the block's samples spread evenly after the last sample of the block before (or from
// `first_t`, the file's first, for block 0).
int32_t GuessInBlock(const block_index *b, int32_t block, double first_t, double t);

}  // namespace filestore
