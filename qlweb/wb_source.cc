// The historian source over today's request words: every read is the gap-filled series of
// "interpolate", read in pages and reduced here as the pages come.
//
// 1. A served series is the last stored sample before the range (when there is one), the
//    stored samples, a hold sample before every stored sample that follows a gap (same time,
//    the old value), and a carry sample at the range end when the last stored sample is
//    earlier. Rows are classified with one row of look-ahead: a row followed by a row of the
//    same time is a hold; a last row at the range end that repeats the value before it is the
//    carry.
// 2. A cursor holds at most one page and one row of look-ahead, and its query buffer lives
//    from its open to its end or its destruction, whichever comes first.
#include "qlweb/wb_source.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "qlweb/wb_link.h"
#include "tools/qq_time.h"

namespace {

struct Classified {
  sample s;
  RowKind kind;
};

// The served series of one range, classified row by row.
class ServedSeries {
 public:
  ServedSeries(NodeLink *link, double t1) : transport_(link), client_(&transport_), t1_(t1) {}
  ~ServedSeries() { Close(); }

  Outcome Open(const std::string &point, double t0) {
    Outcome o = client_.Interpolate(t0, t1_, point, &id_);
    if (!o.ok()) {
      id_ = 0;
      return o;
    }
    o = client_.Length(id_, &count_);
    if (!o.ok()) Close();
    return o;
  }

  // The next page of classified rows; empty at the end (the buffer is then destroyed).
  Outcome Next(std::vector<Classified> *out) {
    while (out->empty() && id_ != 0) {
      if (next_ >= count_) {
        if (have_pending_) Emit(pending_, true, out);
        have_pending_ = false;
        Close();
        break;
      }
      page_.clear();
      const int32_t n = std::min(kPageSamples, count_ - next_);
      Outcome o = client_.Read(id_, next_, n, &page_);
      if (!o.ok()) {
        Close();
        return o;
      }
      if (page_.empty()) {
        Close();
        return {Outcome::kBadReply, "the historian returned an empty page inside its buffer"};
      }
      next_ += static_cast<int32_t>(page_.size());
      for (const sample &s : page_) {
        if (have_pending_) {
          const bool hold = s.t == pending_.t;
          out->push_back({pending_, hold ? RowKind::kHold : RowKind::kStored});
          if (!hold) have_prev_ = true, prev_ = pending_;
        }
        pending_ = s;
        have_pending_ = true;
      }
    }
    return {};
  }

  int32_t buffers() const { return id_ != 0 ? 1 : 0; }

 private:
  void Emit(const sample &s, bool last, std::vector<Classified> *out) {
    const bool carry = last && have_prev_ && s.t == t1_ && prev_.t < t1_ && s.v == prev_.v;
    out->push_back({s, carry ? RowKind::kHold : RowKind::kStored});
  }

  void Close() {
    if (id_ != 0) client_.Destroy(id_);
    id_ = 0;
  }

  LinkTransport transport_;
  HistorianClient client_;
  double t1_;
  int32_t id_ = 0, count_ = 0, next_ = 0;
  std::vector<sample> page_;
  sample pending_{}, prev_{};
  bool have_pending_ = false, have_prev_ = false;
};

class ServedRangeCursor : public RangeCursor {
 public:
  ServedRangeCursor(NodeLink *link, double t0, double t1, RangeMode mode)
      : series_(link, t1), t0_(t0), t1_(t1), mode_(mode) {}

  Outcome Open(const std::string &point) { return series_.Open(point, t0_); }

  Outcome Next(std::vector<Row> *page) override {
    while (page->empty() && !done_) {
      rows_.clear();
      Outcome o = series_.Next(&rows_);
      if (!o.ok()) return o;
      if (rows_.empty()) {
        done_ = true;
        if (mode_ == RangeMode::kBounds) FinishBounds(page);
        break;
      }
      for (const Classified &c : rows_) Take(c, page);
    }
    return {};
  }

  int32_t buffers() const override { return series_.buffers(); }

 private:
  void Take(const Classified &c, std::vector<Row> *page) {
    if (mode_ == RangeMode::kAsServed) {
      page->push_back({c.s.t, c.s.v, c.kind});
      return;
    }
    if (c.kind != RowKind::kStored) return;
    if (mode_ == RangeMode::kBounds) {
      if (c.s.t >= t0_ && !start_bound_done_) StartBound(page);
      if (c.s.t > t1_ && !end_bound_done_) EndBound(page);
      if (c.s.t <= t0_) in_force_ = c.s.v, have_in_force_ = true;
    }
    if (c.s.t >= t0_ && c.s.t <= t1_) {
      page->push_back({c.s.t, c.s.v, RowKind::kStored});
      in_force_ = c.s.v, have_in_force_ = true;
    }
  }

  void StartBound(std::vector<Row> *page) {
    start_bound_done_ = true;
    if (have_in_force_) page->push_back({t0_, in_force_, RowKind::kBound});
  }
  void EndBound(std::vector<Row> *page) {
    end_bound_done_ = true;
    if (have_in_force_) page->push_back({t1_, in_force_, RowKind::kBound});
  }
  void FinishBounds(std::vector<Row> *page) {
    if (!start_bound_done_) StartBound(page);
    if (!end_bound_done_) EndBound(page);
  }

  ServedSeries series_;
  double t0_, t1_;
  RangeMode mode_;
  std::vector<Classified> rows_;
  bool done_ = false, start_bound_done_ = false, end_bound_done_ = false;
  double in_force_ = 0;
  bool have_in_force_ = false;
};

// Per-interval statistics of the stored samples and of their step curve.
class ReducingCursor : public IntervalCursor {
 public:
  // With `closed_end` the last interval takes a sample at its end too (a summary of [t0, t1]).
  ReducingCursor(NodeLink *link, double t0, double step, int64_t n, double threshold,
                 bool closed_end = false)
      : series_(link, t0 + step * static_cast<double>(n)),
        closed_end_(closed_end),
        t0_(t0),
        step_(step),
        n_(n),
        threshold_(threshold),
        now_(NowSeconds()) {
    StartInterval();
  }

  Outcome Open(const std::string &point) { return series_.Open(point, t0_); }

  Outcome Next(std::vector<Interval> *page) override {
    while (page->empty() && k_ < n_) {
      rows_.clear();
      Outcome o = series_.Next(&rows_);
      if (!o.ok()) return o;
      if (rows_.empty()) {
        // No more samples: the remaining intervals close with nothing after them.
        while (k_ < n_) Close(std::nullopt, page);
        break;
      }
      for (const Classified &c : rows_) {
        if (c.kind == RowKind::kStored) Take(c.s, page);
        if (k_ >= n_) break;
      }
    }
    return {};
  }

 private:
  double Start(int64_t k) const { return t0_ + step_ * static_cast<double>(k); }

  void StartInterval() {
    cur_ = Interval{};
    cur_.t = Start(k_);
    if (have_force_ && cur_.t <= now_) cur_.start = force_.v;
    integral_ = 0;
    mark_ = cur_.t;
  }

  // Adds the step curve from mark_ up to `until` (never past the present).
  void Integrate(double until) {
    until = std::min(until, now_);
    if (have_force_ && until > mark_) {
      integral_ += force_.v * (until - mark_);
      cur_.covered += until - mark_;
    }
    mark_ = std::max(mark_, until);
  }

  // Ends interval k_; `next` is the stored sample after it, when one is known.
  void Close(std::optional<sample> next, std::vector<Interval> *page) {
    const double end = Start(k_ + 1);
    Integrate(end);
    if (cur_.count > 0) {
      cur_.mean = sum_ / static_cast<double>(cur_.count);
    } else {
      const bool future = cur_.t > now_;
      const bool stale = have_force_ && cur_.t - force_.t > threshold_ &&
                         (!next.has_value() || next->t - force_.t > threshold_);
      cur_.gap = !have_force_ || future || (stale && next.has_value());
    }
    if (cur_.covered > 0) cur_.twa = integral_ / cur_.covered;
    page->push_back(cur_);
    ++k_;
    sum_ = 0;
    if (k_ < n_) StartInterval();
  }

  void Take(const sample &s, std::vector<Interval> *page) {
    while (k_ < n_ && s.t >= Start(k_ + 1) && !(closed_end_ && k_ + 1 == n_ && s.t == Start(n_)))
      Close(s, page);
    if (k_ >= n_) return;
    if (s.t >= cur_.t) {
      Integrate(s.t);
      if (cur_.count == 0) cur_.first = s.v, cur_.first_t = s.t;
      cur_.last = s.v, cur_.last_t = s.t;
      if (!cur_.min || s.v < *cur_.min) cur_.min = s.v, cur_.min_t = s.t;
      if (!cur_.max || s.v > *cur_.max) cur_.max = s.v, cur_.max_t = s.t;
      ++cur_.count;
      sum_ += s.v;
    }
    force_ = s;
    have_force_ = true;
    if (s.t <= cur_.t && cur_.t <= now_) cur_.start = s.v;  // the value in force at the start
  }

  ServedSeries series_;
  bool closed_end_;
  double t0_, step_;
  int64_t n_, k_ = 0;
  double threshold_, now_;
  std::vector<Classified> rows_;
  Interval cur_;
  sample force_{};
  bool have_force_ = false;
  double integral_ = 0, mark_ = 0, sum_ = 0;
};

class HistorianSource : public Source {
 public:
  HistorianSource(NodeLink *link, double threshold) : link_(link), threshold_(threshold) {}

  Outcome Points(std::vector<PointInfo> *points) override {
    // The historian records its ten built-in points; ask it whether it runs at all, at most
    // once a second while it answers (the length of buffer 0, which never exists, is the
    // cheapest question).
    const double now = NowSeconds();
    if (now - last_answer_ > kAnswerFresh || !link_->HasHistorian()) {
      LinkTransport transport(link_);
      std::string reply, error;
      int status = 0;
      if (!transport.Exchange("buffer_id_lenght 0", &reply, &status, &error)) {
        last_answer_ = 0;
        return {Outcome::kUnreachable, error};
      }
      last_answer_ = now;
    }
    *points = BuiltInPoints();
    return {};
  }

  Outcome OpenRange(const std::string &point, double t0, double t1, RangeMode mode,
                    std::unique_ptr<RangeCursor> *cursor) override {
    auto c = std::make_unique<ServedRangeCursor>(link_, t0, t1, mode);
    Outcome o = c->Open(point);
    if (o.ok()) *cursor = std::move(c);
    return o;
  }

  Outcome OpenIntervals(const std::string &point, double t0, double step, int64_t n,
                        std::unique_ptr<IntervalCursor> *cursor) override {
    auto c = std::make_unique<ReducingCursor>(link_, t0, step, n, threshold_);
    Outcome o = c->Open(point);
    if (o.ok()) *cursor = std::move(c);
    return o;
  }

  Outcome ValuesAt(const std::string &point, const std::vector<double> &times,
                   std::vector<std::optional<Row>> *values) override {
    for (const double t : times) {
      std::unique_ptr<RangeCursor> c;
      Outcome o = OpenRange(point, t, t, RangeMode::kBounds, &c);
      if (!o.ok()) return o;
      std::optional<Row> found;
      std::vector<Row> page;
      while (true) {
        page.clear();
        o = c->Next(&page);
        if (!o.ok()) return o;
        if (page.empty()) break;
        for (const Row &r : page)
          if (r.kind == RowKind::kBound && !found) found = r;
      }
      values->push_back(found);
    }
    return {};
  }

  Outcome Summarize(const std::string &point, double t0, double t1, Summary *out) override {
    const double step = t1 > t0 ? t1 - t0 : std::numeric_limits<double>::min();
    auto c = std::make_unique<ReducingCursor>(link_, t0, step, 1, threshold_, true);
    Outcome o = c->Open(point);
    if (!o.ok()) return o;
    std::vector<Interval> page;
    while (true) {
      page.clear();
      o = c->Next(&page);
      if (!o.ok()) return o;
      if (page.empty()) break;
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
    }
    return {};
  }

  Outcome Newest(const std::string &point, double now, std::optional<Row> *newest) override {
    std::unique_ptr<RangeCursor> c;
    Outcome o = OpenRange(point, now, now, RangeMode::kAsServed, &c);
    if (!o.ok()) return o;
    std::vector<Row> page;
    while (true) {
      page.clear();
      o = c->Next(&page);
      if (!o.ok()) return o;
      if (page.empty()) break;
      for (const Row &r : page)
        if (r.kind == RowKind::kStored && r.t <= now && (!*newest || r.t >= (*newest)->t))
          *newest = r;
    }
    return {};
  }

 private:
  static constexpr double kAnswerFresh = 1.0;  // seconds a positive answer is trusted
  NodeLink *link_;
  double threshold_;
  std::atomic<double> last_answer_{0};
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

std::unique_ptr<Source> MakeHistorianSource(NodeLink *link, double gap_threshold) {
  return std::make_unique<HistorianSource>(link, gap_threshold);
}

const std::vector<PointInfo> &BuiltInPoints() {
  static const std::vector<PointInfo> points = [] {
    std::vector<PointInfo> p;
    for (const char *name : {"Ferolt_14_0117", "Ferolt_14_0502", "Ferolt_14_0304", "Ferolt_13_0502",
                             "Ferolt_14_0303", "Ferolt_24_0117", "Ferolt_24_0502", "Ferolt_24_0304",
                             "Ferolt_23_0502", "Ferolt_24_0303"}) {
      PointInfo info;
      info.name = name;
      p.push_back(info);
    }
    return p;
  }();
  return points;
}
