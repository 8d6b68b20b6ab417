// The PromQL subset evaluated over the historian's own request handling, in process, against
// the rules written plainly: windows (T - range, T] of rounded ms, the value in force, the
// lookback, and the endpoints' JSON and error forms.
#include "prom/pm_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "filestore/store_test_util.h"
#include "historian/quorlog.h"
#include "historian/reads.h"
#include "historian/request.h"
#include "prom/pm_api.h"
#include "prom/pm_json.h"
#include "prom/pm_remote.h"
#include "tests/histclient/in_process.h"

namespace {

constexpr const char *kPoint = "Ferolt_14_0117";
constexpr const char *kMissing = "Not_recorded";  // listed, but the historian records no such
constexpr double kBase = 1797000000.0;
constexpr int64_t kBaseMs = 1797000000000;

double Now = 0;
double TestClock() {
  return Now;
}

using th::InProcess;

// No historian at all.
class Down : public Transport {
 public:
  bool Exchange(std::string_view, std::string *, int *, std::string *error) override {
    *error = "no task";
    return false;
  }
};

class EvalTest : public testing::Test {
 protected:
  void SetUp() override {
    reads_set_clock(TestClock);
    history_set_init(&set_, dir_.path().c_str(), 200);
    add_history(&set_, kPoint);
    // Samples every half second, every other one on a whole second, with a gap of 200 s, and
    // values that go up and down.
    for (int i = 0; i < 3000; ++i) {
      if (i >= 1000 && i < 1400) continue;
      const sample s{kBase + i * 0.5, std::sin(i * 0.37) * 100 + (i % 7)};
      add(&set_.hist_list[0], s);
      stored_.push_back(s);
    }
    Now = kBase + 2000;
    backend_ = pm::MakeHistorianBackend(&client_, [](std::vector<pm::SeriesInfo> *out) {
      out->push_back({kPoint, "default", "degC", "reactor temperature"});
      out->push_back({kMissing, "other", "", ""});
      return Outcome{};
    });
  }
  void TearDown() override {
    history_set_release(&set_);
    reads_set_clock(nullptr);
  }

  // The stored samples of (t - range, t] by rounded ms.
  std::vector<sample> Window(int64_t t, int64_t range) const {
    std::vector<sample> out;
    for (const sample &s : stored_) {
      const int64_t ms = pm::SampleMs(s.t);
      if (ms > t - range && ms <= t) out.push_back(s);
    }
    return out;
  }
  // The points of the one series that the range query `text` answers.
  void RangeSeries(const std::string &text, int64_t start, int64_t end, int64_t step,
                   std::vector<pm::PointValue> *points) {
    const pm::ParseResult parsed = pm::ParseQuery(text);
    ASSERT_NE(parsed.expr, nullptr) << parsed.error;
    pm::QueryResult result;
    pm::EvalError error;
    ASSERT_TRUE(pm::EvalRange(backend_.get(), *parsed.expr, start, end, step, {}, &result, &error))
        << error.message;
    ASSERT_EQ(result.series.size(), 1u);
    *points = result.series[0].points;
  }
  std::optional<sample> InForce(int64_t t) const {
    std::optional<sample> best;
    for (const sample &s : stored_)
      if (pm::SampleMs(s.t) <= t) best = s;
    return best;
  }

  store_test::TempDir dir_;
  history_set set_{};
  InProcess transport_{&set_};
  HistorianClient client_{&transport_};
  std::unique_ptr<pm::Backend> backend_;
  std::vector<sample> stored_;
};

TEST_F(EvalTest, RangeFunctionsEqualTheirWindows) {
  const struct {
    int64_t range, step, start, end;  // start and end relative to the first sample, ms
  } kCases[] = {
      {60000, 60000, 0, 1600000},        {300000, 60000, 0, 1600000},
      {60000, 300000, 30000, 1500000},   {90000, 60000, 250, 1500250},
      {1000, 1000, 480000, 540000},      {2500, 1500, 400000, 520000},
      {60000, 60001, 0, 1600000},  // steps far apart on a fine grid: one read per step
      {1500000, 1000, 1400000, 1410000}, {500, 500, 0, 20000},
  };
  const pm::RangeFunction kFunctions[] = {pm::RangeFunction::kMin, pm::RangeFunction::kMax,
                                          pm::RangeFunction::kAvg, pm::RangeFunction::kLast,
                                          pm::RangeFunction::kCount};
  for (const auto &c : kCases) {
    for (pm::RangeFunction f : kFunctions) {
      const std::string text = std::string(pm::RangeFunctionName(f)) + "(" + kPoint + "[" +
                               std::to_string(c.range) + "ms])";
      SCOPED_TRACE(text + " step " + std::to_string(c.step) + " from " + std::to_string(c.start));
      const pm::ParseResult parsed = pm::ParseQuery(text);
      ASSERT_NE(parsed.expr, nullptr) << parsed.error;
      pm::QueryResult result;
      pm::EvalError error;
      ASSERT_TRUE(pm::EvalRange(backend_.get(), *parsed.expr, kBaseMs + c.start, kBaseMs + c.end,
                                c.step, {}, &result, &error))
          << error.message;
      ASSERT_EQ(result.series.size(), 1u);
      const pm::Series &s = result.series[0];
      // Functions drop the metric name, but last_over_time keeps it.
      EXPECT_EQ(s.labels.size(), f == pm::RangeFunction::kLast ? 3u : 2u);
      size_t k = 0;
      for (int64_t t = kBaseMs + c.start; t <= kBaseMs + c.end; t += c.step) {
        const std::vector<sample> w = Window(t, c.range);
        if (w.empty()) {
          if (k < s.points.size()) {
            EXPECT_NE(s.points[k].t_ms, t);
          }
          continue;
        }
        ASSERT_LT(k, s.points.size()) << "at " << t;
        ASSERT_EQ(s.points[k].t_ms, t);
        double want = 0;
        switch (f) {
          case pm::RangeFunction::kMin:
            want = INFINITY;
            for (const sample &x : w) want = std::min(want, x.v);
            break;
          case pm::RangeFunction::kMax:
            want = -INFINITY;
            for (const sample &x : w) want = std::max(want, x.v);
            break;
          case pm::RangeFunction::kAvg:
            for (const sample &x : w) want += x.v;
            want /= static_cast<double>(w.size());
            break;
          case pm::RangeFunction::kLast:
            want = w.back().v;
            break;
          case pm::RangeFunction::kCount:
            want = static_cast<double>(w.size());
            break;
        }
        if (f == pm::RangeFunction::kAvg) {
          EXPECT_NEAR(s.points[k].v, want, 1e-9 * (1 + std::fabs(want))) << "at " << t;
        } else {
          EXPECT_EQ(s.points[k].v, want) << "at " << t;
        }
        ++k;
      }
      EXPECT_EQ(k, s.points.size());
    }
  }
}

// A sample exactly on a window's edge (half a millisecond after T) is of the millisecond after
// T: no window ending at T takes it, whatever the query's end or the number of its steps.
TEST_F(EvalTest, ASampleOnAWindowsEdgeIsOfTheNextMillisecond) {
  const int64_t t = kBaseMs + 1600000;
  const sample edge{kBase + 1600.0005, 1e6};
  ASSERT_EQ(pm::SampleMs(edge.t), t + 1);
  add(&set_.hist_list[0], edge);
  const struct {
    int64_t range, start, end, step;
  } kCases[] = {
      {200000, t, t, 1000},                    // an instant
      {200000, t - 2000, t, 1000},             // a range ending at T
      {200000, t - 2000, t + 1000, 1000},      // ending after T
      {200001, t - 150000, t + 150000, 1000},  // steps on a fine grid: one read each
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::to_string(c.range) + " ms, " + std::to_string(c.start - t) + " to " +
                 std::to_string(c.end - t));
    const std::string text =
        std::string("max_over_time(") + kPoint + "[" + std::to_string(c.range) + "ms])";
    double before = -INFINITY;  // the window's maximum without the sample on its edge
    for (const sample &x : Window(t, c.range)) before = std::max(before, x.v);
    std::vector<pm::PointValue> points;
    ASSERT_NO_FATAL_FAILURE(RangeSeries(text, c.start, c.end, c.step, &points));
    bool seen = false;
    for (const pm::PointValue &p : points) {
      if (p.t_ms == t) {
        seen = true;
        EXPECT_EQ(p.v, before);
      }
      if (p.t_ms == t + 1000) {
        EXPECT_EQ(p.v, 1e6);
      }
    }
    EXPECT_TRUE(seen);
  }
}

TEST_F(EvalTest, SelectorIsTheValueInForce) {
  const pm::ParseResult parsed = pm::ParseQuery(std::string(kPoint) + "{domain=\"default\"}");
  ASSERT_NE(parsed.expr, nullptr);
  // From before the first sample, across the gap, to past the present time.
  const int64_t start = kBaseMs - 10000, end = kBaseMs + 2100000, step = 7250;
  for (const std::optional<int64_t> lookback :
       {std::optional<int64_t>(), std::optional<int64_t>(60000)}) {
    pm::EvalOptions options;
    options.lookback_ms = lookback;
    pm::QueryResult result;
    pm::EvalError error;
    ASSERT_TRUE(
        pm::EvalRange(backend_.get(), *parsed.expr, start, end, step, options, &result, &error))
        << error.message;
    ASSERT_EQ(result.series.size(), 1u);
    EXPECT_EQ(result.series[0].labels, pm::SeriesLabels({kPoint, "default", "", ""}));
    const std::vector<pm::PointValue> &got = result.series[0].points;
    size_t k = 0;
    int gaps = 0;
    for (int64_t t = start; t <= end; t += step) {
      std::optional<sample> want = InForce(t);
      if (t > static_cast<int64_t>(Now * 1000)) want.reset();  // nothing carried past now
      if (want && lookback && pm::SampleMs(want->t) <= t - *lookback) want.reset();
      if (!want) {
        ++gaps;
        continue;
      }
      ASSERT_LT(k, got.size());
      EXPECT_EQ(got[k].t_ms, t);
      EXPECT_EQ(got[k].v, want->v) << "at " << t;
      ++k;
    }
    EXPECT_EQ(k, got.size());
    // Before the first sample and past now always; inside the gap only with the lookback.
    EXPECT_GT(gaps, lookback ? 20 : 2);
  }
}

TEST_F(EvalTest, PresentMillisecondHasTheValueInForce) {
  // A sample of the present ms that came before the ms began (it rounds up to it).
  const int64_t t0 = kBaseMs + 2000000;
  const sample last{kBase + 1999.9998, 12345};
  add(&set_.hist_list[0], last);
  ASSERT_EQ(pm::SampleMs(last.t), t0);
  const struct {
    double clock;  // seconds after t0, the clock of the evaluation and of the historian
    int64_t at;    // ms after t0, the time evaluated
    bool in_force;
  } kCases[] = {
      {0, 0, true},        // the clock exactly at the evaluation's ms
      {0.0003, 0, true},   // within the ms, before its edge
      {0.0006, 0, true},   // past the edge
      {0.0003, 1, false},  // the next ms is still to come
      {0.0006, 1, false},
  };
  const pm::ParseResult parsed = pm::ParseQuery(kPoint);
  ASSERT_NE(parsed.expr, nullptr);
  pm::EvalOptions options;
  options.clock = TestClock;
  for (const auto &c : kCases) {
    SCOPED_TRACE("clock t0 + " + std::to_string(c.clock) + " s, at t0 + " + std::to_string(c.at));
    Now = kBase + 2000 + c.clock;
    const int64_t t = t0 + c.at;
    pm::QueryResult result;
    pm::EvalError error;
    ASSERT_TRUE(pm::EvalInstant(backend_.get(), *parsed.expr, t, options, &result, &error))
        << error.message;
    ASSERT_EQ(result.series.size(), c.in_force ? 1u : 0u);
    if (c.in_force) {
      EXPECT_EQ(result.series[0].points[0].v, last.v);
    }
    // A range query whose end is the time evaluated: its last step as the instant query.
    ASSERT_TRUE(
        pm::EvalRange(backend_.get(), *parsed.expr, t - 3000, t, 1000, options, &result, &error))
        << error.message;
    ASSERT_EQ(result.series.size(), 1u);
    const pm::PointValue &end = result.series[0].points.back();
    EXPECT_EQ(end.t_ms, c.in_force ? t : t - 1000);
    if (c.in_force) {
      EXPECT_EQ(end.v, last.v);
    }
  }
}

TEST_F(EvalTest, InstantQueriesOfEachKind) {
  const int64_t t = kBaseMs + 300000;
  pm::QueryResult result;
  pm::EvalError error;
  // A range selector: the stored samples of the window, with their own times.
  pm::ParseResult parsed = pm::ParseQuery(std::string(kPoint) + "[10s]");
  ASSERT_TRUE(pm::EvalInstant(backend_.get(), *parsed.expr, t, {}, &result, &error));
  EXPECT_EQ(result.type, pm::QueryResult::kMatrix);
  ASSERT_EQ(result.series.size(), 1u);
  const std::vector<sample> w = Window(t, 10000);
  ASSERT_EQ(result.series[0].points.size(), w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(result.series[0].points[i].t_ms, pm::SampleMs(w[i].t));
    EXPECT_EQ(result.series[0].points[i].v, w[i].v);
  }
  // A function: a vector of one point at the query's time.
  parsed = pm::ParseQuery(std::string("count_over_time(") + kPoint + "[10s])");
  ASSERT_TRUE(pm::EvalInstant(backend_.get(), *parsed.expr, t, {}, &result, &error));
  EXPECT_EQ(result.type, pm::QueryResult::kVector);
  ASSERT_EQ(result.series.size(), 1u);
  EXPECT_EQ(result.series[0].points[0].v, 20);
  // A number.
  parsed = pm::ParseQuery("1+1");
  ASSERT_TRUE(pm::EvalInstant(backend_.get(), *parsed.expr, t, {}, &result, &error));
  EXPECT_EQ(result.type, pm::QueryResult::kScalar);
  EXPECT_EQ(result.scalar.v, 2);
  // A selector that matches only the point the historian does not record: no series.
  parsed = pm::ParseQuery("{domain=\"other\"}");
  ASSERT_TRUE(pm::EvalInstant(backend_.get(), *parsed.expr, t, {}, &result, &error));
  EXPECT_TRUE(result.series.empty());
}

TEST_F(EvalTest, EndpointsAnswerInTheirForms) {
  const std::string start = std::to_string(kBase), end = std::to_string(kBase + 400);
  pm::Reply r =
      pm::QueryRange(backend_.get(), {{"query", std::string("max_over_time(") + kPoint + "[1m])"},
                                      {"start", start},
                                      {"end", end},
                                      {"step", "60"}});
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["status"], "success");
  EXPECT_EQ(j["data"]["resultType"], "matrix");
  ASSERT_EQ(j["data"]["result"].size(), 1u);
  EXPECT_EQ(j["data"]["result"][0]["metric"]["point"], kPoint);
  EXPECT_EQ(j["data"]["result"][0]["values"].size(), 7u);
  EXPECT_EQ(j["data"]["result"][0]["values"][1][0], kBase + 60);
  EXPECT_TRUE(j["data"]["result"][0]["values"][1][1].is_string());

  r = pm::Query(backend_.get(), {{"query", kPoint}, {"time", "2026-12-11T14:45:00.5Z"}}, 0);
  ASSERT_EQ(r.status, 200) << r.body;
  j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["data"]["resultType"], "vector");
  EXPECT_EQ(j["data"]["result"][0]["value"][0], kBase + 300.5);

  r = pm::SeriesList(backend_.get(), {{"match[]", "{domain=~\".+\"}"}});
  ASSERT_EQ(r.status, 200) << r.body;
  j = nlohmann::json::parse(r.body);
  ASSERT_EQ(j["data"].size(), 2u);
  EXPECT_EQ(j["data"][0]["__name__"], kPoint);

  r = pm::LabelNames(backend_.get(), {});
  EXPECT_EQ(nlohmann::json::parse(r.body)["data"], nlohmann::json({"__name__", "domain", "point"}));
  r = pm::LabelValues(backend_.get(), "domain", {});
  EXPECT_EQ(nlohmann::json::parse(r.body)["data"], nlohmann::json({"default", "other"}));
  r = pm::LabelValues(backend_.get(), "point", {{"match[]", "{domain=\"other\"}"}});
  EXPECT_EQ(nlohmann::json::parse(r.body)["data"], nlohmann::json({kMissing}));
  r = pm::Metadata(backend_.get(), {});
  j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["data"][kPoint][0]["type"], "gauge");
  EXPECT_EQ(j["data"][kPoint][0]["unit"], "degC");
  EXPECT_EQ(j["data"][kPoint][0]["help"], "reactor temperature");
  j = nlohmann::json::parse(pm::BuildInfo().body);
  EXPECT_TRUE(j["data"]["version"].is_string());
}

TEST_F(EvalTest, BadRequestsGetTheErrorForm) {
  const std::string q = std::string("min_over_time(") + kPoint + "[1m])";
  const std::string s = std::to_string(kBase);
  const struct {
    pm::Params params;
    int status;
    const char *type;
    const char *says;
  } kCases[] = {
      {{{"query", "rate(x[5m])"}, {"start", s}, {"end", s}, {"step", "1"}},
       400,
       "bad_data",
       "unsupported expression"},
      {{{"query", "x{"}, {"start", s}, {"end", s}, {"step", "1"}}, 400, "bad_data", "parse error"},
      {{{"start", s}, {"end", s}, {"step", "1"}}, 400, "bad_data", "\"query\""},
      {{{"query", q}, {"end", s}, {"step", "1"}}, 400, "bad_data", "\"start\""},
      {{{"query", q}, {"start", "yesterday"}, {"end", s}, {"step", "1"}},
       400,
       "bad_data",
       "\"start\""},
      {{{"query", q}, {"start", s}, {"end", s}}, 400, "bad_data", "\"step\""},
      {{{"query", q}, {"start", s}, {"end", s}, {"step", "0"}}, 400, "bad_data", "step"},
      {{{"query", q}, {"start", s}, {"end", std::to_string(kBase - 1)}, {"step", "1"}},
       400,
       "bad_data",
       "end timestamp"},
      {{{"query", q}, {"start", s}, {"end", std::to_string(kBase + 11000)}, {"step", "1"}},
       400,
       "bad_data",
       "11,000"},
      {{{"query", std::string(kPoint) + "[1m]"}, {"start", s}, {"end", s}, {"step", "1"}},
       400,
       "bad_data",
       "range vector"},
      {{{"query", q}, {"start", s}, {"end", s}, {"step", "1"}, {"lookback_delta", "x"}},
       400,
       "bad_data",
       "lookback_delta"},
  };
  for (const auto &c : kCases) {
    const pm::Reply r = pm::QueryRange(backend_.get(), c.params);
    EXPECT_EQ(r.status, c.status) << r.body;
    const nlohmann::json j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["status"], "error");
    EXPECT_EQ(j["errorType"], c.type);
    EXPECT_NE(j["error"].get<std::string>().find(c.says), std::string::npos) << r.body;
  }
  EXPECT_EQ(pm::SeriesList(backend_.get(), {}).status, 400);  // match[] is required
  EXPECT_EQ(pm::SeriesList(backend_.get(), {{"match[]", "rate(x[1m])"}}).status, 400);

  // No historian: 503 "unavailable".
  Down down;
  HistorianClient none(&down);
  auto gone = pm::MakeHistorianBackend(&none, [](std::vector<pm::SeriesInfo> *out) {
    out->push_back({kPoint, "default", "", ""});
    return Outcome{};
  });
  const pm::Reply r = pm::Query(gone.get(), {{"query", kPoint}}, kBaseMs);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["errorType"], "unavailable");
}

TEST_F(EvalTest, TimesAtTheFarEndsDoNotOverflow) {
  // About as far from 1970 as a parsed time goes, in ms, and a range of 4e18 ms.
  constexpr int64_t kFar = 9'200'000'000'000'000'000;
  const std::string huge = "[4000000000000000s]";
  const int64_t late = kBaseMs + 2000000;  // after every sample
  const struct {
    std::string query;
    int64_t start, end, step;
    std::vector<pm::PointValue> want;  // of the one series
  } kCases[] = {
      // A span past 64 bits in few steps.
      {"1", -kFar, kFar, kFar, {{-kFar, 1}, {0, 1}, {kFar, 1}}},
      // Windows that start before -2^63 ms, the last one over every sample.
      {std::string("count_over_time(") + kPoint + huge + ")",
       -kFar,
       late,
       late + kFar,
       {{late, static_cast<double>(stored_.size())}}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.query);
    std::vector<pm::PointValue> got;
    ASSERT_NO_FATAL_FAILURE(RangeSeries(c.query, c.start, c.end, c.step, &got));
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].t_ms, c.want[i].t_ms);
      EXPECT_EQ(got[i].v, c.want[i].v);
    }
  }
  // Instant queries there: nothing stored, nothing answered.
  pm::EvalOptions lookback;
  lookback.lookback_ms = kFar;
  for (const std::string &q : {std::string(kPoint) + huge, std::string(kPoint)}) {
    pm::QueryResult result;
    pm::EvalError error;
    EXPECT_TRUE(
        pm::EvalInstant(backend_.get(), *pm::ParseQuery(q).expr, -kFar, lookback, &result, &error))
        << q << ": " << error.message;
    EXPECT_TRUE(result.series.empty()) << q;
  }
  // Step after step from the earliest time to the latest: too many points, in the API's form.
  const pm::Reply r = pm::QueryRange(
      backend_.get(), {{"query", "1"}, {"start", "-9.2e15"}, {"end", "9.2e15"}, {"step", "1"}});
  EXPECT_EQ(r.status, 400) << r.body;
  const nlohmann::json j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["errorType"], "bad_data");
  EXPECT_NE(j["error"].get<std::string>().find("11,000"), std::string::npos) << r.body;
}

TEST_F(EvalTest, TooManyPointsIsAnErrorNotATruncatedAnswer) {
  const pm::ParseResult parsed = pm::ParseQuery(kPoint);
  pm::EvalOptions options;
  options.max_points = 100;
  pm::QueryResult result;
  pm::EvalError error;
  EXPECT_FALSE(pm::EvalRange(backend_.get(), *parsed.expr, kBaseMs, kBaseMs + 1000000, 1000,
                             options, &result, &error));
  EXPECT_EQ(error.status, 422);
}

TEST_F(EvalTest, RemoteReadGivesTheStoredSamples) {
  pm::ReadQuery q;
  q.start_ms = kBaseMs + 100000;
  q.end_ms = kBaseMs + 160000;
  std::string error;
  pm::Matcher m;
  ASSERT_TRUE(pm::MakeMatcher("point", pm::MatchOp::kRegex, "Ferolt_.*|Not_.*", &m, &error));
  q.matchers = {m};
  pm::Reply r = pm::RemoteRead(backend_.get(), pm::EncodeReadRequest({q}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, pm::kProtobufType);
  EXPECT_EQ(r.content_encoding, pm::kSnappyEncoding);
  std::vector<std::vector<pm::WireSeries>> results;
  ASSERT_TRUE(pm::DecodeReadResponse(r.body, &results, &error)) << error;
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].size(), 1u);  // the point without samples is left out
  std::vector<pm::PointValue> want;
  for (const sample &s : stored_) {
    const int64_t ms = pm::SampleMs(s.t);
    if (ms >= q.start_ms && ms <= q.end_ms) want.push_back({ms, s.v});
  }
  ASSERT_EQ(results[0][0].samples.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(results[0][0].samples[i].t_ms, want[i].t_ms);
    EXPECT_EQ(results[0][0].samples[i].v, want[i].v);
  }
  // Over the limit: refused, not cut.
  r = pm::RemoteRead(backend_.get(), pm::EncodeReadRequest({q}), 10);
  EXPECT_EQ(r.status, 413);
  r = pm::RemoteRead(backend_.get(), "not snappy");
  EXPECT_EQ(r.status, 400);
}

// Puts a directory in place of every data file of `point` that the historian lists: it then
// cannot read them.
void BreakFiles(const std::string &dir, const std::string &point) {
  for (const auto &e : std::filesystem::directory_iterator(dir + "/" + point)) {
    if (e.path().extension() != ".dat") continue;
    ASSERT_TRUE(std::filesystem::remove(e.path()));
    ASSERT_TRUE(std::filesystem::create_directory(e.path()));
  }
}

// A read of a recorded point that the historian refuses (a data file it cannot read) fails the
// query with 502 "execution", and a remote read with 502: never an answer without the
// point's samples. A listed point the historian does not record still has no series.
TEST_F(EvalTest, AReadTheHistorianRefusesFailsTheQuery) {
  ASSERT_NO_FATAL_FAILURE(BreakFiles(dir_.path(), kPoint));
  const std::string p = kPoint, start = std::to_string(kBase), end = std::to_string(kBase + 1500);
  const struct {
    const char *what;
    pm::Reply reply;
  } kCases[] = {
      {"range selector", pm::Query(backend_.get(), {{"query", p + "[1000y]"}}, kBaseMs + 2000000)},
      {"count_over_time",
       pm::Query(backend_.get(), {{"query", "count_over_time(" + p + "[1000y])"}},
                 kBaseMs + 2000000)},
      {"selector", pm::Query(backend_.get(), {{"query", p}}, kBaseMs + 1000000)},
      {"query_range", pm::QueryRange(backend_.get(), {{"query", "max_over_time(" + p + "[10m])"},
                                                      {"start", start},
                                                      {"end", end},
                                                      {"step", "60"}})},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.reply.status, 502) << c.reply.body;
    const nlohmann::json j = nlohmann::json::parse(c.reply.body, nullptr, false);
    EXPECT_EQ(j["status"], "error") << c.reply.body;
    EXPECT_EQ(j["errorType"], "execution") << c.reply.body;
    EXPECT_NE(j["error"].get<std::string>().find(kPoint), std::string::npos) << c.reply.body;
  }
  pm::QueryResult result;
  pm::EvalError error;
  const pm::ParseResult missing = pm::ParseQuery("{domain=\"other\"}");
  ASSERT_TRUE(pm::EvalInstant(backend_.get(), *missing.expr, kBaseMs, {}, &result, &error))
      << error.message;
  EXPECT_TRUE(result.series.empty());

  pm::ReadQuery q;
  q.start_ms = kBaseMs;
  q.end_ms = kBaseMs + 1600000;
  std::string why;
  pm::Matcher m;
  ASSERT_TRUE(pm::MakeMatcher("point", pm::MatchOp::kEqual, kPoint, &m, &why));
  q.matchers = {m};
  const pm::Reply r = pm::RemoteRead(backend_.get(), pm::EncodeReadRequest({q}));
  EXPECT_EQ(r.status, 502) << r.body;
}

// A stored read that the historian refuses after it handed out a first page (the data file
// after it cannot be read) fails the remote read: the samples before it are no answer.
TEST_F(EvalTest, ARemoteReadRefusedPartWayIsNoAnswer) {
  constexpr const char *kLong = "Ferolt_14_0502";
  add_history(&set_, kLong);
  history *h = &set_.hist_list[set_.hist_count - 1];
  const std::string dir = dir_.path() + "/" + kLong;
  std::filesystem::create_directories(dir);
  // More than one page of a stored read (65,536 samples) in the first file.
  const double t0 = kBase - 200000;
  std::vector<sample> first, second;
  for (int i = 0; i < 70000; ++i) first.push_back({t0 + i * 0.5, static_cast<double>(i)});
  for (int i = 0; i < 100; ++i) second.push_back({t0 + 40000 + i, static_cast<double>(i)});
  store_test::WriteSamples(dir + "/" + kLong + ".20261201.dat", first);
  store_test::WriteSamples(dir + "/" + kLong + ".20261202.dat", second);
  enum_history(h);
  auto backend = pm::MakeHistorianBackend(&client_, [&](std::vector<pm::SeriesInfo> *out) {
    out->push_back({kLong, "default", "", ""});
    return Outcome{};
  });
  pm::ReadQuery q;
  q.start_ms = static_cast<int64_t>(t0) * 1000;
  q.end_ms = static_cast<int64_t>(t0 + 50000) * 1000;
  std::string why;
  pm::Matcher m;
  ASSERT_TRUE(pm::MakeMatcher("point", pm::MatchOp::kEqual, kLong, &m, &why));
  q.matchers = {m};
  pm::Reply r = pm::RemoteRead(backend.get(), pm::EncodeReadRequest({q}));
  ASSERT_EQ(r.status, 200) << r.body;  // whole while every file can be read
  std::vector<std::vector<pm::WireSeries>> results;
  ASSERT_TRUE(pm::DecodeReadResponse(r.body, &results, &why)) << why;
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].size(), 1u);
  EXPECT_EQ(results[0][0].samples.size(), first.size() + second.size());

  ASSERT_TRUE(std::filesystem::remove(dir + "/" + kLong + ".20261202.dat"));
  ASSERT_TRUE(std::filesystem::create_directory(dir + "/" + kLong + ".20261202.dat"));
  r = pm::RemoteRead(backend.get(), pm::EncodeReadRequest({q}));
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_NE(r.body.find(kLong), std::string::npos) << r.body;
}

}  // namespace
