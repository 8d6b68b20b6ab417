// What qlweb asks of the historian, behind one small interface: the recorded points, ranges
// (exact, with bounds, or as served), processed reads per interval, values at times and
// summaries. Every read is a cursor that hands out pages, so nothing is held whole; a cursor
// destroys the historian's query buffer it made when it is destroyed, however it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "histclient/hc_client.h"

class NodeLink;

// A recorded point as qlweb shows it.
struct WebPoint {
  std::string name;  // as the historian records it
  std::string domain = "default";
  std::string description;
  std::string unit;
  std::optional<double> low, high;           // the normal range, when configured
  double gap = 2.0;                          // seconds without a sample that make a gap
  std::optional<double> newest_t, newest_v;  // the newest sample, when listed
};

// The recorded points in the historian's order, and where each name is.
struct PointSet {
  std::vector<WebPoint> points;
  std::unordered_map<std::string, size_t> index;
  const WebPoint *Find(const std::string &name) const {
    const auto it = index.find(name);
    return it == index.end() ? nullptr : &points[it->second];
  }
};

enum class RangeMode { kExact, kBounds, kAsServed };
enum class RowKind { kStored, kBound, kHold };
const char *RowKindName(RowKind kind);

struct Row {
  double t = 0, v = 0;
  RowKind kind = RowKind::kStored;
};

// The statistics of one interval [t, t + step) of stored samples, and of the step curve.
struct Interval {
  double t = 0;
  int64_t count = 0;  // stored samples in the interval
  std::optional<double> first, last, min, max, mean;
  double first_t = 0, last_t = 0;  // when first and last were taken (count > 0)
  std::optional<double> twa;       // time-weighted mean of the step curve where it is known
  std::optional<double> start;     // the value in force at t
  double covered = 0;              // seconds of the interval with a value in force
};

// One column of a chart: the extremes of the step curve over it (none: no value in force).
struct Column {
  double t = 0;
  int64_t count = 0;  // stored samples in the column
  std::optional<double> min, max, open, close;
};

class RangeCursor {
 public:
  virtual ~RangeCursor() = default;
  // Appends the next rows to *page; an empty page once the range is done.
  virtual Outcome Next(std::vector<Row> *page) = 0;
  // The query buffers this cursor holds in the historian now.
  virtual int32_t buffers() const = 0;
};

class IntervalCursor {
 public:
  virtual ~IntervalCursor() = default;
  // Appends the next complete intervals to *page; empty once every interval was given.
  virtual Outcome Next(std::vector<Interval> *page) = 0;
};

struct Summary {
  int64_t count = 0;
  std::optional<Row> first, last;
  std::optional<double> min, max, twa;
  double covered = 0;  // seconds of the range with a value in force
};

// The historian's side of each read. Outcome kRefused for a point the historian does not
// record, kReadFailed for a read of a recorded point that it refused (histclient/hc_reads.h),
// kUnreachable when it is not running.
class Source {
 public:
  virtual ~Source() = default;
  // The recorded points, as listed at most a second ago (shared: never changed once made).
  virtual Outcome Points(std::shared_ptr<const PointSet> *points) = 0;
  virtual Outcome OpenRange(const std::string &point, double t0, double t1, RangeMode mode,
                            std::unique_ptr<RangeCursor> *cursor) = 0;
  // Intervals of `step` seconds from t0, the last one ending at t1 and closed there.
  virtual Outcome OpenIntervals(const std::string &point, double t0, double t1, double step,
                                std::unique_ptr<IntervalCursor> *cursor) = 0;
  // `columns` equal columns over [t0, t1] (t0 < t1), computed next to the data.
  virtual Outcome Plot(const std::string &point, double t0, double t1, int32_t columns,
                       std::vector<Column> *out) = 0;
  // The value in force (the last stored sample at or before) at each of `times`, ascending.
  virtual Outcome ValuesAt(const std::string &point, const std::vector<double> &times,
                           std::vector<std::optional<Row>> *values) = 0;
  virtual Outcome Summarize(const std::string &point, double t0, double t1, Summary *out) = 0;
  // The point's newest stored sample at or before now, when it has one.
  virtual Outcome Newest(const std::string &point, double now, std::optional<Row> *newest) = 0;
};

// The source over the historian's cursors (exact and processed reads) and, for ranges as
// served, its gap-filled "interpolate" read.
std::unique_ptr<Source> MakeHistorianSource(NodeLink *link);
