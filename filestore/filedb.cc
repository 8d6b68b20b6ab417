// Data files, file lists, range reads and retention.
//
// Invariants:
//  1. A data file is a plain array of samples; only whole samples at offsets that are multiples
//     of 16 count. A torn tail (size not a multiple of 16) is ignored by readers and overwritten
//     by the next append.
//  2. The entries of a file list form a doubly linked chain first..last; enum_files keeps them
//     sorted by beg_pt.t, equal times in the order found.
//  3. An entry with beg_pt.t and end_pt.t both 0 names a file that holds nothing yet.
//  4. An entry's block index holds the last sample of the file's first n whole blocks (1,000
//     samples at offset 16,000 x i), whether each is in time order and its widest step in time.
//     Appends replace only a torn tail, never a whole sample, so the index stays true while the
//     file grows; an entry released, or a file removed, takes the index with it, and a read
//     that finds a block's last sample other than the index says drops it.
#include "filestore/filedb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/me_util.h"
#include "util/ut_check.h"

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

namespace {

constexpr int32_t kBlockSamples = kReadBlockSize / kSampleSize;
// A read that starts inside an indexed block takes at most the rest of it and the next block.
constexpr int32_t kSpanSamples = 2 * kBlockSamples;
// A read that starts or ends inside a block where the range is guessed to start or end takes
// this many samples more on that side.
constexpr int32_t kGuessMargin = 16;
// Reads go to 64-byte aligned memory: the kernel copies into a misaligned destination markedly
// slower. Up to this many samples of slack let a read land aligned in the result.
constexpr uintptr_t kReadAlign = 64;
constexpr int32_t kAlignSamples = kReadAlign / kSampleSize;
constexpr uintptr_t kPage = 4096;
// A result populates its room ahead once it holds this many samples, at most this many at once.
constexpr int32_t kPopulateMin = 4096;
constexpr int32_t kPopulateMax = (1 << 20) / kSampleSize;
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // older headers; older kernels refuse it harmlessly
#endif

int CompareNames(const dirent **a, const dirent **b) {
  // Byte order, whatever the locale: names share the point prefix, so this is date order.
  return strcmp((*a)->d_name, (*b)->d_name);
}

// Reads count bytes at offset; -1 on error, else the bytes read (short only at end of file).
ssize_t ReadFully(int fd, void *buf, size_t count, off_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t r = pread(fd, static_cast<char *>(buf) + done, count - done, offset + done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += r;
  }
  return static_cast<ssize_t>(done);
}

// Writes every byte; the bytes written before a failure are in *done.
int32_t WriteFully(int fd, const char *buf, size_t count, size_t *done) {
  *done = 0;
  while (*done < count) {
    ssize_t w = write(fd, buf + *done, count - *done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return -1;
    }
    *done += w;
  }
  return 0;
}

// Leaves out the samples whose time is not a number (found only in damaged files): they cannot
// be placed in time, and a range read that met one at a block's end would stop there and hide
// the valid samples after it. Returns the samples kept, in order; adds the others to *dropped.
int32_t DropUntimed(sample *block, int32_t n, int32_t *dropped) {
  int32_t i = 0;
  while (i < n && !std::isnan(block[i].t)) i++;
  if (i == n) return n;
  int32_t kept = i;
  for (; i < n; i++)
    if (!std::isnan(block[i].t)) block[kept++] = block[i];
  *dropped += n - kept;
  return kept;
}

void InsertSorted(file_list *fl, file_entry *e) {
  if (fl->last == nullptr) {
    fl->first = fl->last = e;
    return;
  }
  file_entry *at = fl->last;
  while (at != nullptr && at->beg_pt.t > e->beg_pt.t) at = at->older;
  e->older = at;
  e->newer = at ? at->newer : fl->first;
  if (e->newer)
    e->newer->older = e;
  else
    fl->last = e;
  if (at)
    at->newer = e;
  else
    fl->first = e;
  // Invariant 2 around the new entry, in the terms of the search above.
  UT_CHECK(e->older == nullptr || !(e->older->beg_pt.t > e->beg_pt.t));
  UT_CHECK(e->newer == nullptr || e->newer->beg_pt.t > e->beg_pt.t);
  UT_CHECK((e->older ? e->older->newer : fl->first) == e);
  UT_CHECK((e->newer ? e->newer->older : fl->last) == e);
}

void Unlink(file_list *fl, file_entry *e) {
  if (e->older)
    e->older->newer = e->newer;
  else
    fl->first = e->newer;
  if (e->newer)
    e->newer->older = e->older;
  else
    fl->last = e->older;
  e->older = e->newer = nullptr;
}

void DropBlocks(file_entry *e) {
  if (e->blocks == nullptr) return;
  ME_Free(e->blocks->at);
  ME_Free(e->blocks);
  e->blocks = nullptr;
}

// An unlinked entry that owns a copy of filename and knows nothing of its file yet; null when
// out of memory.
file_entry *NewEntry(const char *filename) {
  auto *e = static_cast<file_entry *>(ME_ZMalloc(sizeof(file_entry)));
  if (e == nullptr) return nullptr;
  e->filename = ME_Strsav(filename);
  if (e->filename == nullptr) {
    ME_Free(e);
    return nullptr;
  }
  return e;
}

void FreeEntry(file_entry *e) {
  DropBlocks(e);
  ME_Free(e->filename);
  ME_Free(e);
}

// The entry's block index if it still describes the open file st; else it is dropped.
block_index *ValidBlocks(file_entry *e, const struct stat &st) {
  block_index *b = e->blocks;
  if (b != nullptr &&
      (b->dev != st.st_dev || b->ino != st.st_ino || st.st_size < int64_t{b->n} * kReadBlockSize))
    DropBlocks(e);
  return e->blocks;
}

// Records the whole block read at byte `offset` of the file st, when that block is the next one
// the index lacks. Out of memory: the index just stays shorter.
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
    int32_t cap = b->cap < 16 ? 16 : b->cap * 2;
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

// The first indexed block whose last sample is later than t (after_t) or not earlier than t;
// b->n when there is none. Blocks need not be in time order: the first block that reaches t is
// the first whose reach does.
int32_t FirstBlockReaching(const block_index *b, double t, bool after_t) {
  const block_index::block *at = std::partition_point(
      b->at, b->at + b->n,
      [=](const block_index::block &x) { return after_t ? !(x.reach > t) : t > x.reach; });
  return static_cast<int32_t>(at - b->at);
}

// The growing result of query_files. Blocks are read straight into its free room; it grows by
// realloc, which moves large blocks by remapping, not copying; the caller gets it trimmed.
// When filling, hold samples are inserted while each block is still in the cache: a block
// without holds stays where it was read; one with holds is written from a small buffer of its
// own, where the blocks that follow such a block are read.
struct Result {
  sample *s = nullptr;
  int32_t n = 0;    // samples held, hold samples included
  int32_t raw = 0;  // samples taken from the files; the limit counts these
  int64_t cap = 0;
  int64_t populated = 0;  // the room up to here was populated
  bool fill = false;
  double threshold = 0;
  sample *hot = nullptr;  // two blocks, outside the result; needed when filling
  bool in_hot = false;    // the last block got holds: read the next one into hot

  // Room for at least want samples; exits on failure with the message of the caller's step.
  void Reserve(int64_t want, int step) {
    if (want <= cap) return;
    int64_t grown = cap + cap / 2;
    if (grown > want) want = grown;
    void *p = (want * kSampleSize > INT32_MAX)
                  ? nullptr
                  : ME_Realloc(s, static_cast<int32_t>(want * kSampleSize));
    if (p == nullptr) {
      fprintf(stderr, "can't realloc (%d) in query_files\n", step);
      exit(1);
    }
    s = static_cast<sample *>(p);
    cap = want;
    populated = n;
  }
  // Makes the pages of the room just ahead of the result present in one call, which costs far
  // less than a page fault for each; the stretch grows with the result (up to 1 MiB), so a short
  // read populates nothing and the untouched room stays small. Where the kernel cannot, the
  // pages fault in as they are written.
  void Populate() {
    int64_t want = int64_t{n} + 2 * kBlockSamples + 1;
    if (want <= populated || n < kPopulateMin) return;
    int64_t to = populated + std::min<int64_t>(n, kPopulateMax);
    if (to < want) to = want;
    if (to > cap) to = cap;
    auto from_at = (reinterpret_cast<uintptr_t>(s + populated) + kPage - 1) & ~(kPage - 1);
    auto to_at = reinterpret_cast<uintptr_t>(s + to) & ~(kPage - 1);
    if (to_at > from_at)
      madvise(reinterpret_cast<void *>(from_at), to_at - from_at, kPopulateWrite);
    populated = to;
  }
  // Room for `samples` more from the files, with what filling may add to them.
  void ReserveFor(int64_t samples) {
    Reserve(int64_t{n} + (fill ? 2 * samples + 1 : samples) + kBlockSamples + kAlignSamples, 1);
  }
  // Where the next block is read: hot, or the free room at its next 64-byte boundary.
  // ReserveFor(one block) keeps the block and whatever Append writes for it inside the room.
  sample *BlockPlace() {
    ReserveFor(kBlockSamples);
    Populate();
    return in_hot ? hot : RoomAfter(n);
  }
  // Where a span of up to two blocks is read: hot when filling (Append may write more than a
  // piece of it holds, over the pieces after it), else the room after the first `keep` samples.
  sample *SpanPlace(int32_t samples, int32_t keep) {
    ReserveFor(samples);
    Populate();
    return fill ? hot : RoomAfter(std::max(n, keep));
  }
  // The free room after the first `from` samples, at its next 64-byte boundary.
  sample *RoomAfter(int32_t from) {
    auto tail = reinterpret_cast<uintptr_t>(s + from);
    return s + from + (kReadAlign - tail % kReadAlign) % kReadAlign / kSampleSize;
  }
  void ReplaceBy(const sample &one) {
    Reserve(1, 3);
    s[0] = one;
    n = raw = 1;
    in_hot = false;
  }
  // Appends from[0 .. count), a block read where BlockPlace said or a piece of a span read
  // where SpanPlace said. `widest`: the largest step in time inside them when known, else NaN.
  void Append(sample *from, int32_t count, int step, double widest) {
    Reserve(int64_t{n} + count, step);
    sample *out = s + n;
    raw += count;
    const sample *prev = n > 0 ? &s[n - 1] : nullptr;
    if (fill && InHot(from)) {
      if (widest <= threshold) {
        // Only the step from the sample before can be a gap.
        if (prev != nullptr && from[0].t - prev->t > threshold) {
          *out++ = sample{from[0].t, prev->v};
          n++;
        }
        memcpy(out, from, static_cast<size_t>(count) * kSampleSize);
        n += count;
        in_hot = false;
        return;
      }
      int32_t written = fill_holds(from, count, prev, threshold, out);
      in_hot = written > count;
      n += written;
      return;
    }
    if (!fill || count_holds(from, count, prev, threshold) == 0) {
      // Read into the room: without holds it only moves down to its place.
      if (from != out) memmove(out, from, static_cast<size_t>(count) * kSampleSize);
      n += count;
      return;
    }
    // With holds it takes more room than it was read into: it is written from hot, where the
    // blocks after it are read.
    memcpy(hot, from, static_cast<size_t>(count) * kSampleSize);
    n += fill_holds(hot, count, prev, threshold, out);
    in_hot = true;
  }
  bool InHot(const sample *p) const {
    auto at = reinterpret_cast<uintptr_t>(p), begin = reinterpret_cast<uintptr_t>(hot);
    return hot != nullptr && at >= begin && at < begin + kSpanSamples * sizeof(sample);
  }
};

// What block_range takes from a block whose times never decrease, found by bisection: the
// same samples.
block_take OrderedRange(const sample *block, int32_t n, double t0, double t1) {
  double first_t = block[0].t, last_t = block[n - 1].t;
  if (t0 > last_t) return {n - 1, 1, true, false};
  if (first_t < t0) {
    const sample *at =
        std::partition_point(block + 1, block + n, [=](const sample &x) { return x.t < t0; });
    auto i = static_cast<int32_t>(at - block);
    return {i - 1, n - (i - 1), false, false};
  }
  if (last_t <= t1) return {0, n, false, false};
  const sample *at =
      std::partition_point(block, block + n - 1, [=](const sample &x) { return !(x.t > t1); });
  return {0, static_cast<int32_t>(at - block) + 1, false, true};
}

// Takes what the range wants from one piece of a block (all of a block, or the part a span
// read of it) and sets *past_end when it reaches past t1.
// `indexed`: the piece lies in an ordered block of the index, or null.
void UsePiece(Result &r, sample *piece, int32_t n, const block_index::block *indexed, double t0,
              double t1, int32_t *past_end) {
  block_take take =
      indexed != nullptr ? OrderedRange(piece, n, t0, t1) : block_range(piece, n, t0, t1);
  if (take.replace) {
    r.ReplaceBy(piece[take.from]);
    return;
  }
  r.Append(piece + take.from, take.count, take.past_end ? 2 : (take.from > 0 ? 3 : 1),
           indexed != nullptr ? indexed->widest : NAN);
  *past_end = take.past_end;
}

// Where in block `block` the first sample at or after t (after_t: later than t) most likely
// stands, from the index alone: the block's samples spread evenly after the last sample of the
// block before (or from `first_t`, the file's first, for block 0).
int32_t GuessInBlock(const block_index *b, int32_t block, double first_t, double t) {
  const double from_t = block > 0 ? b->at[block - 1].last.t : first_t;
  const double to_t = b->at[block].last.t;
  const double from_at = block > 0 ? -1 : 0;
  if (!(t > from_t) || !(to_t > from_t)) return 0;
  const double at = from_at + (t - from_t) / (to_t - from_t) * (kBlockSamples - 1 - from_at);
  if (!(at < kBlockSamples)) return kBlockSamples - 1;
  return static_cast<int32_t>(at);
}

// The first read of a file whose range starts in an ordered indexed block. It does not read
// that block from its start: it reads from a little before where t0 is guessed to stand to
// the block's end, and on into the next block when that one is ordered too, up to a little
// after where t1 is guessed to stand (the whole block when the range goes further, its first
// sample when the range ends before it); all in one read. The pieces give the result what the
// whole blocks would. Returns the offset where block reads go on, or -1 when it read nothing
// into the result: no such block, a read that failed or came short, samples that do not match
// the index (which is dropped: the file changed), or a guess that was too late.
off_t ReadSpan(int fd, file_entry *e, double t0, double t1, Result &r, int32_t *past_end) {
  block_index *b = e->blocks;
  if (b == nullptr || r.raw >= kQueryFilesLimit) return -1;
  const int32_t skip = FirstBlockReaching(b, t0, false);
  if (skip >= b->n || !b->at[skip].ordered) return -1;
  const int32_t from = std::max(0, GuessInBlock(b, skip, e->beg_pt.t, t0) - kGuessMargin);
  const int32_t head = kBlockSamples - from;
  int32_t tail = 0;  // samples of the next block
  if (skip + 1 < b->n && b->at[skip + 1].ordered) {
    const int32_t end = FirstBlockReaching(b, t1, true);
    if (end <= skip)
      tail = 1;
    else if (end == skip + 1)
      tail = std::min(kBlockSamples, GuessInBlock(b, skip + 1, 0, t1) + 2 + kGuessMargin);
    else
      tail = kBlockSamples;
  }
  const int32_t total = head + tail;
  sample *span = r.SpanPlace(total, skip > 0 ? 1 : 0);
  const off_t offset = (off_t{skip} * kBlockSamples + from) * kSampleSize;
  const ssize_t bytes = ssize_t{total} * kSampleSize;
  ssize_t got;
  do {
    got = pread(fd, span, bytes, offset);
  } while (got < 0 && errno == EINTR);
  if (got != bytes) return -1;
  // The block ends must be where the index says; else the file is not the one indexed.
  if (memcmp(&span[head - 1], &b->at[skip].last, kSampleSize) != 0 ||
      (tail == kBlockSamples &&
       memcmp(&span[total - 1], &b->at[skip + 1].last, kSampleSize) != 0)) {
    DropBlocks(e);
    return -1;
  }
  // The range may start earlier than guessed: then the block is read from its start.
  if (from > 0 && !(span[0].t < t0)) return -1;
  if (skip > 0) r.ReplaceBy(b->at[skip - 1].last);
  UsePiece(r, span, head, &b->at[skip], t0, t1, past_end);
  if (tail > 0 && !*past_end && r.raw < kQueryFilesLimit)
    UsePiece(r, span + head, tail, &b->at[skip + 1], t0, t1, past_end);
  return offset + bytes;
}

// query_files, with hold samples when r.fill.
int32_t RangeRead(file_list *fl, double t0, double t1, Result &r, sample **result, int32_t *count) {
  int32_t past_end = 0;
  char path[kPathSize];
  for (file_entry *e = fl->first; e != nullptr && !past_end; e = e->newer) {
    if (!(e->beg_pt.t > 0 && e->end_pt.t > 0)) continue;
    if (e->end_pt.t < t0) {
      r.ReplaceBy(e->end_pt);
      continue;
    }
    if (file_path(path, fl, e) != 0) continue;
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
      perror("Error reading file ");
      continue;
    }
    off_t at = ReadSpan(fd, e, t0, t1, r, &past_end);
    const bool spanned = at >= 0;
    if (!spanned) at = 0;
    if (past_end || r.raw >= kQueryFilesLimit) {
      close(fd);
      continue;
    }
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    // Blocks whose last sample is before t0 would each just replace the result by that sample:
    // where their last samples are known, start at the first block that reaches t0 instead.
    block_index *blocks = known ? ValidBlocks(e, st) : nullptr;
    if (blocks != nullptr && !spanned) {
      int32_t skip = FirstBlockReaching(blocks, t0, false);
      if (skip > 0) {
        r.ReplaceBy(blocks->at[skip - 1].last);
        at = off_t{skip} * kReadBlockSize;
      }
    }
    int64_t file_samples = known ? st.st_size / kSampleSize - at / kSampleSize : 0;
    if (blocks != nullptr) {
      // The read most likely ends in the first block that reaches past t1.
      const int32_t end =
          std::max(FirstBlockReaching(blocks, t1, true), static_cast<int32_t>(at / kReadBlockSize));
      if (end < blocks->n)
        file_samples =
            std::min(file_samples, (int64_t{end} + 1) * kBlockSamples - at / kSampleSize);
    }
    // Room for the rest of the file (or of the range) up front: one growth per file, not per
    // block.
    if (file_samples > kQueryFilesLimit) file_samples = kQueryFilesLimit;
    r.ReserveFor(std::max<int64_t>(file_samples, 0) + kBlockSamples);

    ssize_t got = 0;
    int32_t untimed = 0;
    while (!past_end && r.raw < kQueryFilesLimit) {
      sample *block = r.BlockPlace();
      // Up to the next block boundary: a read that began inside a block ends with it.
      const size_t want = kReadBlockSize - at % kReadBlockSize;
      do {
        got = pread(fd, block, want, at);
      } while (got < 0 && errno == EINTR);
      int32_t n = got > 0 ? static_cast<int32_t>(got / kSampleSize) : 0;
      // A read that holds no whole sample ends the file; a torn tail is no sample.
      if (n == 0) break;
      // A read that ends inside a sample: the next read starts again at that sample, so later
      // blocks stay aligned (at the end of the file it then finds no whole sample).
      const off_t block_at = at;
      at += off_t{n} * kSampleSize;
      const bool whole = n == kBlockSamples;
      n = DropUntimed(block, n, &untimed);
      if (known && whole && n == kBlockSamples) NoteBlock(e, st, block_at, block);
      if (n == 0) continue;
      UsePiece(r, block, n, nullptr, t0, t1, &past_end);
    }
    if (got < 0) perror("Error reading file ");
    if (untimed > 0) fprintf(stderr, "%d samples without a time skipped in %s\n", untimed, path);
    close(fd);
  }
  if (r.n == 0) {
    ME_Free(r.s);
    r.s = nullptr;
  } else if (r.cap > r.n) {
    // Hand out no more than the result: shrinking keeps the block where it is.
    void *p = ME_Realloc(r.s, r.n * kSampleSize);
    if (p != nullptr) r.s = static_cast<sample *>(p);
  }
  *result = r.s;
  *count = r.n;
  return past_end;
}

}  // namespace

char *new_fname(char *buf, size_t size, const char *point, const char *ext, time_t when) {
  struct tm local;
  char date[10];
  if (localtime_r(&when, &local) == nullptr || strftime(date, sizeof date, "%Y%m%d", &local) == 0)
    return nullptr;
  int len = snprintf(buf, size, "%s.%s.%s", point, date, ext);
  if (len < 0 || static_cast<size_t>(len) >= size) return nullptr;
  return buf;
}

int32_t file_touch(int fd, sample *first, sample *last) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < kSampleSize) return -1;
  // The last whole sample: a torn tail is not a sample.
  off_t last_at = (st.st_size / kSampleSize - 1) * kSampleSize;
  if (ReadFully(fd, first, kSampleSize, 0) != kSampleSize) return -1;
  if (ReadFully(fd, last, kSampleSize, last_at) != kSampleSize) return -1;
  return 0;
}

int32_t file_path(char *buf, const file_list *fl, const file_entry *e) {
  int len = snprintf(buf, kPathSize, "%s/%s", fl->dir, e->filename);
  if (len < 0 || len >= kPathSize) {
    fprintf(stderr, "path too long: %s/%s\n", fl->dir, e->filename);
    return -1;
  }
  return 0;
}

int32_t enum_files(file_list *fl) {
  dirent **names = nullptr;
  int n = scandir(fl->dir, &names, nullptr, CompareNames);
  if (n < 0) {
    fprintf(stderr, "can't open directory '%s'\n", fl->dir);
    return 0;
  }
  size_t prefix = strlen(fl->point);
  char path[kPathSize];
  for (int i = 0; i < n; i++) {
    const char *name = names[i]->d_name;
    if (strncmp(name, fl->point, prefix) != 0) continue;
    file_entry *e = NewEntry(name);
    if (e == nullptr) continue;
    bool ok = false;
    int fd = -1;
    struct stat st;
    if (file_path(path, fl, e) != 0) {
      // reported by file_path
    } else if ((fd = open(path, O_RDONLY)) < 0) {
      fprintf(stderr, "can't open file --> %s\n", name);
    } else if (fstat(fd, &st) != 0) {
      fprintf(stderr, "can't fstat file (%s) --> %s\n", strerror(errno), name);
    } else if (st.st_size < kSampleSize) {
      fprintf(stderr, "wrong file size --> %s\n", name);
    } else if (file_touch(fd, &e->beg_pt, &e->end_pt) != 0) {
      fprintf(stderr, "can't read file (%s) --> %s\n", strerror(errno), name);
    } else if (e->end_pt.t < e->beg_pt.t || std::isnan(e->beg_pt.t) || std::isnan(e->end_pt.t)) {
      fprintf(stderr, "end_pt.t < beg_pt.t --> %s\n", name);
    } else {
      ok = true;
    }
    if (fd >= 0) close(fd);
    if (ok)
      InsertSorted(fl, e);
    else
      FreeEntry(e);
  }
  for (int i = 0; i < n; i++) free(names[i]);
  free(names);
  return 0;
}

block_take block_range(const sample *block, int32_t n, double t0, double t1) {
  double first_t = block[0].t, last_t = block[n - 1].t;
  if (t0 > last_t) return {n - 1, 1, true, false};  // wholly before the range
  if (first_t < t0) {
    // Holds the range start: from the sample before the first one at or after t0, to the end.
    int32_t i = 1;
    while (i < n && !(block[i].t >= t0)) i++;
    return {i - 1, n - (i - 1), false, false};
  }
  if (last_t <= t1) return {0, n, false, false};  // inside the range
  // Holds the range end: up to and including the first sample after t1.
  int32_t i = 0;
  while (i < n - 1 && !(block[i].t > t1)) i++;
  return {0, i + 1, false, true};
}

int32_t query_files(file_list *fl, double t0, double t1, sample **result, int32_t *count) {
  Result r;
  return RangeRead(fl, t0, t1, r, result, count);
}

int32_t query_files_filled(file_list *fl, double t0, double t1, double threshold, sample **result,
                           int32_t *count) {
  Result r;
  r.fill = true;
  r.threshold = threshold;
  alignas(kReadAlign) sample hot[kSpanSamples];
  r.hot = hot;
  return RangeRead(fl, t0, t1, r, result, count);
}

int32_t count_holds(const sample *in, int32_t n, const sample *prev, double threshold) {
  if (n <= 0) return 0;
  int32_t holds = (prev != nullptr && in[0].t - prev->t > threshold) ? 1 : 0;
  for (int32_t i = 1; i < n; i++) holds += in[i].t - in[i - 1].t > threshold;
  return holds;
}

int32_t fill_holds(const sample *in, int32_t n, const sample *prev, double threshold, sample *out) {
  if (n <= 0) return 0;
  // Samples move as one 16-byte vector each.
  using pair = double __attribute__((vector_size(16)));
  static_assert(sizeof(pair) == sizeof(sample));
  sample *o = out;
  pair p;
  int32_t i = 0;
  if (prev != nullptr) {
    memcpy(&p, prev, sizeof p);
  } else {
    memcpy(&p, in, sizeof p);
    memcpy(o++, &p, sizeof p);
    i = 1;
  }
  for (; i < n; i++) {
    pair cur;
    memcpy(&cur, in + i, sizeof cur);
    if (cur[0] - p[0] > threshold) {
      pair hold = cur;
      hold[1] = p[1];
      memcpy(o++, &hold, sizeof hold);
    }
    memcpy(o++, &cur, sizeof cur);
    p = cur;
  }
  return static_cast<int32_t>(o - out);
}

int32_t file_entry_blocks(const file_entry *e) {
  return e->blocks != nullptr ? e->blocks->n : 0;
}

int32_t delete_old_files(file_list *fl, double cutoff) {
  char path[kPathSize];
  file_entry *next = nullptr;
  for (file_entry *e = fl->first; e != nullptr; e = next) {
    next = e->newer;
    if (!(e->end_pt.t < cutoff)) continue;
    if (file_path(path, fl, e) != 0) return -1;
    // The entry goes only once its file is gone, so its data stays visible until then.
    if (remove(path) != 0 && errno != ENOENT) {
      printf("Error removing %s\n", path);
      return -1;
    }
    Unlink(fl, e);
    // Another entry may name the same file: its blocks are gone with it.
    for (file_entry *o = fl->first; o != nullptr; o = o->newer)
      if (strcmp(o->filename, e->filename) == 0) DropBlocks(o);
    FreeEntry(e);
  }
  return 0;
}

file_list *file_list_create(const char *dir, const char *point) {
  auto *fl = static_cast<file_list *>(ME_ZMalloc(sizeof(file_list)));
  if (fl == nullptr) return nullptr;
  fl->dir = ME_Strsav(dir);
  fl->point = ME_Strsav(point);
  if (fl->dir == nullptr || fl->point == nullptr) {
    file_list_destroy(fl);
    return nullptr;
  }
  return fl;
}

void file_list_clear(file_list *fl) {
  while (fl->first != nullptr) {
    file_entry *e = fl->first;
    fl->first = e->newer;
    FreeEntry(e);
  }
  fl->last = nullptr;
}

void file_list_destroy(file_list *fl) {
  if (fl == nullptr) return;
  file_list_clear(fl);
  ME_Free(fl->dir);
  ME_Free(fl->point);
  ME_Free(fl);
}

file_entry *file_list_append(file_list *fl, const char *filename) {
  file_entry *e = NewEntry(filename);
  if (e == nullptr) return nullptr;
  e->older = fl->last;
  if (fl->last)
    fl->last->newer = e;
  else
    fl->first = e;
  fl->last = e;
  return e;
}

int32_t file_append(const file_list *fl, const file_entry *e, const sample *const parts[],
                    const int32_t counts[], int32_t n_parts) {
  char path[kPathSize];
  if (file_path(path, fl, e) != 0) return 0;
  int fd = open(path, O_WRONLY | O_CREAT, kDataFileMode);
  if (fd < 0) {
    fprintf(stderr, "can't open %s: %s\n", path, strerror(errno));
    return 0;
  }
  int32_t written = 0;
  off_t end = lseek(fd, 0, SEEK_END);
  // Start at the last whole sample so a torn tail never misaligns what follows.
  if (end < 0 || lseek(fd, end - end % kSampleSize, SEEK_SET) < 0) {
    fprintf(stderr, "can't seek %s: %s\n", path, strerror(errno));
    close(fd);
    return 0;
  }
  for (int32_t i = 0; i < n_parts; i++) {
    size_t done = 0;
    int32_t rc = WriteFully(fd, reinterpret_cast<const char *>(parts[i]),
                            static_cast<size_t>(counts[i]) * kSampleSize, &done);
    written += static_cast<int32_t>(done / kSampleSize);
    if (rc != 0) {
      fprintf(stderr, "can't write %s: %s\n", path, strerror(errno));
      break;
    }
  }
  if (close(fd) != 0) fprintf(stderr, "can't close %s: %s\n", path, strerror(errno));
  return written;
}
