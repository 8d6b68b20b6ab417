// The Prometheus query API and remote read of qlweb, asked by clients no one here wrote: promtool
// (query instant, range, series, labels) compared with the historian's own answers, and a real
// Prometheus whose remote_read points at qlweb, whose PromQL must equal qlweb's own answers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "histclient/hc_ipc.h"
#include "histclient/hc_points.h"
#include "histclient/hc_reads.h"
#include "servers/sv_launch.h"
#include "tests/prom/prom_server.h"
#include "tests/qlweb/node_fixture.h"
#include "tests/support/ts_temp_dir.h"

namespace {

constexpr const char *kA = "Ferolt_14_0117";
constexpr const char *kB = "Ferolt_14_0502";
constexpr double kDt = 0.25;   // seconds between stored samples
constexpr int64_t kN = 8000;   // samples of kA: 2000 s
constexpr double kAgo = 3000;  // the first sample this long before the test

struct Point {
  double t, v;
};

// promtool's output of a query: per series (its label text) the values with their times.
std::map<std::string, std::vector<Point>> ParsePromtool(const std::string &out) {
  std::map<std::string, std::vector<Point>> series;
  std::string current;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t arrow = line.find(" => ");
    const size_t at = line.find(" @[");
    if (arrow != std::string::npos && at != std::string::npos) {
      // A vector: LABELS => VALUE @[TIME]
      series[line.substr(0, arrow)].push_back(
          {std::stod(line.substr(at + 3)), std::stod(line.substr(arrow + 4, at - arrow - 4))});
    } else if (line.size() > 3 && line.compare(line.size() - 3, 3, " =>") == 0) {
      current = line.substr(0, line.size() - 3);  // a matrix series: its values follow
      series[current];
    } else if (at != std::string::npos) {
      series[current].push_back({std::stod(line.substr(at + 3)), std::stod(line.substr(0, at))});
    }
  }
  return series;
}

class PromApiTest : public WebNode {
 protected:
  void BeforeHistorian() override {
    t0_ = std::floor(static_cast<double>(time(nullptr)) - kAgo) + 0.1;
    // Off whole seconds, so no sample sits on the edge of a window of whole seconds, where the
    // closed windows of some Prometheus versions and the half-open ones of others differ.
    WriteDayFile(kA, t0_, kDt, kN);
    WriteDayFile(kB, t0_ + 0.05, 2 * kDt, kN / 2);
  }
  void SetUp() override {
    WebNode::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartNode());
    std::string error;
    ASSERT_EQ(transport_.Connect(&error), IpcTransport::Connected::kOk) << error;
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Runs promtool; its standard output.
  std::string Promtool(const std::vector<std::string> &args) {
    std::string out;
    const int status = sv::ServerProcess::Run(tp::kPromtool, args, node_, &out);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  // Whole seconds inside the data, from the start of the data on.
  double At(double seconds_in) const { return std::floor(t0_) + seconds_in; }
  static std::string Num(double v) {
    char text[40];
    snprintf(text, sizeof text, "%.17g", v);
    return text;
  }

  double t0_ = 0;
  IpcTransport transport_{"prom_api_test"};
  HistorianClient client_{&transport_};
};

TEST_F(PromApiTest, PromtoolInstantIsTheValueInForce) {
  for (const double s : {1.0, 777.0, 1999.0}) {
    const std::string out =
        Promtool({"query", "instant", "--time=" + Num(At(s)), Url(), std::string(kA)});
    const auto series = ParsePromtool(out);
    ASSERT_EQ(series.size(), 1u) << out;
    ASSERT_EQ(series.begin()->second.size(), 1u) << out;
    std::vector<AtRow> rows;
    ASSERT_TRUE(ValuesAt(&client_, kA, std::vector<double>{At(s)}, &rows).ok());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(series.begin()->second[0].v, rows[0].sample_v) << "at " << s;
    EXPECT_EQ(series.begin()->second[0].t, At(s));
  }
}

TEST_F(PromApiTest, PromtoolRangeFunctionsEqualTheHistoriansIntervals) {
  const double start = At(300), end = At(1800), step = 60;
  const struct {
    const char *function;
    double (*pick)(const IntervalRow &);
  } kFunctions[] = {
      {"min_over_time", [](const IntervalRow &r) { return r.min; }},
      {"max_over_time", [](const IntervalRow &r) { return r.max; }},
      {"avg_over_time", [](const IntervalRow &r) { return r.mean; }},
      {"count_over_time", [](const IntervalRow &r) { return static_cast<double>(r.count); }},
      {"last_over_time", [](const IntervalRow &r) { return r.last_v; }},
  };
  // The historian's own intervals [t - 60, t) for each step t: no sample lies on an edge.
  std::vector<IntervalRow> rows;
  ASSERT_TRUE(
      ReadIntervals(&client_, kA, start - step, end, step, [&](std::span<const IntervalRow> r) {
        rows.insert(rows.end(), r.begin(), r.end());
        return true;
      }).ok());
  ASSERT_EQ(rows.size(), 26u);
  for (const auto &f : kFunctions) {
    SCOPED_TRACE(f.function);
    const std::string out =
        Promtool({"query", "range", "--start=" + Num(start), "--end=" + Num(end), "--step=60s",
                  Url(), std::string(f.function) + "(" + kA + "[60s])"});
    const auto series = ParsePromtool(out);
    ASSERT_EQ(series.size(), 1u) << out;
    const std::vector<Point> &got = series.begin()->second;
    ASSERT_EQ(got.size(), rows.size()) << out;
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].t, start + static_cast<double>(k) * step);
      // promtool prints values with enough digits to read back; a mean is compared as such.
      const double want = f.pick(rows[k]);
      EXPECT_NEAR(got[k].v, want, 1e-9 * (1 + std::fabs(want))) << "step " << k;
    }
  }
}

TEST_F(PromApiTest, PromtoolSeriesAndLabelsAreTheRecordedPoints) {
  std::set<std::string> recorded;
  int32_t count = 0;
  ASSERT_TRUE(ReadPoints(
                  &transport_,
                  [&](const RecordedPoint &p) {
                    recorded.insert(p.name);
                    return true;
                  },
                  &count)
                  .ok());
  ASSERT_EQ(recorded.size(), 10u);
  const std::string series = Promtool({"query", "series", "--match={domain=\"default\"}", Url()});
  std::set<std::string> listed;
  std::istringstream in(series);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("point=\"");
    if (at == std::string::npos) continue;
    listed.insert(line.substr(at + 7, line.find('"', at + 7) - at - 7));
    EXPECT_NE(line.find("__name__=\""), std::string::npos) << line;
  }
  EXPECT_EQ(listed, recorded);
  std::istringstream values(Promtool({"query", "labels", Url(), "point"}));
  std::set<std::string> names;
  for (std::string line; std::getline(values, line);) names.insert(line);
  EXPECT_EQ(names, recorded);
  const std::string labels = Promtool({"query", "labels", Url(), "domain"});
  EXPECT_EQ(labels, "default\n");
}

TEST_F(PromApiTest, ErrorsHaveTheApisForm) {
  auto c = Client();
  const struct {
    std::string path;
    int status;
    const char *says;
  } kCases[] = {
      {"/api/v1/query?query=rate(x%5B5m%5D)", 400, "unsupported expression"},
      {"/api/v1/query?query=sum(x)", 400, "unsupported expression"},
      {"/api/v1/query?query=x%7B", 400, "parse error"},
      {"/api/v1/query_range?query=x&start=1&end=2", 400, "step"},
      {"/api/v1/series", 400, "match[]"},
  };
  for (const auto &k : kCases) {
    const auto res = c->Get(k.path.c_str());
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
    const nlohmann::json j = nlohmann::json::parse(res->body);
    EXPECT_EQ(j["status"], "error") << res->body;
    EXPECT_EQ(j["errorType"], "bad_data") << res->body;
    EXPECT_NE(j["error"].get<std::string>().find(k.says), std::string::npos) << res->body;
  }
  // qlweb's own routes keep their own form beside these.
  const auto own = c->Get("/api/v1/points");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  const auto build = c->Get("/api/v1/status/buildinfo");
  ASSERT_TRUE(build);
  EXPECT_EQ(nlohmann::json::parse(build->body)["status"], "success");
  // A POSTed form is read like a query string.
  const auto posted = c->Post("/api/v1/query", "query=1%2B1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(posted);
  EXPECT_EQ(nlohmann::json::parse(posted->body)["data"]["result"][1], "2") << posted->body;
}

TEST_F(PromApiTest, PrometheusOverRemoteReadEqualsQlwebsOwnAnswers) {
  ts::TempDir dir("prom-read");
  tp::PromServer prom;
  std::string error;
  ASSERT_TRUE(prom.Start(
      dir.path(), "remote_read:\n  - url: " + Url() + "/api/v1/read\n    read_recent: true\n",
      &error))
      << error;
  const std::string start = Num(At(400)), end = Num(At(1900));
  const std::string selector = std::string("{point=~\"") + kA + "|" + kB + "\"}";
  for (const std::string &query :
       std::vector<std::string>{"min_over_time(" + selector + "[90s])",
                                "max_over_time(" + selector + "[45s])", selector}) {
    SCOPED_TRACE(query);
    const std::map<std::string, std::string> params = {
        {"query", query}, {"start", start}, {"end", end}, {"step", "30"}};
    const nlohmann::json through = prom.Get("/api/v1/query_range", params, &error);
    ASSERT_FALSE(through.is_null()) << error;
    ASSERT_EQ(through["status"], "success") << through.dump();
    httplib::Params p(params.begin(), params.end());
    const auto own = Client()->Get("/api/v1/query_range", p, httplib::Headers{});
    ASSERT_TRUE(own);
    const nlohmann::json mine = nlohmann::json::parse(own->body);
    ASSERT_EQ(mine["status"], "success") << own->body;
    const nlohmann::json &a = through["data"]["result"], &b = mine["data"]["result"];
    ASSERT_EQ(a.size(), 2u) << through.dump().substr(0, 500);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i]["metric"], b[i]["metric"]);
      ASSERT_EQ(a[i]["values"].size(), 51u);
      EXPECT_EQ(a[i]["values"], b[i]["values"]);
    }
  }
}

}  // namespace
