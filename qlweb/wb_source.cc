// The historian source: exact ranges, processed reads, plots and values at times through the
// historian's cursors; ranges as served through its gap-filled "interpolate" read.
//
// 1. Every cursor or query buffer made here is destroyed by the object that made it, at its end
//    or when that object is destroyed (a client that went away), whichever comes first.
// 2. A served series is the last stored sample before the range (when there is one), the
//    stored samples, a hold sample before every stored sample that follows a gap wider than
//    the point's gap threshold (same time, the old value), and a carry sample at the range end
//    when the last stored sample is earlier. Its rows are marked with one row of look-ahead: a
//    row is a hold when the row before it is stored, it lies more than the threshold after that
//    row with the same value, and the row after it has its time (the stored sample it stands
//    before); the row after a hold is stored. A last row at the range end with the value of the
//    stored row before it is the carry when it lies more than the threshold after it; nearer,
//    a carry and a stored sample at the range end look alike, and the sample in force at the
//    range end tells them apart. Samples that share a time are all stored.
// 3. Each object holds at most one page of rows.
#include "qlweb/wb_source.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

#include "histclient/hc_points.h"
#include "histclient/hc_reads.h"
#include "qlweb/wb_link.h"
#include "tools/qq_time.h"

namespace {

// Samples asked for at a time: enough to make the round trips cheap, few enough that each open
// stream holds well under a megabyte.
constexpr int32_t kSamplesPerPage = 8192;
constexpr int32_t kIntervalsPerPage = hs::kCursorReplyBytes / hs::RowBytes(hs::kIntervalFields);

std::optional<double> Some(double v) {
  return std::isnan(v) ? std::nullopt : std::optional<double>(v);
}

// A client of its own over the shared link, and the historian cursor it made.
class Cursor {
 public:
  explicit Cursor(NodeLink *link) : transport_(link), client_(&transport_) {}
  ~Cursor() { Close(); }
  void Close() {
    if (id_ != 0) client_.CursorDestroy(id_);
    id_ = 0;
  }
  HistorianClient *client() { return &client_; }
  int32_t id_ = 0;

 private:
  LinkTransport transport_;
  HistorianClient client_;
};

// The same value, bit for bit: hold samples carry copies.
bool SameValue(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// The stored samples of [t0, t1]; with bounds, the values in force at both ends around them.
class StoredCursor : public RangeCursor {
 public:
  StoredCursor(NodeLink *link, double t0, double t1, bool bounds)
      : cursor_(link), t0_(t0), t1_(t1), bounds_(bounds) {}

  Outcome Open(const std::string &point) {
    point_ = point;
    if (bounds_) {
      std::vector<AtRow> at;
      const double times[] = {t0_, t1_};
      Outcome o = ValuesAt(cursor_.client(), point, times, &at);
      if (!o.ok()) return o;
      if (at.size() == 2 && !std::isnan(at[0].sample_t))
        start_ = Row{t0_, at[0].sample_v, RowKind::kBound};
      if (at.size() == 2 && !std::isnan(at[1].sample_t))
        end_ = Row{t1_, at[1].sample_v, RowKind::kBound};
    }
    return cursor_.client()->StoredOpen(t0_, t1_, point, &cursor_.id_);
  }

  Outcome Next(std::vector<Row> *page) override {
    if (start_) page->push_back(*start_), start_.reset();
    if (cursor_.id_ == 0) {
      if (end_) page->push_back(*end_), end_.reset();
      return {};
    }
    samples_.clear();
    const Outcome o = cursor_.client()->CursorSamples(cursor_.id_, static_cast<int32_t>(done_),
                                                      kSamplesPerPage, &samples_);
    if (!o.ok()) {
      cursor_.Close();
      return RefusedAfterOpen(point_, o);
    }
    done_ += static_cast<int64_t>(samples_.size());
    for (const sample &s : samples_) page->push_back({s.t, s.v, RowKind::kStored});
    if (static_cast<int32_t>(samples_.size()) < kSamplesPerPage) {
      cursor_.Close();
      if (end_) page->push_back(*end_), end_.reset();
    } else if (done_ >= INT32_MAX - kSamplesPerPage) {
      cursor_.Close();
      return {Outcome::kBadArgument, "more than 2147483647 samples in one read"};
    }
    return {};
  }

  int32_t buffers() const override { return cursor_.id_ != 0 ? 1 : 0; }

 private:
  Cursor cursor_;
  std::string point_;
  double t0_, t1_;
  bool bounds_;
  int64_t done_ = 0;
  std::optional<Row> start_, end_;
  std::vector<sample> samples_;
};

// The historian's gap-filled series of one range, marked row by row (invariant 2).
class ServedCursor : public RangeCursor {
 public:
  // `gap`: the point's gap threshold, as the historian fills by it.
  ServedCursor(NodeLink *link, std::string point, double t1, double gap)
      : transport_(link), client_(&transport_), point_(std::move(point)), t1_(t1), gap_(gap) {}
  ~ServedCursor() override { Close(); }

  Outcome Open(double t0) {
    Outcome o = client_.Interpolate(t0, t1_, point_, &id_);
    if (!o.ok()) {
      id_ = 0;
      return ExplainRefusal(&client_, point_, o);
    }
    o = client_.Length(id_, &count_);
    if (!o.ok()) Close();
    return RefusedAfterOpen(point_, o);
  }

  Outcome Next(std::vector<Row> *out) override {
    while (out->empty() && id_ != 0) {
      if (next_ >= count_) {
        Outcome o;
        if (have_pending_) {
          RowKind kind = RowKind::kStored;
          o = LastKind(&kind);
          if (o.ok()) Give(kind, out);
        }
        have_pending_ = false;
        Close();
        return o;
      }
      page_.clear();
      const int32_t n = std::min(kPageSamples, count_ - next_);
      Outcome o = client_.Read(id_, next_, n, &page_);
      if (!o.ok()) {
        Close();
        return RefusedAfterOpen(point_, o);
      }
      if (page_.empty()) {
        Close();
        return {Outcome::kBadReply, "the historian returned an empty page inside its buffer"};
      }
      next_ += static_cast<int32_t>(page_.size());
      for (const sample &s : page_) {
        if (have_pending_) Give(IsHold(s.t) ? RowKind::kHold : RowKind::kStored, out);
        pending_ = s;
        have_pending_ = true;
      }
    }
    return {};
  }

  int32_t buffers() const override { return id_ != 0 ? 1 : 0; }

 private:
  void Close() {
    if (id_ != 0) client_.Destroy(id_);
    id_ = 0;
  }

  // Whether pending_, followed by a row at next_t, is a hold sample before that row.
  bool IsHold(double next_t) const {
    return have_stored_ && !after_hold_ && next_t == pending_.t && pending_.t - stored_.t > gap_ &&
           SameValue(pending_.v, stored_.v);
  }

  // The kind of pending_ as the series' last row: the carry to the range end, or stored.
  Outcome LastKind(RowKind *kind) {
    *kind = RowKind::kStored;
    if (!have_stored_ || after_hold_ || pending_.t != t1_ || !(stored_.t < t1_) ||
        !SameValue(pending_.v, stored_.v)) {
      return {};
    }
    if (t1_ - stored_.t > gap_) {
      *kind = RowKind::kHold;
      return {};
    }
    std::vector<double> at;
    const double times[] = {t1_};
    const Outcome o = client_.ValueAt(point_, times, &at);
    if (!o.ok()) return RefusedAfterOpen(point_, o);
    if (at.size() == hs::kAtFields && at[hs::kAtSampleT] != t1_) *kind = RowKind::kHold;
    return {};
  }

  void Give(RowKind kind, std::vector<Row> *out) {
    out->push_back({pending_.t, pending_.v, kind});
    after_hold_ = kind == RowKind::kHold;
    if (!after_hold_) have_stored_ = true, stored_ = pending_;
  }

  LinkTransport transport_;
  HistorianClient client_;
  std::string point_;
  double t1_, gap_;
  int32_t id_ = 0, count_ = 0, next_ = 0;
  std::vector<sample> page_;
  sample pending_{}, stored_{};  // the row not yet marked; the last row marked stored
  bool have_pending_ = false, have_stored_ = false, after_hold_ = false;
};

Interval ToInterval(const double *f) {
  Interval i;
  i.t = f[hs::kIntervalStart];
  i.count = static_cast<int64_t>(f[hs::kIntervalCount]);
  i.first = Some(f[hs::kIntervalFirstV]);
  i.first_t = f[hs::kIntervalFirstT];
  i.last = Some(f[hs::kIntervalLastV]);
  i.last_t = f[hs::kIntervalLastT];
  i.min = Some(f[hs::kIntervalMin]);
  i.max = Some(f[hs::kIntervalMax]);
  i.mean = Some(f[hs::kIntervalMean]);
  i.twa = Some(f[hs::kIntervalTwa]);
  i.start = Some(f[hs::kIntervalStartV]);
  i.covered = std::isnan(f[hs::kIntervalCovered]) ? 0 : f[hs::kIntervalCovered];
  return i;
}

class ProcessedCursor : public IntervalCursor {
 public:
  explicit ProcessedCursor(NodeLink *link) : cursor_(link) {}

  Outcome Open(const std::string &point, double t0, double t1, double step) {
    point_ = point;
    const Outcome o = cursor_.client()->ProcessedOpen(t0, t1, step, point, &cursor_.id_);
    return ExplainRefusal(cursor_.client(), point, o);
  }

  Outcome Next(std::vector<Interval> *page) override {
    if (cursor_.id_ == 0) return {};
    fields_.clear();
    const Outcome o = cursor_.client()->CursorRead(
        cursor_.id_, static_cast<int32_t>(done_), kIntervalsPerPage, hs::kIntervalFields, &fields_);
    if (!o.ok()) {
      cursor_.Close();
      return RefusedAfterOpen(point_, o);
    }
    const size_t rows = fields_.size() / hs::kIntervalFields;
    for (size_t r = 0; r < rows; ++r)
      page->push_back(ToInterval(&fields_[r * hs::kIntervalFields]));
    done_ += static_cast<int64_t>(rows);
    if (static_cast<int32_t>(rows) < kIntervalsPerPage) cursor_.Close();
    return {};
  }

 private:
  Cursor cursor_;
  std::string point_;
  int64_t done_ = 0;
  std::vector<double> fields_;
};

class HistorianSource : public Source {
 public:
  explicit HistorianSource(NodeLink *link) : link_(link) {}

  Outcome Points(std::shared_ptr<const PointSet> *points) override {
    // The listing is asked for again once it is a second old, or after the historian stopped
    // answering; requests in between share the last one.
    std::lock_guard<std::mutex> lock(points_mu_);
    const double now = NowSeconds();
    if (listed_ != nullptr && now - listed_at_ <= kListFresh && link_->HasHistorian()) {
      *points = listed_;
      return {};
    }
    auto set = std::make_shared<PointSet>();
    LinkTransport transport(link_);
    int32_t count = 0;
    const Outcome o = ReadPoints(
        &transport,
        [&](const RecordedPoint &r) {
          WebPoint p;
          p.name = r.name;
          p.domain = r.domain;
          p.description = r.description;
          p.unit = r.unit;
          p.low = r.low;
          p.high = r.high;
          if (r.gap > 0) p.gap = r.gap;
          if (r.newest) p.newest_t = r.newest->t, p.newest_v = r.newest->v;
          set->index.emplace(p.name, set->points.size());
          set->points.push_back(std::move(p));
          return true;
        },
        &count);
    if (!o.ok()) {
      listed_ = nullptr;
      return o;
    }
    listed_ = set;
    listed_at_ = now;
    *points = set;
    return {};
  }

  Outcome OpenRange(const std::string &point, double t0, double t1, RangeMode mode,
                    std::unique_ptr<RangeCursor> *cursor) override {
    if (mode == RangeMode::kAsServed) {
      // The rows are marked by the gap threshold the historian fills by.
      std::shared_ptr<const PointSet> all;
      Outcome o = Points(&all);
      if (!o.ok()) return o;
      const WebPoint *p = all->Find(point);
      auto c = std::make_unique<ServedCursor>(link_, point, t1,
                                              p != nullptr ? p->gap : hs::kGapThreshold);
      o = c->Open(t0);
      if (o.ok()) *cursor = std::move(c);
      return o;
    }
    auto c = std::make_unique<StoredCursor>(link_, t0, t1, mode == RangeMode::kBounds);
    Outcome o = c->Open(point);
    if (o.ok()) *cursor = std::move(c);
    return o;
  }

  Outcome OpenIntervals(const std::string &point, double t0, double t1, double step,
                        std::unique_ptr<IntervalCursor> *cursor) override {
    if ((t1 - t0) / step > static_cast<double>(hs::kMaxIntervals))
      return {Outcome::kBadArgument, "too many intervals"};
    auto c = std::make_unique<ProcessedCursor>(link_);
    Outcome o = c->Open(point, t0, t1, step);
    if (o.ok()) *cursor = std::move(c);
    return o;
  }

  Outcome Plot(const std::string &point, double t0, double t1, int32_t columns,
               std::vector<Column> *out) override {
    LinkTransport transport(link_);
    HistorianClient client(&transport);
    std::vector<PlotRow> rows;
    const Outcome o = ReadPlot(&client, point, t0, t1, columns, &rows);
    if (!o.ok()) return o;
    for (const PlotRow &r : rows) {
      out->push_back({r.start, r.count, Some(r.min), Some(r.max), Some(r.open), Some(r.close)});
    }
    return {};
  }

  Outcome ValuesAt(const std::string &point, const std::vector<double> &times,
                   std::vector<std::optional<Row>> *values) override {
    LinkTransport transport(link_);
    HistorianClient client(&transport);
    std::vector<AtRow> rows;
    const Outcome o = ::ValuesAt(&client, point, times, &rows);
    if (!o.ok()) return o;
    for (const AtRow &r : rows) {
      values->push_back(std::isnan(r.sample_t)
                            ? std::nullopt
                            : std::optional<Row>(Row{r.sample_t, r.sample_v, RowKind::kStored}));
    }
    return {};
  }

  Outcome Summarize(const std::string &point, double t0, double t1, Summary *out) override {
    // One interval over the whole range, closed at its end.
    ProcessedCursor c(link_);
    Outcome o = c.Open(point, t0, t1, t1 > t0 ? t1 - t0 : 1);
    if (!o.ok()) return o;
    std::vector<Interval> page;
    o = c.Next(&page);
    if (!o.ok()) return o;
    if (page.empty()) return {};
    const Interval &i = page.front();
    out->count = i.count;
    if (i.count > 0) {
      out->first = Row{i.first_t, *i.first, RowKind::kStored};
      out->last = Row{i.last_t, *i.last, RowKind::kStored};
      out->min = i.min;
      out->max = i.max;
    }
    out->twa = i.twa;
    out->covered = i.covered;
    return {};
  }

  Outcome Newest(const std::string &point, double now, std::optional<Row> *newest) override {
    std::vector<std::optional<Row>> values;
    const Outcome o = ValuesAt(point, {now}, &values);
    if (o.ok() && !values.empty()) *newest = values.front();
    return o;
  }

 private:
  static constexpr double kListFresh = 1.0;  // seconds a listing of the points is used
  NodeLink *link_;
  std::mutex points_mu_;
  std::shared_ptr<const PointSet> listed_;
  double listed_at_ = 0;
};

}  // namespace

const char *RowKindName(RowKind kind) {
  switch (kind) {
    case RowKind::kStored:
      return "stored";
    case RowKind::kBound:
      return "bound";
    case RowKind::kHold:
      return "hold";
  }
  return "stored";
}

std::unique_ptr<Source> MakeHistorianSource(NodeLink *link) {
  return std::make_unique<HistorianSource>(link);
}
