// The historian source: exact ranges, processed reads, plots and values at times through the
// historian's cursors; ranges as served through its gap-filled "interpolate" read.
//
// 1. Every cursor or query buffer made here is destroyed by the object that made it, at its end
//    or when that object is destroyed (a client that went away), whichever comes first.
// 2. A served series is the last stored sample before the range (when there is one), the
//    stored samples, a hold sample before every stored sample that follows a gap (same time,
//    the old value), and a carry sample at the range end when the last stored sample is
//    earlier. Its rows are marked with one row of look-ahead: a row followed by a row of the
//    same time is a hold; a last row at the range end that repeats the value before it is the
//    carry.
// 3. Each object holds at most one page of rows.
#include "qlweb/wb_source.h"

#include <algorithm>
#include <atomic>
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

// The historian's gap-filled series of one range, marked row by row.
class ServedCursor : public RangeCursor {
 public:
  ServedCursor(NodeLink *link, std::string point, double t1)
      : transport_(link), client_(&transport_), point_(std::move(point)), t1_(t1) {}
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
        if (have_pending_) {
          const bool carry =
              have_prev_ && pending_.t == t1_ && prev_.t < t1_ && pending_.v == prev_.v;
          out->push_back({pending_.t, pending_.v, carry ? RowKind::kHold : RowKind::kStored});
        }
        have_pending_ = false;
        Close();
        break;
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
        if (have_pending_) {
          const bool hold = s.t == pending_.t;
          out->push_back({pending_.t, pending_.v, hold ? RowKind::kHold : RowKind::kStored});
          if (!hold) have_prev_ = true, prev_ = pending_;
        }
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

  LinkTransport transport_;
  HistorianClient client_;
  std::string point_;
  double t1_;
  int32_t id_ = 0, count_ = 0, next_ = 0;
  std::vector<sample> page_;
  sample pending_{}, prev_{};
  bool have_pending_ = false, have_prev_ = false;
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
      auto c = std::make_unique<ServedCursor>(link_, point, t1);
      Outcome o = c->Open(t0);
      if (o.ok()) *cursor = std::move(c);
      return o;
    }
    auto c = std::make_unique<StoredCursor>(link_, t0, t1, mode == RangeMode::kBounds);
    Outcome o = c->Open(point);
    if (o.ok()) *cursor = std::move(c);
    return o;
  }

  Outcome OpenIntervals(const std::string &point, double t0, double step, int64_t n,
                        std::unique_ptr<IntervalCursor> *cursor) override {
    if (n > hs::kMaxIntervals) return {Outcome::kBadArgument, "too many intervals"};
    auto c = std::make_unique<ProcessedCursor>(link_);
    // The end a hair before the last interval's end, so that no further interval starts.
    const double t1 = t0 + step * static_cast<double>(n);
    Outcome o = c->Open(point, t0, std::nextafter(t1, t0), step);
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
