// Processed reads: aggregates per interval and values in force.
//
// Invariants:
//  1. The aggregation sees the samples of [t0, t1] in time order, after the sample in force at
//     t0 (the scan's prior). Where the stored order is the time order (almost always) the scan's
//     spans go straight in; where times go back the range's samples are gathered and sorted
//     first, stably, so that among equal times the one stored last still counts last.
//  2. The step curve is integrated piece by piece from seg_from on: every piece lies inside one
//     interval and ends at a sample's time, at an interval's end or, after the last sample, at
//     the present time.
#include "historian/processed.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

class Aggregator {
 public:
  Aggregator(const interval_plan &plan, double now, std::vector<double> *rows)
      : plan_(plan), now_(now), rows_(rows) {
    rows_->reserve(rows_->size() + static_cast<size_t>(plan.n) * hs::kIntervalFields);
  }

  void Begin(bool has_prior, const sample &prior) {
    has_cur_ = has_prior;
    cur_ = prior;
    Open(0);
  }

  // Samples of the range in time order.
  void Add(const sample *s, int32_t n) {
    int32_t i = 0;
    while (i < n) {
      if (k_ < plan_.n - 1 && s[i].t >= end_) {
        Integrate(end_);
        Close(true);
        Open(k_ + 1);
        continue;
      }
      i = Run(s, i, n);
    }
  }

  // later: some sample lies after the range.
  void End(bool later) {
    for (;;) {
      const double cap = later || !has_cur_ ? end_ : std::min(end_, std::max(now_, cur_.t));
      Integrate(cap);
      Close(later);
      if (k_ == plan_.n - 1) return;
      Open(k_ + 1);
    }
  }

 private:
  // Takes the samples from s[i] on that fall into the current interval; returns where it
  // stopped.
  int32_t Run(const sample *s, int32_t i, int32_t n) {
    const bool last = k_ == plan_.n - 1;
    const double end = end_;
    // The samples at the interval's very start: the last of them is in force there.
    for (int32_t j = i; j < n && s[j].t == start_; j++) {
      start_s_ = s[j];
      has_start_ = true;
    }
    if (has_cur_ && s[i].t > seg_from_) {
      integral_ += cur_.v * (s[i].t - seg_from_);
      covered_ += s[i].t - seg_from_;
    }
    if (count_ == 0) {
      first_ = s[i];
      min_ = max_ = s[i].v;
    }
    double sum = s[i].v, lo = min_, hi = max_, integral = 0;
    lo = s[i].v < lo ? s[i].v : lo;
    hi = s[i].v > hi ? s[i].v : hi;
    double pt = s[i].t, pv = s[i].v;
    int32_t m = i + 1;
    for (; m < n; m++) {
      const double t = s[m].t, v = s[m].v;
      if (!last && t >= end) break;
      integral += pv * (t - pt);
      sum += v;
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
      pt = t;
      pv = v;
    }
    integral_ += integral;
    covered_ += pt - s[i].t;
    sum_ += sum;
    min_ = lo;
    max_ = hi;
    count_ += m - i;
    last_ = s[m - 1];
    cur_ = s[m - 1];
    has_cur_ = true;
    seg_from_ = pt;
    return m;
  }

  void Integrate(double to) {
    if (has_cur_ && to > seg_from_) {
      integral_ += cur_.v * (to - seg_from_);
      covered_ += to - seg_from_;
      seg_from_ = to;
    }
  }

  void Open(int32_t k) {
    k_ = k;
    start_ = plan_.start(k);
    end_ = plan_.end(k);
    seg_from_ = start_;
    count_ = 0;
    sum_ = integral_ = covered_ = 0;
    has_start_ = has_cur_;
    start_s_ = cur_;
  }

  // later: a sample lies after the interval's start, so what was in force there still holds.
  void Close(bool later) {
    bool start_known = has_start_;
    if (start_known && !later && count_ == 0 && start_ > now_ && start_ > start_s_.t)
      start_known = false;
    const bool any = count_ > 0;
    const double row[hs::kIntervalFields] = {
        start_,
        end_,
        static_cast<double>(count_),
        any ? first_.t : kNone,
        any ? first_.v : kNone,
        any ? last_.t : kNone,
        any ? last_.v : kNone,
        any ? min_ : kNone,
        any ? max_ : kNone,
        any ? sum_ / count_ : kNone,
        covered_ > 0 ? integral_ / covered_ : kNone,
        covered_,
        start_known ? start_s_.t : kNone,
        start_known ? start_s_.v : kNone,
    };
    rows_->insert(rows_->end(), row, row + hs::kIntervalFields);
  }

  const interval_plan &plan_;
  double now_;
  std::vector<double> *rows_;
  int32_t k_ = 0;
  double start_ = 0, end_ = 0;
  bool has_cur_ = false;
  sample cur_{};
  double seg_from_ = 0;
  int64_t count_ = 0;
  sample first_{}, last_{};
  double min_ = 0, max_ = 0, sum_ = 0, integral_ = 0, covered_ = 0;
  bool has_start_ = false;
  sample start_s_{};
};

// The range's samples gathered and sorted by time, for a range in which times go back.
int32_t SortedRows(const stored_series *series, const interval_plan &plan,
                   std::vector<double> *rows, const char **why) {
  stored_scan scan(series, plan.t0, plan.t1);
  std::vector<sample> all;
  const sample *span;
  int32_t count, r;
  while ((r = scan.next(&span, &count)) > 0) {
    if (static_cast<int64_t>(all.size()) + count > kSortLimit) {
      *why = "times go back in a range of more than 5000000 samples";
      return -1;
    }
    all.insert(all.end(), span, span + count);
  }
  if (r < 0) {
    *why = "a data file cannot be read";
    return -1;
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const sample &a, const sample &b) { return a.t < b.t; });
  Aggregator agg(plan, series->now, rows);
  agg.Begin(scan.has_prior(), scan.prior());
  if (!all.empty()) agg.Add(all.data(), static_cast<int32_t>(all.size()));
  agg.End(scan.later());
  return 0;
}

}  // namespace

bool interval_plan_make(double t0, double t1, double step, int32_t limit, interval_plan *plan) {
  if (!(t0 <= t1) || !(step > 0) || !std::isfinite(t0) || !std::isfinite(t1) ||
      !std::isfinite(step))
    return false;
  const double intervals = std::ceil((t1 - t0) / step);
  if (!(intervals <= limit)) return false;
  auto n = std::max<int32_t>(1, static_cast<int32_t>(intervals));
  // Rounding may put the start of the last interval at or past t1.
  while (n > 1 && t0 + (n - 1) * step >= t1) n--;
  *plan = {t0, t1, step, n};
  return true;
}

int32_t processed_rows(const stored_series *series, const interval_plan &plan,
                       std::vector<double> *rows, const char **why) {
  const size_t before = rows->size();
  stored_scan scan(series, plan.t0, plan.t1);
  Aggregator agg(plan, series->now, rows);
  bool begun = false;
  const sample *span;
  int32_t count, r;
  while ((r = scan.next(&span, &count)) > 0 && scan.ordered()) {
    if (!begun) agg.Begin(scan.has_prior(), scan.prior());
    begun = true;
    agg.Add(span, count);
  }
  if (r < 0) {
    rows->resize(before);
    *why = "a data file cannot be read";
    return -1;
  }
  if (scan.ordered()) {
    if (!begun) agg.Begin(scan.has_prior(), scan.prior());
    agg.End(scan.later());
    return 0;
  }
  rows->resize(before);
  const int32_t sorted = SortedRows(series, plan, rows, why);
  if (sorted != 0) rows->resize(before);
  return sorted;
}

void plot_rows(const std::vector<double> &intervals, std::vector<double> *rows) {
  for (size_t at = 0; at + hs::kIntervalFields <= intervals.size(); at += hs::kIntervalFields) {
    const double *in = &intervals[at];
    const double open = in[hs::kIntervalStartV];
    const bool any = in[hs::kIntervalCount] > 0;
    double lo = any ? in[hs::kIntervalMin] : kNone, hi = any ? in[hs::kIntervalMax] : kNone;
    if (!std::isnan(open)) {
      lo = std::isnan(lo) ? open : std::min(lo, open);
      hi = std::isnan(hi) ? open : std::max(hi, open);
    }
    const double row[hs::kPlotFields] = {
        in[hs::kIntervalStart],
        in[hs::kIntervalEnd],
        in[hs::kIntervalCount],
        lo,
        hi,
        open,
        any ? in[hs::kIntervalLastV] : open,
    };
    rows->insert(rows->end(), row, row + hs::kPlotFields);
  }
}

int32_t value_in_force(const stored_series *series, double x, sample *in_force) {
  stored_scan scan(series, x, x);
  bool at_x = false;
  const sample *span;
  int32_t count, r;
  while ((r = scan.next(&span, &count)) > 0) {
    *in_force = span[count - 1];
    at_x = true;
  }
  if (r < 0) return -1;
  if (at_x) return 1;
  if (!scan.has_prior()) return 0;
  const sample &p = scan.prior();
  if (x > series->now && x > p.t && !scan.later()) return 0;
  *in_force = p;
  return 1;
}
