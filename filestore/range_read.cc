// Range reads over a point's data files (query_files, query_files_filled) and the rules they
// share with the historian's memory reads (block_range, hold samples).
//
// Invariants:
//  1. The result holds, in time order, what the blocks give in turn: a block before the range
//     replaces it by its last sample, a block that holds the range start adds from the sample
//     before t0 to its end, a block inside the range adds all of itself, the block that holds
//     the range end adds up to the first sample after t1 and ends the read (past-end flag).
//     Passing over blocks or reading only part of one, where the block index allows it, gives
//     the same samples.
//  2. When filling, every sample of the result whose t exceeds that of the sample before it by
//     more than the threshold has a hold sample in front of it (filedb.h).
//  3. A piece of a block is read either into the result's free room, which already holds what
//     Append will write for it, or into `hot`, outside the result: the result grows only while
//     no piece lies in its room, so a growth never moves a piece that is still to be used.
//  4. A result that cannot grow ends the read: its message is printed once, with the number of
//     the step it failed in, the result is released and the caller gets -1 and nothing else.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "filestore/block_index.h"
#include "filestore/filedb.h"
#include "util/me_util.h"

using filestore::FirstBlockReaching;
using filestore::GuessInBlock;

namespace {

// The steps of a range read whose result may have to grow. The numbers are those of the
// "can't realloc (N) in query_files" messages.
enum class Grow {
  kAhead = 0,       // room reserved ahead of the blocks: a failure is quiet, the step then grows
  kWholeBlock = 1,  // appending a block inside the range
  kRangeEnd = 2,    // appending the block that holds the range end
  kRangeStart = 3,  // appending the block that holds the range start; replacing the result by
                    // the last sample before the range belongs to it too
};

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

// The growing result of a range read. Blocks are read straight into its free room; it grows by
// realloc, which moves large blocks by remapping, not copying; the caller gets it trimmed.
// When filling, hold samples are inserted while each block is still in the cache: a block
// without holds stays where it was read; one with holds is written from `hot`, a small buffer
// of its own, where the blocks that follow such a block are read. A piece for which the room
// ahead could not be reserved is read into hot as well (invariant 3).
struct Result {
  sample *s = nullptr;
  int32_t n = 0;    // samples held, hold samples included
  int32_t raw = 0;  // samples taken from the files; the limit counts these
  int64_t cap = 0;
  int64_t populated = 0;  // the room up to here was populated
  bool fill = false;
  bool failed = false;  // a growth failed: the read ends (invariant 4)
  double threshold = 0;
  sample *hot = nullptr;  // two blocks, outside the result
  bool in_hot = false;    // the last block got holds: read the next one into hot

  bool Full() const { return raw >= kQueryFilesLimit; }
  bool Done(int32_t past_end) const { return past_end || failed || Full(); }

  // Room for at least want samples. The growth by half is tried first, then want alone; a
  // failure of any step but kAhead prints that step's message and marks the read failed.
  bool Reserve(int64_t want, Grow step) {
    if (want <= cap) return true;
    int64_t grown = std::max(want, cap + cap / 2);
    void *p = Realloc(grown);
    if (p == nullptr && grown > want) p = Realloc(grown = want);
    if (p == nullptr) {
      if (step != Grow::kAhead) Fail(step);
      return false;
    }
    s = static_cast<sample *>(p);
    cap = grown;
    populated = n;
    return true;
  }
  void *Realloc(int64_t samples) const {
    return samples * kSampleSize > INT32_MAX
               ? nullptr
               : ME_Realloc(s, static_cast<int32_t>(samples * kSampleSize));
  }
  void Fail(Grow step) {
    fprintf(stderr, "can't realloc (%d) in query_files\n", static_cast<int>(step));
    failed = true;
  }
  // Whether the room after the first `from` samples takes a piece of `samples` read at its
  // next 64-byte boundary and everything Append writes for it.
  bool HasRoom(int64_t from, int32_t samples) const {
    return cap >= from + (fill ? 2 * int64_t{samples} + 1 : samples) + kAlignSamples;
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
  // Room ahead for `samples` more from the files, with what filling may add to them.
  void ReserveAhead(int64_t samples) {
    Reserve(int64_t{n} + (fill ? 2 * samples + 1 : samples) + kBlockSamples + kAlignSamples,
            Grow::kAhead);
  }
  // Where the next block is read: hot, or the free room at its next 64-byte boundary.
  sample *BlockPlace() {
    ReserveAhead(kBlockSamples);
    Populate();
    return in_hot || !HasRoom(n, kBlockSamples) ? hot : RoomAfter(n);
  }
  // Where a span of up to two blocks is read: hot when filling (Append may write more than a
  // piece of it holds, over the pieces after it), else the room after the first `keep` samples.
  sample *SpanPlace(int32_t samples, int32_t keep) {
    ReserveAhead(samples);
    Populate();
    const int32_t from = std::max(n, keep);
    return fill || !HasRoom(from, samples) ? hot : RoomAfter(from);
  }
  // The free room after the first `from` samples, at its next 64-byte boundary.
  sample *RoomAfter(int32_t from) {
    auto tail = reinterpret_cast<uintptr_t>(s + from);
    return s + from + (kReadAlign - tail % kReadAlign) % kReadAlign / kSampleSize;
  }
  // Steps 2 and 3.1: the result becomes the one sample before the range seen last.
  void ReplaceBy(const sample &one) {
    if (!Reserve(1, Grow::kRangeStart)) return;
    s[0] = one;
    n = raw = 1;
    in_hot = false;
  }
  // Appends from[0 .. count), a block read where BlockPlace said or a piece of a span read
  // where SpanPlace said. `widest`: the largest step in time inside them when known, else NaN.
  void Append(sample *from, int32_t count, Grow step, double widest) {
    const sample *prev0 = n > 0 ? &s[n - 1] : nullptr;
    // Only a piece in hot can meet a result without room (invariant 3): growing moves nothing
    // that is still to be read.
    if (!HasRoom(n, count) &&
        !Reserve(int64_t{n} + count + (fill ? count_holds(from, count, prev0, threshold) : 0),
                 step))
      return;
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
      // Read into the room (or hot): without holds it only moves down to its place.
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

// The step a take belongs to (invariant 1).
Grow StepOf(const block_take &take) {
  if (take.past_end) return Grow::kRangeEnd;
  return take.from > 0 ? Grow::kRangeStart : Grow::kWholeBlock;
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
  r.Append(piece + take.from, take.count, StepOf(take), indexed != nullptr ? indexed->widest : NAN);
  if (!r.failed) *past_end = take.past_end;
}

// How many samples of the next indexed block a span read takes after the block `skip` that
// holds t0: 0 when that block is not ordered (or not indexed), its first sample when the range
// ends before it, a little past where t1 is guessed to stand, or all of it.
int32_t SpanTail(const block_index *b, int32_t skip, double t1) {
  if (skip + 1 >= b->n || !b->at[skip + 1].ordered) return 0;
  const int32_t end = FirstBlockReaching(b, t1, true);
  if (end <= skip) return 1;
  if (end == skip + 1)
    return std::min(kBlockSamples, GuessInBlock(b, skip + 1, 0, t1) + 2 + kGuessMargin);
  return kBlockSamples;
}

// The first read of a file whose range starts in an ordered indexed block. It does not read
// that block from its start: it reads from a little before where t0 is guessed to stand to
// the block's end, and on into the next block when that one is ordered too (SpanTail); all in
// one read. The pieces give the result what the whole blocks would. Returns the offset where
// block reads go on, or -1 when it read nothing into the result: no such block, a read that
// failed or came short, samples that do not match the index (which is dropped: the file
// changed), or a guess that was too late.
off_t ReadSpan(int fd, file_entry *e, double t0, double t1, Result &r, int32_t *past_end) {
  block_index *b = e->blocks;
  if (b == nullptr || r.Full()) return -1;
  const int32_t skip = FirstBlockReaching(b, t0, false);
  if (skip >= b->n || !b->at[skip].ordered) return -1;
  const int32_t from = std::max(0, GuessInBlock(b, skip, e->beg_pt.t, t0) - kGuessMargin);
  const int32_t head = kBlockSamples - from;
  const int32_t tail = SpanTail(b, skip, t1);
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
    filestore::DropBlocks(e);
    return -1;
  }
  // The range may start earlier than guessed: then the block is read from its start.
  if (from > 0 && !(span[0].t < t0)) return -1;
  if (skip > 0) r.ReplaceBy(b->at[skip - 1].last);
  if (!r.failed) UsePiece(r, span, head, &b->at[skip], t0, t1, past_end);
  if (tail > 0 && !r.Done(*past_end))
    UsePiece(r, span + head, tail, &b->at[skip + 1], t0, t1, past_end);
  return offset + bytes;
}

// Where the block reads of a file start when no span read went first: at the first block that
// reaches t0 where the index knows the blocks before it, whose last samples would each just
// replace the result (the last of them does so here); else at the start.
off_t FirstBlockAt(const block_index *blocks, double t0, Result &r) {
  if (blocks == nullptr) return 0;
  const int32_t skip = FirstBlockReaching(blocks, t0, false);
  if (skip == 0) return 0;
  r.ReplaceBy(blocks->at[skip - 1].last);
  return off_t{skip} * kReadBlockSize;
}

// The samples the block reads from `at` will most likely take: the rest of the file, or up to
// the end of the first indexed block that reaches past t1; at most the limit.
int64_t SamplesAhead(const block_index *blocks, const struct stat *st, off_t at, double t1) {
  if (st == nullptr) return 0;
  int64_t samples = st->st_size / kSampleSize - at / kSampleSize;
  if (blocks != nullptr) {
    const int32_t end =
        std::max(FirstBlockReaching(blocks, t1, true), static_cast<int32_t>(at / kReadBlockSize));
    if (end < blocks->n)
      samples = std::min(samples, (int64_t{end} + 1) * kBlockSamples - at / kSampleSize);
  }
  return std::clamp<int64_t>(samples, 0, kQueryFilesLimit);
}

// Step 3: reads the file's blocks from `at` until the range end, the end of the file, the
// limit or a failure. `st` (null when unknown) lets whole blocks read in order from the start
// go into the index. Read errors and samples without a time are reported with `path`.
void ReadBlocks(int fd, file_entry *e, const struct stat *st, off_t at, double t0, double t1,
                Result &r, int32_t *past_end, const char *path) {
  ssize_t got = 0;
  int32_t untimed = 0;
  while (!r.Done(*past_end)) {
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
    if (st != nullptr && whole && n == kBlockSamples) filestore::NoteBlock(e, *st, block_at, block);
    if (n == 0) continue;
    UsePiece(r, block, n, nullptr, t0, t1, past_end);
  }
  if (got < 0) perror("Error reading file ");
  if (untimed > 0) fprintf(stderr, "%d samples without a time skipped in %s\n", untimed, path);
}

// Step 3 for one file that ends at or after t0: a span read where the index allows it, then
// block reads up to the range end.
void ReadFile(const file_list *fl, file_entry *e, double t0, double t1, Result &r,
              int32_t *past_end) {
  char path[kPathSize];
  if (file_path(path, fl, e) != 0) return;
  // Without blocking, and only a regular file: a FIFO under the name must not stop the reader.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    perror("Error reading file ");
    return;
  }
  // A span read needs no fstat: it takes samples only where the block ends it reads are the
  // index's, which nothing but the indexed file gives (a FIFO or a directory reads nothing).
  off_t at = ReadSpan(fd, e, t0, t1, r, past_end);
  if (!r.Done(*past_end)) {
    struct stat st;
    const struct stat *known = fstat(fd, &st) == 0 ? &st : nullptr;
    if (known != nullptr && !S_ISREG(st.st_mode)) {
      fprintf(stderr, "not a regular file, skipped --> %s\n", path);
      filestore::DropBlocks(e);  // not the file indexed
      close(fd);
      return;
    }
    block_index *blocks = known != nullptr ? filestore::ValidBlocks(e, st) : nullptr;
    if (at < 0) at = FirstBlockAt(blocks, t0, r);
    // Room for the rest of the file (or of the range) up front: one growth per file, not per
    // block.
    r.ReserveAhead(SamplesAhead(blocks, known, at, t1) + kBlockSamples);
    ReadBlocks(fd, e, known, at, t0, t1, r, past_end, path);
  }
  close(fd);
}

// Step 6: hands out the result, trimmed, or nothing after a failure.
int32_t HandOut(Result &r, int32_t past_end, sample **result, int32_t *count) {
  if (r.failed || r.n == 0) {
    ME_Free(r.s);
    r.s = nullptr;
    r.n = 0;
  } else if (r.cap > r.n) {
    // Hand out no more than the result: shrinking keeps the block where it is.
    void *p = ME_Realloc(r.s, r.n * kSampleSize);
    if (p != nullptr) r.s = static_cast<sample *>(p);
  }
  *result = r.s;
  *count = r.n;
  return r.failed ? -1 : past_end;
}

// query_files, with hold samples when r.fill.
int32_t RangeRead(file_list *fl, double t0, double t1, Result &r, sample **result, int32_t *count) {
  int32_t past_end = 0;
  for (file_entry *e = fl->first; e != nullptr && !past_end && !r.failed; e = e->newer) {
    if (!(e->beg_pt.t > 0 && e->end_pt.t > 0)) continue;  // step 1
    if (e->end_pt.t < t0)
      r.ReplaceBy(e->end_pt);  // step 2
    else
      ReadFile(fl, e, t0, t1, r, &past_end);
  }
  return HandOut(r, past_end, result, count);
}

}  // namespace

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
  alignas(kReadAlign) sample hot[kSpanSamples];
  r.hot = hot;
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
