// Processed reads: aggregates per interval and values in force.
//
// Invariants:
//  1. The aggregation sees the samples of [t0, t1] in time order, after the sample in force at
//     t0 (the scan's prior). Where the stored order is the time order (almost always) the scan's
//     spans go straight in; where times go back the range's samples are gathered and sorted
//     first, stably, so that among equal times the one stored last still counts last.
//  2. A chunk of a data file that lies inside one interval, in time order after every sample
//     before it, adds what its samples would, from the facts the scans keep of it (its count,
//     first, last, sum, extremes and area), without being read.
//  3. The step curve is integrated piece by piece from seg_from on: every piece lies inside one
//     interval and ends at a sample's time, at an interval's end or, after the last sample, at
//     the present time.
#include "historian/processed.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// The sums of a run of samples in time order: the area under the step curve from the first
// sample to the last (sample j holds its value up to sample j + 1), the sum of the values and
// their extremes. Where the processor has SSE2 two samples go at a time, in two lanes each way,
// so that the additions do not wait on each other; min and max keep the scalar rule
// (v < lo ? v : lo), which _mm_min_pd follows for NaN as well.
struct Lanes {
  double area = 0, sum = 0, lo, hi;
  Lanes(double lo0, double hi0) : lo(lo0), hi(hi0) {}

  void Add(const sample *s, int32_t n) {
    int32_t j = 0;
#ifdef __SSE2__
    const auto *d = reinterpret_cast<const double *>(s);
    __m128d area2[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    __m128d sum2[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    __m128d lo2[2] = {_mm_set1_pd(lo), _mm_set1_pd(lo)};
    __m128d hi2[2] = {_mm_set1_pd(hi), _mm_set1_pd(hi)};
    // Samples j .. j + 3 with the time of sample j + 4.
    for (; j + 4 < n; j += 4) {
      for (int q = 0; q < 2; q++) {
        const double *p = d + 2 * (j + 2 * q);
        const __m128d a = _mm_loadu_pd(p), b = _mm_loadu_pd(p + 2), c = _mm_loadu_pd(p + 4);
        const __m128d t = _mm_unpacklo_pd(a, b), v = _mm_unpackhi_pd(a, b);
        const __m128d next = _mm_unpacklo_pd(b, c);
        area2[q] = _mm_add_pd(area2[q], _mm_mul_pd(v, _mm_sub_pd(next, t)));
        sum2[q] = _mm_add_pd(sum2[q], v);
        lo2[q] = _mm_min_pd(v, lo2[q]);
        hi2[q] = _mm_max_pd(v, hi2[q]);
      }
    }
    double out[2];
    const auto fold = [&](__m128d x, __m128d y) {
      _mm_storeu_pd(out, _mm_add_pd(x, y));
      return out[0] + out[1];
    };
    area += fold(area2[0], area2[1]);
    sum += fold(sum2[0], sum2[1]);
    for (const __m128d x : {lo2[0], lo2[1]}) {
      _mm_storeu_pd(out, x);
      lo = std::min(std::min(out[0], out[1]), lo);
    }
    for (const __m128d x : {hi2[0], hi2[1]}) {
      _mm_storeu_pd(out, x);
      hi = std::max(std::max(out[0], out[1]), hi);
    }
#endif
    for (; j < n; j++) {
      const double v = s[j].v;
      if (j + 1 < n) area += v * (s[j + 1].t - s[j].t);
      sum += v;
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    }
  }
};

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

  // Whether a whole chunk (ordered, after every sample so far) can be taken by its facts: it
  // lies inside one interval and has no sample at that interval's start.
  bool Accept(const chunk_facts &f) const {
    int32_t k = k_;
    while (k < plan_.n - 1 && plan_.end(k) <= f.first_t) k++;
    return f.n > 0 && f.first_t > plan_.start(k) &&
           (f.max_t < plan_.end(k) || (k == plan_.n - 1 && f.max_t <= plan_.t1));
  }

  // A chunk that Accept took: what its samples would add, from its facts.
  void AddWhole(const chunk_facts &f) {
    while (k_ < plan_.n - 1 && f.first_t >= end_) {
      Integrate(end_);
      Close(true);
      Open(k_ + 1);
    }
    Integrate(f.first.t);
    if (count_ == 0) {
      first_ = f.first;
      min_ = max_ = f.first.v;
    }
    integral_ += f.area;
    covered_ += f.last.t - f.first.t;
    sum_ += f.sum;
    min_ = f.min_v < min_ ? f.min_v : min_;
    max_ = f.max_v > max_ ? f.max_v : max_;
    count_ += f.n;
    last_ = cur_ = f.last;
    has_cur_ = true;
    seg_from_ = f.last.t;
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
  // stopped. The samples come in time order, so the interval's end is found by bisection.
  int32_t Run(const sample *s, int32_t i, int32_t n) {
    const bool last = k_ == plan_.n - 1;
    const double end = end_;
    const int32_t m =
        last ? n
             : static_cast<int32_t>(
                   std::partition_point(s + i, s + n, [=](const sample &x) { return x.t < end; }) -
                   s);
    // The samples at the interval's very start: the last of them is in force there.
    for (int32_t j = i; j < m && s[j].t == start_; j++) {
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
    Lanes lanes(min_, max_);
    lanes.Add(s + i, m - i);
    integral_ += lanes.area;
    sum_ += lanes.sum;
    min_ = lanes.lo;
    max_ = lanes.hi;
    covered_ += s[m - 1].t - s[i].t;
    count_ += m - i;
    last_ = s[m - 1];
    cur_ = s[m - 1];
    has_cur_ = true;
    seg_from_ = s[m - 1].t;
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
  const auto begin = [&] {
    if (!begun) agg.Begin(scan.has_prior(), scan.prior());
    begun = true;
  };
  // Chunks that lie inside one interval are taken by their facts, without being read. Where
  // times go back, nothing is taken so: the scan learns it and the rows are computed again.
  scan.take_whole([&](const chunk_facts &f) {
    if (!scan.ordered()) return false;
    begin();
    return agg.Accept(f);
  });
  const sample *span;
  const chunk_facts *whole;
  int32_t count, r;
  while ((r = scan.next(&span, &count, &whole)) > 0 && scan.ordered()) {
    begin();
    if (whole != nullptr)
      agg.AddWhole(*whole);
    else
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
