// Evaluation of the PromQL subset over the historian's reads.
//
// 1. Window edges fall half a millisecond after a whole millisecond, so that a stored sample
//    belongs to the windows of its rounded time exactly: (T - range, T] in ms is
//    [T - range + 0.5, T + 0.5) in real time.
// 2. A range function's windows are unions of whole grid intervals: the grid step divides both
//    the query step and the range, and the grid starts at the first window's start.
// 3. Every series of a result has at least one point; series are sorted by labels.
// 4. Times reach about +-9.2e18 ms and ranges 4.6e18 ms, so a window's start (a time less a
//    range), a step's offset from the start and the span of a range query can pass what 64 bits
//    hold: they are reckoned in WideMs. Step times themselves lie between start and end.
#include "prom/pm_eval.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <numeric>

#include "prom/pm_name.h"

namespace pm {
namespace {

constexpr double kMsPerSecond = 1000.0;
constexpr double kHalfMs = 0.5;
// Grid intervals of one range function read at most; past it each step is read alone.
constexpr int64_t kMaxGridIntervals = 200'000;

using WideMs = __int128;

double EdgeSeconds(WideMs ms) {
  return (static_cast<double>(ms) + kHalfMs) / kMsPerSecond;
}

// The real-time clock in seconds, reckoned as the historian reckons its own.
double RealSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The time of step j: start + j * step, which lies between the query's start and end.
int64_t StepTime(int64_t start, int64_t j, int64_t step) {
  return static_cast<int64_t>(WideMs{start} + WideMs{j} * step);
}

class HistorianBackend : public Backend {
 public:
  HistorianBackend(HistorianClient *client,
                   std::function<Outcome(std::vector<SeriesInfo> *)> points)
      : client_(client), points_(std::move(points)) {}
  Outcome Points(std::vector<SeriesInfo> *points) override { return points_(points); }
  Outcome Intervals(const std::string &point, double t0, double t1, double step,
                    const std::function<bool(std::span<const IntervalRow>)> &on_rows) override {
    return ReadIntervals(client_, point, t0, t1, step, on_rows);
  }
  Outcome ValuesAt(const std::string &point, std::span<const double> times,
                   std::vector<AtRow> *rows) override {
    return ::ValuesAt(client_, point, times, rows);
  }
  Outcome Stored(const std::string &point, double t0, double t1,
                 const std::function<bool(std::span<const sample>)> &on_page) override {
    return ReadStored(client_, point, t0, t1, on_page);
  }

 private:
  HistorianClient *client_;
  std::function<Outcome(std::vector<SeriesInfo> *)> points_;
};

EvalError BackendError(const Outcome &o) {
  EvalError e;
  if (o.code == Outcome::kUnreachable) {
    e.status = 503;
    e.type = "unavailable";
    e.message = "the historian is not running: " + o.detail;
  } else if (o.code == Outcome::kReadFailed) {
    // A series without its samples is no answer: the whole query fails.
    e.status = 502;
    e.type = "execution";
    e.message = "the historian's answer could not be used: " + o.detail;
  } else {
    e.status = 502;
    e.type = "internal";
    e.message = "the historian's answer could not be read: " + o.detail;
  }
  return e;
}

// The aggregate of stored samples over a union of grid intervals.
struct Window {
  int64_t count = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double sum = 0, compensation = 0;  // of the values (Kahan), for the mean
  double last = 0;

  void Add(const IntervalRow &r) {
    if (r.count <= 0) return;
    min = std::min(min, r.min);
    max = std::max(max, r.max);
    // The interval's mean times its count is the sum of its values.
    const double y = r.mean * static_cast<double>(r.count) - compensation;
    const double t = sum + y;
    compensation = (t - sum) - y;
    sum = t;
    count += r.count;
    last = r.last_v;
  }
  double Value(RangeFunction f) const {
    switch (f) {
      case RangeFunction::kMin:
        return min;
      case RangeFunction::kMax:
        return max;
      case RangeFunction::kAvg:
        return sum / static_cast<double>(count);
      case RangeFunction::kLast:
        return last;
      case RangeFunction::kCount:
        return static_cast<double>(count);
    }
    return std::numeric_limits<double>::quiet_NaN();
  }
};

class Evaluator {
 public:
  Evaluator(Backend *backend, const EvalOptions &options, EvalError *error)
      : backend_(backend),
        options_(options),
        error_(error),
        now_(options.clock ? options.clock() : RealSeconds()) {}

  // The series of a selector or range function at the times start + j * step, j < steps.
  bool Eval(const Expr &e, int64_t start, int64_t step, int64_t steps, std::vector<Series> *out) {
    std::vector<std::pair<SeriesInfo, Labels>> selected;
    const Outcome o = SelectSeries(backend_, e.matchers, &selected);
    if (!o.ok()) return Fail(BackendError(o));
    for (auto &[info, labels] : selected) {
      Series s;
      s.labels = labels;
      if (e.kind == Expr::kFunction && e.function != RangeFunction::kLast) {
        s.labels.erase(s.labels.begin());  // functions drop the metric name
      }
      bool ok = e.kind == Expr::kSelector
                    ? Instant(info.point, start, step, steps, &s.points)
                    : Function(info.point, e.function, e.range_ms, start, step, steps, &s.points);
      if (!ok) return false;
      if (s.points.empty()) continue;
      if (!Count(s.points.size())) return false;
      out->push_back(std::move(s));
    }
    return true;
  }

  // The stored samples of (t - range, t] of each selected series.
  bool Raw(const Expr &e, int64_t t, std::vector<Series> *out) {
    std::vector<std::pair<SeriesInfo, Labels>> selected;
    const Outcome o = SelectSeries(backend_, e.matchers, &selected);
    if (!o.ok()) return Fail(BackendError(o));
    for (auto &[info, labels] : selected) {
      Series s;
      s.labels = labels;
      const WideMs lo = WideMs{t} - e.range_ms;
      bool over = false;
      const Outcome r = backend_->Stored(info.point, EdgeSeconds(lo), EdgeSeconds(t),
                                         [&](std::span<const sample> page) {
                                           for (const sample &x : page) {
                                             const int64_t ms = SampleMs(x.t);
                                             if (ms > lo && ms <= t) s.points.push_back({ms, x.v});
                                           }
                                           over = !Count(s.points.size(), false);
                                           return !over;
                                         });
      if (over) return Count(s.points.size());
      if (!r.ok() && r.code != Outcome::kRefused) return Fail(BackendError(r));
      InTimeOrder(&s.points);
      if (s.points.empty()) continue;
      if (!Count(s.points.size())) return false;
      out->push_back(std::move(s));
    }
    return true;
  }

 private:
  bool Fail(EvalError e) {
    *error_ = std::move(e);
    return false;
  }
  // Counts points against the limit of one answer; false (with the error when `report`) past it.
  bool Count(size_t n, bool report = true) {
    if (static_cast<int64_t>(n) + points_ <= options_.max_points) {
      if (report) points_ += static_cast<int64_t>(n);
      return true;
    }
    if (report) {
      EvalError e;
      e.status = 422;
      e.type = "execution";
      e.message = "query processing would load too many samples into memory (more than " +
                  std::to_string(options_.max_points) + " points)";
      Fail(e);
    }
    return false;
  }

  bool Instant(const std::string &point, int64_t start, int64_t step, int64_t steps,
               std::vector<PointValue> *out) {
    std::vector<double> times;
    times.reserve(static_cast<size_t>(steps));
    for (int64_t j = 0; j < steps; ++j) {
      // The latest sample whose rounded time is at or before the step's time.
      const int64_t t = StepTime(start, j, step);
      double at = std::nextafter(EdgeSeconds(t), 0.0);
      // A step in the present millisecond: its edge is still to come, and the historian carries
      // no value past its clock. The value in force now is the latest at or before the step.
      if (at > now_ && static_cast<double>(t) / kMsPerSecond <= now_) at = now_;
      times.push_back(at);
    }
    std::vector<AtRow> rows;
    const Outcome o = backend_->ValuesAt(point, times, &rows);
    if (o.code == Outcome::kRefused) return true;
    if (!o.ok()) return Fail(BackendError(o));
    for (size_t j = 0; j < rows.size() && j < times.size(); ++j) {
      if (std::isnan(rows[j].sample_t)) continue;
      const int64_t t = StepTime(start, static_cast<int64_t>(j), step);
      if (options_.lookback_ms && SampleMs(rows[j].sample_t) <= WideMs{t} - *options_.lookback_ms) {
        continue;
      }
      out->push_back({t, rows[j].sample_v});
    }
    return true;
  }

  bool Function(const std::string &point, RangeFunction f, int64_t range, int64_t start,
                int64_t step, int64_t steps, std::vector<PointValue> *out) {
    const int64_t grid = steps > 1 ? std::gcd(step, range) : range;
    const WideMs span = WideMs{steps - 1} * step + range;
    if (span / grid > kMaxGridIntervals) {
      // Steps far apart on a fine grid: one read per step.
      for (int64_t j = 0; j < steps; ++j) {
        const int64_t t = StepTime(start, j, step);
        std::vector<IntervalRow> rows;
        if (!Read(point, WideMs{t} - range, range, 1, &rows)) return false;
        Window w;
        for (const IntervalRow &r : rows) w.Add(r);
        if (w.count > 0) out->push_back({t, w.Value(f)});
      }
      return true;
    }
    std::vector<IntervalRow> rows;
    const int64_t n = static_cast<int64_t>(span / grid);
    if (!Read(point, WideMs{start} - range, grid, n, &rows)) return false;
    if (rows.empty()) return true;
    const int64_t per_window = range / grid, per_step = step / grid;
    for (int64_t j = 0; j < steps; ++j) {
      Window w;
      const int64_t first = j * per_step;
      for (int64_t k = first; k < first + per_window && k < static_cast<int64_t>(rows.size());
           ++k) {
        w.Add(rows[static_cast<size_t>(k)]);
      }
      if (w.count > 0) out->push_back({StepTime(start, j, step), w.Value(f)});
    }
    return true;
  }

  // n intervals of `grid` ms from the window edge after `from_ms`.
  bool Read(const std::string &point, WideMs from_ms, int64_t grid, int64_t n,
            std::vector<IntervalRow> *rows) {
    const double t0 = EdgeSeconds(from_ms), step = static_cast<double>(grid) / kMsPerSecond;
    // The last interval closes a hair before the window's edge: a sample at the edge is of the
    // next millisecond (SampleMs), as at every edge between the intervals.
    const double t1 = std::nextafter(EdgeSeconds(from_ms + WideMs{n} * grid), t0);
    const Outcome o = backend_->Intervals(point, t0, t1, step, [&](std::span<const IntervalRow> r) {
      for (const IntervalRow &row : r) {
        if (static_cast<int64_t>(rows->size()) < n) rows->push_back(row);
      }
      return true;
    });
    if (o.code == Outcome::kRefused) {
      rows->clear();
      return true;
    }
    if (!o.ok()) return Fail(BackendError(o));
    return true;
  }

  Backend *backend_;
  const EvalOptions &options_;
  EvalError *error_;
  const double now_;  // the present, seconds
  int64_t points_ = 0;
};

bool LabelsLess(const Labels &a, const Labels &b) {
  return a < b;
}

}  // namespace

Labels SeriesLabels(const SeriesInfo &s) {
  return {{"__name__", MetricName(s.point)}, {"domain", s.domain}, {"point", s.point}};
}

bool MatchesAll(const std::vector<Matcher> &matchers, const Labels &labels) {
  for (const Matcher &m : matchers) {
    std::string_view value;
    for (const auto &[name, v] : labels) {
      if (name == m.name) value = v;
    }
    if (!m.Matches(value)) return false;
  }
  return true;
}

std::unique_ptr<Backend> MakeHistorianBackend(
    HistorianClient *client, std::function<Outcome(std::vector<SeriesInfo> *)> points) {
  return std::make_unique<HistorianBackend>(client, std::move(points));
}

Outcome SelectSeries(Backend *backend, const std::vector<Matcher> &matchers,
                     std::vector<std::pair<SeriesInfo, Labels>> *out) {
  std::vector<SeriesInfo> points;
  Outcome o = backend->Points(&points);
  if (!o.ok()) return o;
  for (SeriesInfo &p : points) {
    Labels labels = SeriesLabels(p);
    if (MatchesAll(matchers, labels)) out->emplace_back(std::move(p), std::move(labels));
  }
  std::sort(out->begin(), out->end(),
            [](const auto &a, const auto &b) { return LabelsLess(a.second, b.second); });
  return o;
}

void InTimeOrder(std::vector<PointValue> *points) {
  std::stable_sort(points->begin(), points->end(),
                   [](const PointValue &a, const PointValue &b) { return a.t_ms < b.t_ms; });
  std::vector<PointValue> kept;
  for (const PointValue &p : *points) {
    if (!kept.empty() && kept.back().t_ms == p.t_ms) {
      kept.back() = p;
    } else {
      kept.push_back(p);
    }
  }
  *points = std::move(kept);
}

int64_t SampleMs(double t) {
  return static_cast<int64_t>(std::floor(t * kMsPerSecond + kHalfMs));
}

bool EvalInstant(Backend *backend, const Expr &e, int64_t t_ms, const EvalOptions &options,
                 QueryResult *out, EvalError *error) {
  *out = QueryResult{};
  if (e.IsScalar()) {
    out->type = QueryResult::kScalar;
    out->scalar = {t_ms, EvalScalar(e)};
    return true;
  }
  Evaluator ev(backend, options, error);
  if (e.kind == Expr::kRange) {
    out->type = QueryResult::kMatrix;
    return ev.Raw(e, t_ms, &out->series);
  }
  out->type = QueryResult::kVector;
  return ev.Eval(e, t_ms, 1, 1, &out->series);
}

bool EvalRange(Backend *backend, const Expr &e, int64_t start_ms, int64_t end_ms, int64_t step_ms,
               const EvalOptions &options, QueryResult *out, EvalError *error) {
  *out = QueryResult{};
  out->type = QueryResult::kMatrix;
  if (step_ms <= 0 || end_ms < start_ms) {
    error->message = step_ms <= 0 ? "zero or negative query resolution step widths are not "
                                    "accepted. Try a positive integer"
                                  : "end timestamp must not be before start time";
    return false;
  }
  const WideMs span = WideMs{end_ms} - start_ms;
  if (span / step_ms >= kMaxSteps) {
    error->message =
        "exceeded maximum resolution of 11,000 points per timeseries. Try decreasing the query "
        "resolution (?step=XX)";
    return false;
  }
  const int64_t steps = static_cast<int64_t>(span / step_ms) + 1;
  if (e.kind == Expr::kRange) {
    error->message =
        "invalid expression type \"range vector\" for range query, must be Scalar or instant "
        "Vector";
    return false;
  }
  if (e.IsScalar()) {
    Series s;
    const double v = EvalScalar(e);
    for (int64_t j = 0; j < steps; ++j) s.points.push_back({StepTime(start_ms, j, step_ms), v});
    out->series.push_back(std::move(s));
    return true;
  }
  Evaluator ev(backend, options, error);
  return ev.Eval(e, start_ms, step_ms, steps, &out->series);
}

}  // namespace pm
