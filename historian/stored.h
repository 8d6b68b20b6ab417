// The stored series of a history: every sample of its data files (oldest file first), then
// what memory holds (old_buf, new_buf), exactly as stored, without hold samples. A snapshot
// fixes what the series holds at one moment, so that a read in several requests sees neither
// the samples that arrive meanwhile nor those that a flush moves from memory to a file twice.
// A scan walks the samples of a time range in stored order. Used by the exact and processed
// reads (historian/reads.cc, historian/processed.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "historian/quorlog.h"

struct stored_part {
  std::string path;  // a data file
  int64_t n;         // its whole samples when the snapshot was taken
};

struct stored_series {
  std::vector<stored_part> files;  // in the order of the file list
  std::vector<sample> memory;      // old_buf, then new_buf
  double now;                      // the time of the snapshot, seconds since the epoch
};

// Takes the snapshot of h at time now. Files that do not exist (yet) hold nothing.
void stored_snapshot(const history *h, double now, stored_series *out);

// What the scans learn of one chunk of a data file (its samples with a time): kept while the
// file exists, so that later scans pass over the chunk, or take it whole, without reading it.
struct chunk_facts {
  double min_t = std::numeric_limits<double>::infinity();
  double max_t = -std::numeric_limits<double>::infinity();
  double first_t = std::numeric_limits<double>::infinity();
  sample latest{};       // the greatest t, stored last among equal times
  bool ordered = true;   // its times never decrease
  bool untimed = false;  // it holds samples without a time
  // Of an ordered chunk: its samples' count, first and last, the sum and extremes of their
  // values (min and max by the rule v < lo ? v : lo from the first value), and the area under
  // the step curve from its first sample to its last.
  int32_t n = 0;
  sample first{}, last{};
  double sum = 0, min_v = 0, max_v = 0, area = 0;
  bool empty() const { return !(min_t <= max_t); }
};

// The samples of a snapshot whose t lies in [t0, t1], in stored order, a span at a time.
// Samples without a time (NaN, found only in damaged files) are left out, as every read does.
// While it runs it learns what lies outside the range: the sample in force just before it
// (prior: the greatest t below t0, the one stored last among equal times), whether any sample
// lies after it, and whether the samples up to t1 come in time order. Chunks of the data files
// whose times it has seen once are passed over from then on when they lie outside the range.
class stored_scan {
 public:
  stored_scan(const stored_series *series, double t0, double t1);
  ~stored_scan();
  stored_scan(const stored_scan &) = delete;
  stored_scan &operator=(const stored_scan &) = delete;

  // The next samples of the range: *span (valid until the next call) and *count > 0; 0 at the
  // end of the series; -1 when a data file cannot be read (reported on standard error).
  // With a filter set (take_whole) and `whole` given, a chunk whose facts are known, whose
  // times never decrease, that lies wholly inside the range and after every sample before it,
  // is offered to the filter first: when it takes it, the call returns 1 with *count 0 and
  // *whole pointing at its facts (valid until the next call), and the chunk is not read.
  int32_t next(const sample **span, int32_t *count, const chunk_facts **whole = nullptr);
  void take_whole(std::function<bool(const chunk_facts &)> filter) { filter_ = std::move(filter); }
  // Closes the file the scan has open; the next call of next() opens it again.
  void suspend();
  // Starts again from the beginning of the series.
  void rewind();

  bool has_prior() const { return has_prior_; }
  const sample &prior() const { return prior_; }
  bool later() const { return later_; }  // some sample has t > t1
  // No sample with t <= t1 came earlier in time than one stored before it.
  bool ordered() const { return ordered_; }

 private:
  int32_t NextChunk(const sample **span, int32_t *count, const chunk_facts **whole);
  void Learn(const chunk_facts &f);
  int32_t Take(sample *s, int32_t n, bool sorted, const sample **span, int32_t *count);

  const stored_series *series_;
  double t0_, t1_;
  size_t part_ = 0;   // files first, then memory (part_ == files.size())
  int64_t next_ = 0;  // next sample of the part
  int fd_ = -1;
  std::vector<sample> buf_;
  bool has_prior_ = false;
  sample prior_{};
  bool later_ = false;
  bool ordered_ = true;
  bool seen_ = false;  // a sample with t <= t1 was seen; last_ is the latest of them
  double last_ = 0;
  std::function<bool(const chunk_facts &)> filter_;
};

// Forgets what the scans learned of the data files (for tests of the store).
void stored_forget_index();
