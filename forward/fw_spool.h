// qlforward's spool: the samples read from the historian wait on disk until the receiver has
// taken them, so that nothing is lost while it is down or slow, nor across a restart of
// qlforward. A directory of segment files of fixed-size records, the point names they refer
// to, and a state file with the send position, the newest time taken of each point and the
// counters. Bounded: past its limit the oldest segment goes, its unsent samples counted as
// dropped. Thread-safe: the reader of the historian appends, the sender takes and commits.
#pragma once

#include <climits>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fw {

// One spooled sample: 24 bytes on disk (point index u32, 4 zero bytes, t ms i64, v f64, LE).
struct Record {
  uint32_t point = 0;
  int64_t t_ms = 0;
  double v = 0;
};
constexpr size_t kRecordSize = 24;
constexpr uint32_t kSegmentRecords = 4096;

struct Counters {
  int64_t spooled = 0;   // taken from the historian into the spool, ever
  int64_t sent = 0;      // accepted by the receiver, ever
  int64_t dropped = 0;   // lost to the spool's limit, ever
  int64_t rejected = 0;  // refused by the receiver for good (4xx), ever
  int64_t unusable = 0;  // records found at open that cannot be right, never sent (this run)
};

// A batch taken for sending: records of one segment from a position.
struct Batch {
  uint64_t segment = 0;
  uint32_t first = 0;  // index of the first record in the segment
  std::vector<Record> records;
};

class Spool {
 public:
  // `limit`: samples the spool holds at most (rounded up to whole segments, at least two).
  Spool(std::string dir, int64_t limit) : dir_(std::move(dir)), limit_(limit) {}

  // Opens (or makes) the directory and reads its state; a record torn by a crash is cut off.
  // Unsent records that cannot be right (a point outside the point table, a time not after the
  // point's previous record or later than `latest_ms`, past what can have been read) are
  // counted as unusable, logged and never sent; they leave the newest times alone. False with
  // *error when the directory cannot be used.
  bool Open(std::string *error, int64_t latest_ms = INT64_MAX);

  // The index of a point's name in the spool, added when new.
  uint32_t PointIndex(const std::string &name);
  const std::string &PointName(uint32_t index);
  // The newest time taken of a point (ms), INT64_MIN when none.
  int64_t Newest(uint32_t point);

  // Appends samples (each newer than Newest of its point), drops the oldest segment when the
  // spool is over its limit, syncs and saves the state. False with *error when the disk refuses
  // (nothing of the failed part is counted as spooled; the newest times stay as they were).
  bool Append(const std::vector<Record> &records, std::string *error);

  // Up to `most` unsent records from the send position, of one segment.
  Batch Take(size_t most);
  // The receiver took (or refused for good) the first `handled` records of `batch`: `sent` and
  // `rejected` of them. Moves the send position past them, removes segments that are wholly
  // sent, saves the state. Ends the batch's flight (also with handled 0).
  void Commit(const Batch &batch, size_t handled, int64_t sent, int64_t rejected);

  Counters counters();
  int64_t Unsent();  // samples waiting in the spool

 private:
  std::string SegmentPath(uint64_t segment) const;
  bool SaveStateLocked(std::string *error);
  bool LoadState(std::string *error);
  bool SavePointsLocked(std::string *error);
  // Records in segment `s` (its file size / kRecordSize).
  uint32_t SegmentCount(uint64_t s) const;
  void DropOldestLocked();
  void RemoveSentLocked();

  std::mutex mu_;
  std::string dir_;
  int64_t limit_;
  std::vector<std::string> points_;
  std::vector<int64_t> newest_;     // per point
  std::vector<uint64_t> segments_;  // existing segment numbers, ascending
  std::vector<uint32_t> counts_;    // records in each of them
  // Unsent records found unusable at open, as (segment, index): passed over by Take.
  std::set<std::pair<uint64_t, uint32_t>> unusable_;
  uint64_t read_segment_ = 0;  // the send position: segment and record index
  uint32_t read_index_ = 0;
  uint64_t in_flight_ = UINT64_MAX;  // the segment of the batch being sent, if any
  Counters counters_;
  int64_t unsent_ = 0;
};

}  // namespace fw
