// Evaluation of the PromQL subset (pm_promql.h) over the historian: the series are the points,
// each with the labels __name__ (pm_name.h), domain and point. Times are milliseconds, as in
// the query API; a sample stored at t seconds is at round(t * 1000) ms.
// - A selector's value at time T is the value in force at T: that of the latest sample at or
//   before T. Without a lookback it holds until the next sample (the step curve), but never past
//   the present time; a request's lookback_delta bounds how old that sample may be. A time in
//   the present millisecond, whose samples may still come, has the value in force now.
// - A range function at T covers the stored samples of the window (T - range, T] and is
//   computed by the historian's processed reads: intervals of a common divisor of the step and
//   the range, combined per window.
// Used by the query API (pm_api.h) and remote read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "histclient/hc_reads.h"
#include "prom/pm_promql.h"

namespace pm {

// A point as a series.
struct SeriesInfo {
  std::string point;
  std::string domain = "default";
  std::string unit;
  std::string description;
};

// Label name and value pairs, sorted by name.
using Labels = std::vector<std::pair<std::string, std::string>>;
// __name__, domain and point.
Labels SeriesLabels(const SeriesInfo &s);
// Whether every matcher matches (a label that is missing has the value "").
bool MatchesAll(const std::vector<Matcher> &matchers, const Labels &labels);

// What the evaluation asks of the historian: the points it records and its reads
// (histclient/hc_reads.h). Outcome kRefused for a point it does not record (the series has no
// samples), kReadFailed for a read of a point it records that it refused (the query fails).
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Outcome Points(std::vector<SeriesInfo> *points) = 0;
  virtual Outcome Intervals(const std::string &point, double t0, double t1, double step,
                            const std::function<bool(std::span<const IntervalRow>)> &on_rows) = 0;
  virtual Outcome ValuesAt(const std::string &point, std::span<const double> times,
                           std::vector<AtRow> *rows) = 0;
  virtual Outcome Stored(const std::string &point, double t0, double t1,
                         const std::function<bool(std::span<const sample>)> &on_page) = 0;
};

// The backend over a historian client; the point list comes from `points`.
std::unique_ptr<Backend> MakeHistorianBackend(
    HistorianClient *client, std::function<Outcome(std::vector<SeriesInfo> *)> points);

// The points of the backend whose labels every matcher matches, sorted by labels.
Outcome SelectSeries(Backend *backend, const std::vector<Matcher> &matchers,
                     std::vector<std::pair<SeriesInfo, Labels>> *out);

struct PointValue {
  int64_t t_ms;
  double v;
};

// The time of a stored sample in ms: round(t * 1000), halves up.
int64_t SampleMs(double t);
// Sorts points by time and keeps, of points in one millisecond, the one given last (the one in
// force).
void InTimeOrder(std::vector<PointValue> *points);

struct Series {
  Labels labels;
  std::vector<PointValue> points;
};

struct QueryResult {
  enum Type { kScalar, kVector, kMatrix } type = kVector;
  std::vector<Series> series;  // a vector's series hold one point each
  PointValue scalar{0, 0};
};

// A failed evaluation in the API's terms: errorType and message, with the HTTP status.
struct EvalError {
  int status = 400;
  std::string type = "bad_data";
  std::string message;
};

struct EvalOptions {
  std::optional<int64_t> lookback_ms;  // none: the value in force, however old
  int64_t max_points = 2'000'000;      // points of one answer, all series together (held whole)
  // The present time in seconds, read once per evaluation, before the historian's reads; it
  // must not run ahead of the historian's clock. None: the real-time clock.
  std::function<double()> clock;
};

// Steps of a range query at most, as the API allows.
constexpr int64_t kMaxSteps = 11000;

bool EvalInstant(Backend *backend, const Expr &e, int64_t t_ms, const EvalOptions &options,
                 QueryResult *out, EvalError *error);
// A range query: a matrix (or, for a number, one series without labels).
bool EvalRange(Backend *backend, const Expr &e, int64_t start_ms, int64_t end_ms, int64_t step_ms,
               const EvalOptions &options, QueryResult *out, EvalError *error);

}  // namespace pm
