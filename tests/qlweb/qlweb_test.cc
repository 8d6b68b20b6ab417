// qlweb over a real node: every endpoint with answers known from the samples written, the
// errors, a long streamed range, a client that leaves mid-stream, live events, the token and
// the stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "histclient/hc_client.h"
#include "histclient/hc_ipc.h"
#include "prom/pm_remote.h"
#include "tests/qlweb/node_fixture.h"

using nlohmann::json;
using testing::HasSubstr;

namespace {

constexpr const char *kA = "Ferolt_14_0117";
constexpr const char *kB = "Ferolt_14_0502";
constexpr int kSamples = 60;
constexpr int kGapAt = 30;  // from here on the times are kGap later: a gap
constexpr double kGap = 20;
constexpr double kSeedAge = 1000;

std::string Epoch(double t) {
  char text[40];
  snprintf(text, sizeof text, "%.17g", t);
  return text;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class QlwebTest : public WebNode {
 protected:
  // kSamples of kA at base_ + i (kGap later from kGapAt on), value i / 2; two samples of kB.
  // The points exist before the historian subscribes, each with an old sample (-1 at
  // kSeedAge before base_), so that the samples written later are the newest it holds.
  void BeforeHistorian() override {
    base_ = std::floor(static_cast<double>(time(nullptr))) - 200;
    Write(kA, base_ - kSeedAge, -1);
    Write(kB, base_ - kSeedAge, -1);
  }
  void Record() {
    for (int i = 0; i < kSamples; ++i) Write(kA, T(i), i / 2.0);
    Write(kB, T(0), 7);
    Write(kB, T(10), 8);
    WaitRecorded(kA, T(kSamples - 1));
    WaitRecorded(kB, T(10));
  }
  double T(int i) const { return base_ + i + (i >= kGapAt ? kGap : 0); }
  std::string Range(double from, double to) const {
    return "&from=" + Epoch(from) + "&to=" + Epoch(to);
  }

  // qlweb's /metrics show no open stream and no query buffer held by `deadline`: the stream's
  // count and its cursor's count drop one after the other, so it waits for both.
  void ExpectNothingHeldBy(std::chrono::steady_clock::time_point deadline) {
    std::string metrics;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = Get("/metrics");
      ASSERT_TRUE(m);
      metrics = m->body;
      if (metrics.find("qlweb_streams_open 0") != std::string::npos &&
          metrics.find("qlweb_query_buffers_held 0") != std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_THAT(metrics, HasSubstr("qlweb_streams_open 0"));
    EXPECT_THAT(metrics, HasSubstr("qlweb_query_buffers_held 0"));
  }

  json GetJson(const std::string &path, int status = 200) {
    auto r = Get(path);
    EXPECT_TRUE(r) << path;
    if (!r) return json();
    EXPECT_EQ(r->status, status) << path << ": " << r->body;
    auto j = json::parse(r->body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << path << ": " << r->body;
    return j;
  }

  double base_ = 0;
};

TEST_F(QlwebTest, PointsAreListedSearchedAndShownWithTheirNewestSample) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ASSERT_NO_FATAL_FAILURE(Record());
  json all = GetJson("/api/v1/points");
  ASSERT_EQ(all["points"].size(), 10u);
  EXPECT_EQ(all["points"][0]["name"], kA);
  EXPECT_TRUE(all["points"][0].contains("unit"));
  json found = GetJson("/api/v1/points?search=0117");
  ASSERT_EQ(found["points"].size(), 2u);
  json one = GetJson(std::string("/api/v1/points/") + kA);
  EXPECT_EQ(one["newest"]["t"].get<double>(), T(kSamples - 1));
  EXPECT_EQ(one["newest"]["v"].get<double>(), (kSamples - 1) / 2.0);
  GetJson("/api/v1/points/Nope_1", 404);
  auto csv = Get("/api/v1/points?format=csv");
  ASSERT_TRUE(csv);
  EXPECT_EQ(Lines(csv->body).size(), 11u);
  EXPECT_EQ(Lines(csv->body)[0], "name,domain,description,unit,low,high,gap");
}

TEST_F(QlwebTest, RangesAreExactBoundedOrAsServed) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ASSERT_NO_FATAL_FAILURE(Record());
  // Exact: the stored samples from T(10) to T(40) and nothing else.
  json exact = GetJson(std::string("/api/v1/range?point=") + kA + Range(T(10), T(40)));
  const json &rows = exact["series"][0]["rows"];
  ASSERT_EQ(rows.size(), 31u) << exact.dump();
  for (int i = 10; i <= 40; ++i) {
    EXPECT_EQ(rows[i - 10][0].get<double>(), T(i));
    EXPECT_EQ(rows[i - 10][1].get<double>(), i / 2.0);
    EXPECT_EQ(rows[i - 10][2], "stored");
  }
  auto csv = Get(std::string("/api/v1/range?format=csv&point=") + kA + Range(T(10), T(12)));
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv->body,
            "t,v\n" + Epoch(T(10)) + ",5\n" + Epoch(T(11)) + ",5.5\n" + Epoch(T(12)) + ",6\n");

  // Bounds: the value in force at both ends, at their times, around the stored samples.
  json bounds = GetJson(std::string("/api/v1/range?mode=bounds&point=") + kA +
                        Range(T(10) + 0.5, T(12) + 0.25));
  const json &b = bounds["series"][0]["rows"];
  ASSERT_EQ(b.size(), 4u) << bounds.dump();
  EXPECT_EQ(b[0], json::array({T(10) + 0.5, 5, "bound"}));
  EXPECT_EQ(b[1], json::array({T(11), 5.5, "stored"}));
  EXPECT_EQ(b[2], json::array({T(12), 6, "stored"}));
  EXPECT_EQ(b[3], json::array({T(12) + 0.25, 6, "bound"}));

  // As served: the historian's series with its hold sample across the gap.
  json served = GetJson(std::string("/api/v1/range?mode=served&point=") + kA +
                        Range(T(kGapAt - 1), T(kGapAt)));
  const json &s = served["series"][0]["rows"];
  bool hold = false;
  for (const json &r : s) hold = hold || (r[2] == "hold" && r[0].get<double>() == T(kGapAt));
  EXPECT_TRUE(hold) << served.dump();

  // A range without samples is empty, not an error.
  json none =
      GetJson(std::string("/api/v1/range?point=") + kA + Range(T(kGapAt - 1) + 1, T(kGapAt) - 1));
  EXPECT_EQ(none["series"][0]["rows"].size(), 0u);
}

TEST_F(QlwebTest, ProcessedReadsGiveEachIntervalsStatistics) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ASSERT_NO_FATAL_FAILURE(Record());
  // Intervals of 10 s from T(0): samples 0..9, 10..19, 20..29, then the gap of 20 s.
  json p = GetJson(std::string("/api/v1/processed?step=10s&point=") + kA + Range(T(0), T(0) + 50));
  ASSERT_EQ(p["rows"].size(), 5u) << p.dump();
  const json &columns = p["columns"];
  ASSERT_EQ(columns,
            json::array({"t", "count", "first", "last", "min", "max", "mean", "twa", "start"}));
  const json &r0 = p["rows"][0];
  EXPECT_EQ(r0[0].get<double>(), T(0));
  EXPECT_EQ(r0[1], 10);
  EXPECT_EQ(r0[2].get<double>(), 0);
  EXPECT_EQ(r0[3].get<double>(), 4.5);
  EXPECT_EQ(r0[4].get<double>(), 0);
  EXPECT_EQ(r0[5].get<double>(), 4.5);
  EXPECT_DOUBLE_EQ(r0[6].get<double>(), 2.25);
  EXPECT_DOUBLE_EQ(r0[7].get<double>(), 2.25);  // 1 s at each value 0 .. 4.5
  EXPECT_EQ(r0[8].get<double>(), 0);            // the sample at the start is in force there
  const json &r3 = p["rows"][3];                // inside the gap: no sample, value held
  EXPECT_EQ(r3[1], 0);
  EXPECT_TRUE(r3[2].is_null());
  EXPECT_EQ(r3[8].get<double>(), 14.5);
  GetJson(std::string("/api/v1/processed?intervals=4&point=") + kA + Range(T(0), T(40)));
  auto csv = Get(std::string("/api/v1/processed?format=csv&intervals=1&point=") + kA +
                 Range(T(0) - 5, T(0)));
  ASSERT_TRUE(csv);
  EXPECT_EQ(Lines(csv->body)[1], Epoch(T(0) - 5) + ",0,,,,,,-1,-1") << csv->body;

  // With a step the last interval ends at `to` and takes a sample there, none after it.
  const struct {
    int from, to;
    const char *step;
    std::vector<int> counts;
  } ends[] = {
      {0, 6, "4", {4, 3}},  // [0, 4), [4, 6]
      {0, 2, "2", {3}},     // [0, 2]
      {3, 3, "10", {1}},    // [3, 3]
      {0, 8, "4", {4, 5}},  // [0, 4), [4, 8]
  };
  for (const auto &e : ends) {
    const std::string path = std::string("/api/v1/processed?step=") + e.step + "&point=" + kA +
                             Range(T(e.from), T(e.to));
    json got = GetJson(path);
    ASSERT_EQ(got["rows"].size(), e.counts.size()) << path << ": " << got.dump();
    EXPECT_EQ(got["intervals"], e.counts.size()) << path;
    for (size_t k = 0; k < e.counts.size(); ++k) EXPECT_EQ(got["rows"][k][1], e.counts[k]) << path;
  }

  // The plot: two values a column, every extreme kept, the gap's far side held, nothing
  // before the first sample.
  json plot =
      GetJson(std::string("/api/v1/plot?width=5&point=") + kA + Range(T(0) - 10, T(0) + 40));
  ASSERT_EQ(plot["values"].size(), 10u) << plot.dump();
  EXPECT_TRUE(plot["values"][0].is_null());
  EXPECT_EQ(plot["values"][2], 0);
  EXPECT_EQ(plot["values"][3], 4.5);
}

TEST_F(QlwebTest, ValuesAtTimesSummaryAndExport) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ASSERT_NO_FATAL_FAILURE(Record());
  json at = GetJson(std::string("/api/v1/at?point=") + kA + "&t=" + Epoch(T(5) + 0.5) + "," +
                    Epoch(T(0) - 1));
  ASSERT_EQ(at["values"].size(), 2u);
  EXPECT_EQ(at["values"][0]["v"].get<double>(), -1);  // sorted: the earlier time first
  json before =
      GetJson(std::string("/api/v1/at?point=") + kA + "&t=" + Epoch(base_ - 2 * kSeedAge));
  EXPECT_TRUE(before["values"][0]["v"].is_null());  // before any sample
  EXPECT_EQ(at["values"][1]["v"].get<double>(), 2.5);
  EXPECT_EQ(at["values"][1]["st"].get<double>(), T(5));  // the time of the sample in force
  EXPECT_TRUE(before["values"][0]["st"].is_null());

  json sum = GetJson(std::string("/api/v1/summary?points=") + kA + "," + kB +
                     Range(T(0), T(kSamples - 1)));
  ASSERT_EQ(sum["points"].size(), 2u);
  EXPECT_EQ(sum["points"][0]["count"], kSamples);
  EXPECT_EQ(sum["points"][0]["first"]["t"].get<double>(), T(0));
  EXPECT_EQ(sum["points"][0]["max"].get<double>(), (kSamples - 1) / 2.0);
  EXPECT_EQ(sum["points"][1]["count"], 2);
  EXPECT_EQ(sum["points"][1]["last"]["v"].get<double>(), 8);

  auto raw = Get(std::string("/api/v1/export?points=") + kA + "," + kB + Range(T(9), T(11)));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body, "point,t,v\n" + std::string(kA) + "," + Epoch(T(9)) + ",4.5\n" + kA + "," +
                           Epoch(T(10)) + ",5\n" + kA + "," + Epoch(T(11)) + ",5.5\n" + kB + "," +
                           Epoch(T(10)) + ",8\n");
  auto wide =
      Get(std::string("/api/v1/export?step=5s&points=") + kA + "," + kB + Range(T(0), T(10)));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->body, "t," + std::string(kA) + "," + kB + "\n" + Epoch(T(0)) + ",0,7\n" +
                            Epoch(T(5)) + ",2.5,7\n" + Epoch(T(10)) + ",5,8\n");
  json wj =
      GetJson(std::string("/api/v1/export?format=json&step=5s&points=") + kA + Range(T(0), T(10)));
  EXPECT_EQ(wj["rows"].size(), 3u);
}

// Every bad request gets its status and a JSON body that says what was wrong.
TEST_F(QlwebTest, BadRequestsGetAClearStatusAndLeaveTheServerServing) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  const std::string p = std::string("point=") + kA;
  struct Case {
    std::string path;
    int status;
    const char *says;
  } cases[] = {
      {"/api/v1/range", 400, "\"point\" is missing"},
      {"/api/v1/range?" + p + "&from=yesterday", 400, "parameter \"from\""},
      {"/api/v1/range?" + p + "&from=-1h&to=-2h", 400, "ends before it starts"},
      {"/api/v1/range?" + p + "&mode=all", 400, "not exact, bounds or served"},
      {"/api/v1/range?" + p + "&format=xml", 400, "not json or csv"},
      {"/api/v1/range?point=Nope_9", 404, "unknown point Nope_9"},
      {"/api/v1/range?point=a%20b", 400, "white space"},
      {"/api/v1/range?point=" + std::string(kA) + "," + kB, 400, "names one point"},
      {"/api/v1/processed?" + p, 400, "either \"step\""},
      {"/api/v1/processed?" + p + "&step=0s", 400, "not a positive duration"},
      {"/api/v1/processed?" + p + "&step=1ms&from=-1d", 400, "more than 100000"},
      {"/api/v1/processed?" + p + "&intervals=x", 400, "not a whole number"},
      {"/api/v1/plot?" + p + "&width=0", 400, "not a whole number from 1 to 10000"},
      {"/api/v1/at?" + p, 400, "\"t\" is missing"},
      {"/api/v1/at?" + p + "&t=1,2,zz", 400, "parameter \"t\""},
      {"/api/v1/summary?points=" + std::string(kA) + "," + kA, 400, "named twice"},
      {"/api/v1/export?points=" + std::string(kA) + "&step=-1", 400, "positive duration"},
      {"/api/v1/live?points=Nope_9", 404, "unknown point"},
      {"/api/v2/points", 404, "no such path"},
      {"/api/v1/range?" + p + "&x=" + std::string(5000, 'a'), 414, "longer than 4096"},
      // Paths that try to reach files outside the page's own.
      {"/../../etc/passwd", 404, ""},
      {"/%2e%2e/%2e%2e/etc/passwd", 404, ""},
      {"/app.js/../../CMakeLists.txt", 404, ""},
      {"/..%2f..%2fCMakeLists.txt", 404, ""},
      {"/node_modules/uplot/package.json", 404, ""},
      {"/index.html", 404, ""},
      {"/package.json", 404, ""},
      {"//etc/passwd", 404, ""},
  };
  for (const Case &c : cases) {
    auto r = Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << ": " << r->body;
    const json body = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body["error"].is_string()) << c.path << ": " << r->body;
    EXPECT_THAT(body["error"].get<std::string>(), HasSubstr(c.says)) << c.path;
    EXPECT_EQ(body["status"], c.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << c.path;
    EXPECT_THAT(r->body, testing::Not(HasSubstr("root:"))) << c.path;
  }
  // A header too long, a body too large: refused, and the server goes on serving.
  auto client = Client();
  httplib::Headers big{{"X-Big", std::string(20000, 'x')}};
  auto r = client->Get("/api/v1/points", big);
  EXPECT_TRUE(!r || r->status >= 400);
  r = Client()->Post("/api/v1/flush", std::string(100000, 'x'), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(GetJson("/api/v1/points")["points"].size(), 10u);
  // A page of another site that reaches qlweb through a rebound name is refused.
  for (const char *host : {"evil.example", "evil.example:8742", "127.0.0.1.evil.example"}) {
    auto other = Client()->Get("/api/v1/points", httplib::Headers{{"Host", host}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 403) << host;
  }
  for (const char *host : {"localhost:8742", "127.0.0.1", "[::1]:8742", "LOCALHOST"}) {
    auto own = Client()->Get("/api/v1/points", httplib::Headers{{"Host", host}});
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200) << host;
  }
  // The page's own files are served.
  auto page = Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("uPlot.iife.min.js"));
  for (const char *f : {"/app.js", "/app.css", "/uPlot.iife.min.js", "/uPlot.min.css"}) {
    auto file = Get(f);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200) << f;
  }
}

TEST_F(QlwebTest, WritesAreOffWithoutAToken) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  for (const char *path :
       {"/api/v1/flush", "/api/v1/start-new-file", "/api/v1/delete-old-files?before=-30d"}) {
    auto r = Client()->Post(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << path;
    EXPECT_THAT(r->body, HasSubstr("writes are off"));
  }
  auto r = Client()->Post(std::string("/api/v1/points/") + kA + "/value?v=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

TEST_F(QlwebTest, WritesNeedTheTokenOfTheTokenFile) {
  const std::string token = "0123456789abcdef-token";
  { std::ofstream(dir_ + "/token") << token << "\n"; }
  chmod((dir_ + "/token").c_str(), 0600);
  StartNode({"--token-file", dir_ + "/token"});
  struct Case {
    std::string header;
    int status;
  } cases[] = {{"", 401},
               {"Bearer wrong", 401},
               {"Bearer " + token + "x", 401},
               {"Basic " + token, 401},
               {"Bearer " + token, 200}};
  for (const Case &c : cases) {
    httplib::Headers h;
    if (!c.header.empty()) h.insert({"Authorization", c.header});
    auto r = Client()->Post("/api/v1/flush", h, "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.header << ": " << r->body;
  }
  httplib::Headers h{{"Authorization", "Bearer " + token}};
  const double t = std::floor(static_cast<double>(time(nullptr))) - 5;
  auto w = Client()->Post(std::string("/api/v1/points/") + kB + "/value?v=42.5&t=" + Epoch(t), h,
                          "", "text/plain");
  ASSERT_TRUE(w);
  ASSERT_EQ(w->status, 200) << w->body;
  WaitRecorded(kB, t);
  json at = GetJson(std::string("/api/v1/at?point=") + kB + "&t=" + Epoch(t));
  EXPECT_EQ(at["values"][0]["v"].get<double>(), 42.5);
  auto bad =
      Client()->Post(std::string("/api/v1/points/") + kB + "/value?v=abc", h, "", "text/plain");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto old = Client()->Post("/api/v1/delete-old-files?before=-3650d", h, "", "text/plain");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 200) << old->body;
}

TEST_F(QlwebTest, APostWithoutABodyIsAnsweredAtOnce) {
  const std::string token = "0123456789abcdef-token";
  { std::ofstream(dir_ + "/token") << token << "\n"; }
  chmod((dir_ + "/token").c_str(), 0600);
  StartNode({"--token-file", dir_ + "/token"});
  // As curl -X POST sends it: neither Content-Length nor Transfer-Encoding, so no body.
  const auto post = [&](const std::string &target) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nConnection: close\r\n\r\n";
  };
  struct Case {
    std::string target;
    const char *says;
  } cases[] = {
      {"/api/v1/flush", "{\"done\":\"flush\"}"},
      {"/api/v1/start-new-file", "start"},  // done, or refused by the historian: today's exist
      {"/api/v1/delete-old-files?before=-3650d", "{\"done\":\"delete-old-files\""},
      {std::string("/api/v1/points/") + kB + "/value?v=42.5", "\"v\":42.5"},
      {"/api/v1/query?query=1%2B1", "\"2\""},
  };
  for (const Case &c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = Raw(post(c.target));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.target;
    EXPECT_THAT(reply, testing::AnyOf(testing::StartsWith("HTTP/1.1 200"),
                                      testing::StartsWith("HTTP/1.1 409")))
        << c.target << ": " << reply;
    EXPECT_THAT(reply, HasSubstr(c.says)) << c.target;
  }
}

TEST_F(QlwebTest, AnEqualsSignInsideAValueStaysInIt) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  struct Case {
    std::string path;
    int status;
    const char *says;
  } cases[] = {
      {"/api/v1/series?match[]={domain=\"default\"}", 200, "\"point\":\"Ferolt_24_0303\""},
      {"/api/v1/series?match[]={point=\"" + std::string(kA) + "\"}&match[]={point=\"" + kB + "\"}",
       200, kB},
      {std::string("/api/v1/query?query=count_over_time(") + kA + "[1m])==1", 400,
       "comparison operators"},
      {"/api/v1/range?point=Nope_9=1", 404, "unknown point Nope_9=1"},
  };
  auto c = Client();
  c->set_url_encode(false);
  for (const Case &k : cases) {
    auto r = c->Get(k.path.c_str());
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path << ": " << r->body;
    EXPECT_THAT(r->body, HasSubstr(k.says)) << k.path;
  }
  // Both match[] selectors are read: two series.
  auto three = c->Get(cases[1].path.c_str());
  ASSERT_TRUE(three);
  EXPECT_EQ(json::parse(three->body)["data"].size(), 2u) << three->body;
  // A form body of the query API is split the same way.
  auto posted = c->Post("/api/v1/series", std::string("match[]={point=\"") + kA + "\"}",
                        "application/x-www-form-urlencoded");
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 200) << posted->body;
  EXPECT_EQ(json::parse(posted->body)["data"].size(), 1u) << posted->body;
  EXPECT_EQ(json::parse(posted->body)["data"][0]["point"], kA);
}

TEST_F(QlwebTest, TokenFileThatOthersMayReadIsRefused) {
  std::ofstream(dir_ + "/token") << "0123456789abcdef-token\n";
  chmod((dir_ + "/token").c_str(), 0644);
  std::string out;
  const int status = sv::ServerProcess::Run(
      sv::BuildDir() + "/qlweb/qlweb", {"--listen", "127.0.0.1:0", "--token-file", dir_ + "/token"},
      node_, &out);
  EXPECT_EQ(status, 2);
}

TEST_F(QlwebTest, AStoppedHistorianGives503AndARestartedOneIsFoundAgain) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  GetJson("/api/v1/points");
  StopHistorian();
  json down = GetJson(std::string("/api/v1/range?point=") + kA, 503);
  EXPECT_THAT(down["error"].get<std::string>(), HasSubstr("historian"));
  GetJson("/api/v1/points", 503);
  auto metrics = Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_THAT(metrics->body, HasSubstr("quorlog_up 0"));
  ASSERT_TRUE(quorlog_.Start(sv::BuildDir() + "/historian/quorlog", {}, node_));
  GetJson(std::string("/api/v1/range?point=") + kA);
}

// A cursor belongs to the run of the historian that made it. After a restart the new run
// counts its ids from the start again, so the old id may name another client's cursor there:
// reading it fails instead (the stream that held it ends), and its destroy leaves the other
// client's cursor alone.
TEST_F(QlwebTest, ACursorOfTheHistoriansLastRunIsNotReadInTheNext) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  IpcTransport transport;  // shared, as qlweb's requests share its link
  std::string error;
  ASSERT_EQ(transport.Connect(&error), IpcTransport::Connected::kOk) << error;
  HistorianClient streaming(&transport), other(&transport);
  const double now = static_cast<double>(time(nullptr));
  int32_t old_id = 0;
  ASSERT_TRUE(streaming.StoredOpen(0, now + 10, kA, &old_id).ok());
  StopHistorian();
  ASSERT_TRUE(quorlog_.Start(sv::BuildDir() + "/historian/quorlog", {}, node_));
  int32_t new_id = 0;
  for (int32_t id = 0; id < old_id;) {  // up to the old id, as other clients' opens would
    ASSERT_TRUE(other.StoredOpen(0, now + 10, kB, &id).ok());
    new_id = id;
  }
  ASSERT_EQ(new_id, old_id);
  std::vector<sample> page;
  const Outcome read = streaming.CursorSamples(old_id, 0, 10, &page);
  EXPECT_EQ(read.code, Outcome::kUnreachable);
  EXPECT_THAT(read.detail, HasSubstr("restarted"));
  EXPECT_TRUE(page.empty());
  EXPECT_EQ(streaming.CursorDestroy(old_id).code, Outcome::kUnreachable);
  EXPECT_TRUE(other.CursorSamples(new_id, 0, 10, &page).ok()) << "the other cursor is still there";
  EXPECT_TRUE(other.CursorDestroy(new_id).ok());
  // A new cursor of the client that held the old one is read as any.
  int32_t again = 0;
  ASSERT_TRUE(streaming.StoredOpen(0, now + 10, kA, &again).ok());
  EXPECT_TRUE(streaming.CursorSamples(again, 0, 10, &page).ok());
  EXPECT_TRUE(streaming.CursorDestroy(again).ok());
}

// A range far larger than one answer comfortably holds streams through in pages; qlweb's own
// memory does not grow with it.
TEST_F(QlwebTest, ALongRangeStreamsWholeAndMemoryStaysFlat) {
  constexpr int64_t kLong = 1000000;
  const double t0 =
      std::floor(static_cast<double>(time(nullptr)) / 86400) * 86400 - 3 * 86400 + 7200;
  WriteDayFile(kA, t0, 0.05, kLong);
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer keeps freed memory aside (its quarantine), which would grow qlweb's resident
  // size with every page; keep that small so that only what qlweb holds counts.
  const char *asan = getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS",
         (std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=4").c_str(), 1);
#endif
  ASSERT_NO_FATAL_FAILURE(StartNode());
  // qlweb's resident size while the first fifth streams, and then for the rest: flat means the
  // rest needs no more than the start did.
  int64_t rows = 0, early = 0, late = 0, bytes = 0;
  double last_t = 0;
  std::string tail;
  auto r = Client()->Get(
      (std::string("/api/v1/range?format=csv&point=") + kA + Range(t0, t0 + 86400)).c_str(),
      [&](const char *data, size_t n) {
        bytes += static_cast<int64_t>(n);
        tail.append(data, n);
        size_t start = 0, nl;
        while ((nl = tail.find('\n', start)) != std::string::npos) {
          const std::string line = tail.substr(start, nl - start);
          if (line != "t,v") {
            last_t = std::stod(line);
            ++rows;
          }
          start = nl + 1;
        }
        tail.erase(0, start);
        int64_t &peak = rows < kLong / 5 ? early : late;
        peak = std::max(peak, WebResident());
        return true;
      });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(rows, kLong);
  EXPECT_EQ(last_t, t0 + static_cast<double>(kLong - 1) * 0.05);
  EXPECT_GT(bytes, 15 * 1000 * 1000);  // about 20 MB went out
  EXPECT_LT(late, early + 4 * 1024 * 1024) << "early " << early << ", late " << late;
}

// Answers of many pages and chunks come out row for row: ranges of one point and of two,
// whatever the format, processed reads and exports on one time column.
TEST_F(QlwebTest, AnswersOfManyPagesComeOutRowForRow) {
  constexpr int64_t kRowsA = 50000, kRowsB = 30000;
  constexpr double kDtA = 0.25, kDtB = 0.5;
  const double t0 =
      std::floor(static_cast<double>(time(nullptr)) / 86400) * 86400 - 3 * 86400 + 7200;
  WriteDayFile(kA, t0, kDtA, kRowsA);
  WriteDayFile(kB, t0, kDtB, kRowsB);
  ASSERT_NO_FATAL_FAILURE(StartNode());
  const std::string range = Range(t0, t0 + 86400 / 4);
  // Checks the n rows of one point from lines[line] on: t0 + i * dt and i, after the point's
  // name when `named`.
  auto check = [&](const std::vector<std::string> &lines, size_t line, bool named,
                   const std::string &point, int64_t n, double dt) {
    ASSERT_GE(lines.size(), line + static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      std::string text = lines[line + static_cast<size_t>(i)];
      if (named) {
        ASSERT_EQ(text.substr(0, point.size() + 1), point + ",") << text;
        text = text.substr(point.size() + 1);
      }
      const size_t comma = text.find(',');
      ASSERT_NE(comma, std::string::npos) << text;
      ASSERT_EQ(std::stod(text.substr(0, comma)), t0 + static_cast<double>(i) * dt) << text;
      ASSERT_EQ(text.substr(comma + 1), std::to_string(i)) << text;
    }
  };

  auto one = Get(std::string("/api/v1/range?format=csv&point=") + kA + range);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->status, 200);
  const std::vector<std::string> lines = Lines(one->body);
  ASSERT_EQ(lines.size(), 1 + kRowsA);
  EXPECT_EQ(lines[0], "t,v");
  check(lines, 1, false, kA, kRowsA, kDtA);

  auto both = Get(std::string("/api/v1/export?points=") + kA + "," + kB + range);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->status, 200);
  const std::vector<std::string> rows = Lines(both->body);
  ASSERT_EQ(rows.size(), 1 + kRowsA + kRowsB);
  EXPECT_EQ(rows[0], "point,t,v");
  check(rows, 1, true, kA, kRowsA, kDtA);
  check(rows, 1 + kRowsA, true, kB, kRowsB, kDtB);

  const json j = GetJson(std::string("/api/v1/export?format=json&points=") + kA + "," + kB + range);
  ASSERT_EQ(j["series"].size(), 2u);
  const std::pair<int64_t, double> shape[] = {{kRowsA, kDtA}, {kRowsB, kDtB}};
  for (size_t s = 0; s < 2; ++s) {
    const json &r = j["series"][s]["rows"];
    ASSERT_EQ(r.size(), static_cast<size_t>(shape[s].first)) << s;
    for (int64_t i = 0; i < shape[s].first; ++i) {
      ASSERT_EQ(r[i], json::array({t0 + static_cast<double>(i) * shape[s].second,
                                   static_cast<double>(i), "stored"}))
          << s << " " << i;
    }
  }

  // Intervals of 0.5 s, two samples each, over more than one page of the historian's.
  auto processed = Get(std::string("/api/v1/processed?format=csv&step=0.5s&point=") + kA +
                       Range(t0, t0 + static_cast<double>(kRowsA) * kDtA));
  ASSERT_TRUE(processed);
  ASSERT_EQ(processed->status, 200);
  const std::vector<std::string> intervals = Lines(processed->body);
  ASSERT_EQ(intervals.size(), 1 + kRowsA / 2);
  EXPECT_EQ(intervals[0], "t,count,first,last,min,max,mean,twa,start");
  for (int64_t k = 0; k < kRowsA / 2; ++k) {
    std::vector<std::string> cells;
    std::istringstream in(intervals[1 + static_cast<size_t>(k)]);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    ASSERT_EQ(cells.size(), 9u) << intervals[1 + static_cast<size_t>(k)];
    ASSERT_EQ(std::stod(cells[0]), t0 + static_cast<double>(k) * 0.5) << k;
    ASSERT_EQ(cells[1], "2") << k;
    ASSERT_EQ(cells[2], std::to_string(2 * k)) << k;
    ASSERT_EQ(cells[3], std::to_string(2 * k + 1)) << k;
  }

  // Both points each second: the value in force, the last one held after a point's end.
  auto wide = Get(std::string("/api/v1/export?step=1s&points=") + kA + "," + kB + range);
  ASSERT_TRUE(wide);
  ASSERT_EQ(wide->status, 200);
  const std::vector<std::string> seconds = Lines(wide->body);
  ASSERT_EQ(seconds.size(), 1u + 86400 / 4 + 1);
  EXPECT_EQ(seconds[0], std::string("t,") + kA + "," + kB);
  for (int64_t k = 0; k <= 86400 / 4; ++k) {
    const std::string &text = seconds[1 + static_cast<size_t>(k)];
    const size_t comma = text.find(',');
    ASSERT_EQ(std::stod(text.substr(0, comma)), t0 + static_cast<double>(k)) << text;
    const int64_t a = std::min<int64_t>(4 * k, kRowsA - 1),
                  b = std::min<int64_t>(2 * k, kRowsB - 1);
    ASSERT_EQ(text.substr(comma + 1), std::to_string(a) + "," + std::to_string(b)) << text;
  }
}

// A historian that stops in the middle of a stream cuts the answer short (the client sees no
// complete body), and qlweb goes on serving with nothing held.
TEST_F(QlwebTest, AHistorianThatStopsMidStreamCutsTheAnswerShort) {
  constexpr int64_t kLong = 400000;
  const double t0 =
      std::floor(static_cast<double>(time(nullptr)) / 86400) * 86400 - 3 * 86400 + 7200;
  WriteDayFile(kA, t0, 0.1, kLong);
  ASSERT_NO_FATAL_FAILURE(StartNode());
  int64_t got = 0;
  bool stopped = false;
  auto r = Client()->Get(
      (std::string("/api/v1/range?format=csv&point=") + kA + Range(t0, t0 + 86400)).c_str(),
      [&](const char *, size_t n) {
        got += static_cast<int64_t>(n);
        if (!stopped) StopHistorian(), stopped = true;
        return true;
      });
  EXPECT_FALSE(r) << "a complete answer of " << got << " bytes";
  auto points = Get("/api/v1/points");
  ASSERT_TRUE(points);
  EXPECT_EQ(points->status, 503);
  ExpectNothingHeldBy(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

// A client that goes away in the middle of a stream leaves no query buffer in the historian.
TEST_F(QlwebTest, AClientThatLeavesMidStreamLeavesNothingBehind) {
  constexpr int64_t kLong = 400000;
  const double t0 =
      std::floor(static_cast<double>(time(nullptr)) / 86400) * 86400 - 3 * 86400 + 7200;
  WriteDayFile(kA, t0, 0.1, kLong);
  ASSERT_NO_FATAL_FAILURE(StartNode());
  IpcTransport transport;
  std::string error;
  ASSERT_EQ(transport.Connect(&error), IpcTransport::Connected::kOk) << error;
  HistorianClient client(&transport);
  int32_t probe = 0;
  ASSERT_TRUE(client.StoredOpen(t0, t0 + 1, kA, &probe).ok());
  ASSERT_TRUE(client.CursorDestroy(probe).ok());
  const int32_t streamed = probe + 1;  // the next cursor the historian makes is qlweb's

  int64_t got = 0;
  auto r = Client()->Get(
      (std::string("/api/v1/range?format=csv&point=") + kA + Range(t0, t0 + 86400)).c_str(),
      [&](const char *, size_t n) {
        got += static_cast<int64_t>(n);
        return got < 200000;  // leave after about 200 kB
      });
  EXPECT_FALSE(r);
  // The cursor goes at the latest when qlweb's next page finds the connection closed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<sample> page;
  Outcome o;
  while ((o = client.CursorSamples(streamed, 0, 1, &page)).ok() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(o.code, Outcome::kRefused) << "cursor " << streamed << " is still there";
  ExpectNothingHeldBy(deadline);
}

// A read that the historian refuses for a point it records (here its data files cannot be
// read: directories stand in their place) is a 502 on every route, in each API's own form,
// never an empty answer or "not recorded"; a range whose first page is refused is cut short.
TEST_F(QlwebTest, AReadTheHistorianRefusesIs502NotAnUnknownPoint) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ASSERT_NO_FATAL_FAILURE(Record());
  IpcTransport transport;
  std::string error;
  ASSERT_EQ(transport.Connect(&error), IpcTransport::Connected::kOk) << error;
  HistorianClient client(&transport);
  ASSERT_TRUE(client.Flush().ok());
  int broken = 0;
  for (const auto &e : std::filesystem::directory_iterator(histories_ + "/" + kA)) {
    if (e.path().extension() != ".dat") continue;
    ASSERT_TRUE(std::filesystem::remove(e.path()));
    ASSERT_TRUE(std::filesystem::create_directory(e.path()));
    ++broken;
  }
  ASSERT_GT(broken, 0);
  const std::string a = kA, from = Epoch(base_ - 2 * kSeedAge), to = Epoch(T(kSamples) + 5);
  const struct {
    std::string path;
    bool prometheus;  // the error form of the query API
  } kCases[] = {
      {"/api/v1/processed?step=60&point=" + a + "&from=" + from + "&to=" + to, false},
      {"/api/v1/summary?points=" + a + "&from=" + from + "&to=" + to, false},
      {"/api/v1/plot?width=10&point=" + a + "&from=" + from + "&to=" + to, false},
      {"/api/v1/at?point=" + a + "&t=" + to, false},
      {"/api/v1/points/" + a, false},
      {"/api/v1/range?mode=bounds&point=" + a + "&from=" + from + "&to=" + to, false},
      {"/api/v1/query?query=" + a + "%5B1000y%5D&time=" + to, true},
      {"/api/v1/query?query=count_over_time%28" + a + "%5B1000y%5D%29&time=" + to, true},
      {"/api/v1/query?query=" + a + "&time=" + to, true},
      {"/api/v1/query_range?query=max_over_time%28" + a + "%5B10m%5D%29&start=" + from +
           "&end=" + to + "&step=60",
       true},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.path);
    auto r = Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502) << r->body;
    const json j = json::parse(r->body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r->body;
    EXPECT_THAT(j["error"].get<std::string>(), HasSubstr(a));
    if (c.prometheus) {
      EXPECT_EQ(j["status"], "error");
      EXPECT_EQ(j["errorType"], "execution");
    } else {
      EXPECT_EQ(j["status"], 502);
    }
  }
  // The stored read's first page is refused once the answer has begun: no complete body.
  auto range = Get("/api/v1/range?format=csv&point=" + a + "&from=" + from + "&to=" + to);
  EXPECT_FALSE(range) << range->status << ": " << range->body;
  // Remote read.
  pm::ReadQuery q;
  q.start_ms = static_cast<int64_t>(base_ - 2 * kSeedAge) * 1000;
  q.end_ms = static_cast<int64_t>(T(kSamples) + 5) * 1000;
  pm::Matcher m;
  ASSERT_TRUE(pm::MakeMatcher("point", pm::MatchOp::kEqual, a, &m, &error));
  q.matchers = {m};
  auto read = Client()->Post("/api/v1/read", pm::EncodeReadRequest({q}), "application/x-protobuf");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 502) << read->body;
  // A point that is not recorded is still one.
  GetJson("/api/v1/at?point=Nope_1&t=" + to, 404);
  // The other points read as before.
  GetJson(std::string("/api/v1/summary?points=") + kB + "&from=" + from + "&to=" + to);
}

// The served series of a point whose samples are written here, around kSeedAge after an
// old one.
class ServedTest : public QlwebTest {
 protected:
  static constexpr const char *kStep = "Ferolt_14_0303";
  void BeforeHistorian() override {
    QlwebTest::BeforeHistorian();
    stored_ = {{base_ - kSeedAge, -1}};
    Write(kStep, base_ - kSeedAge, -1);
  }
  void Store(double t, double v) {
    stored_.push_back({t, v});
    Write(kStep, t, v);
  }

  // The rows of mode=served over [from, to] against the rule: the rows marked stored are the
  // stored samples in order, from the last one before `from` (when there is one) and at least
  // up to the last one at or before `to`; and the holds are exactly those the gap filling adds
  // to them: one before every stored sample more than `gap` after the one before it (its time,
  // the old value), and one at `to` with the last value when the last stored row is earlier.
  void CheckServed(double from, double to, double gap) {
    const json served =
        GetJson("/api/v1/range?mode=served&point=" + std::string(kStep) + Range(from, to));
    const json &rows = served["series"][0]["rows"];
    std::vector<sample> marked;
    for (const json &r : rows)
      if (r[2] == "stored") marked.push_back({r[0].get<double>(), r[1].get<double>()});
    size_t first = 0, last = 0;
    for (size_t i = 0; i < stored_.size(); ++i) {
      if (stored_[i].t < from) first = i;
      if (stored_[i].t <= to) last = i;
    }
    ASSERT_GE(marked.size(), last - first + 1) << rows.dump();
    for (size_t i = 0; i < marked.size(); ++i) {
      ASSERT_LT(first + i, stored_.size()) << rows.dump();
      ASSERT_TRUE(marked[i].t == stored_[first + i].t && marked[i].v == stored_[first + i].v)
          << "stored row " << i << ": " << rows.dump();
    }
    json want = json::array();
    for (size_t i = 0; i < marked.size(); ++i) {
      if (i > 0 && marked[i].t - marked[i - 1].t > gap)
        want.push_back(json::array({marked[i].t, marked[i - 1].v, "hold"}));
      want.push_back(json::array({marked[i].t, marked[i].v, "stored"}));
    }
    if (to > marked.back().t) want.push_back(json::array({to, marked.back().v, "hold"}));
    EXPECT_EQ(rows, want);
  }

  std::vector<sample> stored_;
};

// In mode=served a sample that is in the store is marked stored: one exactly at the range end
// with the value before it, and each of several samples at one time; only the values the
// series adds (across gaps, to the range end) are holds.
TEST_F(ServedTest, StoredSamplesAreMarkedStoredAndOnlyAddedOnesHold) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  const double b = base_;
  Store(b, 1);
  Store(b + 1, 1);
  Store(b + 1, 2);  // the same time
  Store(b + 6, 2);  // after a gap, the same value
  Store(b + 6.5, 3);
  Store(b + 10, 3);  // after a gap, the same value and then another at that time
  Store(b + 10, 4);
  Store(b + 10.5, 4);  // the newest, the same value
  ASSERT_NO_FATAL_FAILURE(WaitRecorded(kStep, b + 10.5));
  const struct {
    double from, to;
  } kCases[] = {
      {b + 10.15, b + 10.5},  // the newest sample exactly at the end, its value unchanged
      {b + 10.15, b + 11},    // the value carried to an end within the gap threshold
      {b + 10.15, b + 20},    // and past it
      {b + 0.5, b + 1},       // two samples at the end's time
      {b + 2, b + 6},         // a hold and the stored sample of its time, at the end
      {b + 7, b + 10},        // a hold with the value of the stored sample after it
      {b + 3, b + 5},         // inside a gap
      {b - 5, b + 10.5},      // all of it, from the old sample on
      {b + 1, b + 1},         // one instant with two samples
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(Epoch(c.from - b) + " .. " + Epoch(c.to - b));
    EXPECT_NO_FATAL_FAILURE(CheckServed(c.from, c.to, hs::kGapThreshold));
  }
  // mode=exact agrees on the newest sample.
  auto exact =
      Get("/api/v1/range?format=csv&point=" + std::string(kStep) + Range(b + 10.15, b + 10.5));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body, "t,v\n" + Epoch(b + 10.5) + ",4\n");
}

// Live events carry every new sample of the chosen points, in order.
TEST_F(QlwebTest, LiveEventsCarryEveryNewSampleInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  std::atomic<bool> stop{false};
  std::string events;
  std::mutex mu;
  std::thread reader([&] {
    auto c = Client();
    c->Get((std::string("/api/v1/live?points=") + kA + "," + kB).c_str(),
           [&](const char *data, size_t n) {
             std::lock_guard<std::mutex> lock(mu);
             events.append(data, n);
             return !stop.load();
           });
  });
  // The stream is open once its subscription is: the metrics say so.
  const auto open_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < open_deadline) {
    auto m = Get("/metrics");
    if (m && m->body.find("qlweb_streams_open 1") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double t = std::floor(static_cast<double>(time(nullptr)));
  constexpr int kLive = 50;
  for (int i = 0; i < kLive; ++i) Write(i % 2 ? kB : kA, t + i * 0.01, i);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen = 0;
      for (size_t at = 0; (at = events.find("event: sample", at)) != std::string::npos; ++at)
        ++seen;
    }
    if (seen >= kLive) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  // The reader leaves at its next event or idle line; a last write wakes it.
  Write(kA, t + 1, 0);
  reader.join();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GE(seen, static_cast<size_t>(kLive)) << events;
  // The samples come in the order written, each once, with its time to the nanosecond.
  std::vector<json> got;
  for (const std::string &line : Lines(events))
    if (line.rfind("data: ", 0) == 0) got.push_back(json::parse(line.substr(6)));
  ASSERT_GE(got.size(), static_cast<size_t>(kLive));
  for (int i = 0; i < kLive; ++i) {
    EXPECT_EQ(got[i]["point"], i % 2 ? kB : kA) << i;
    EXPECT_EQ(got[i]["v"].get<double>(), i) << i;
    EXPECT_NEAR(got[i]["t"].get<double>(), t + i * 0.01, 1e-6) << i;
  }
}

// A live stream read on a thread of its own until it ends, or until it is left (at its next
// event or idle line).
class LiveReader {
 public:
  LiveReader(std::unique_ptr<httplib::Client> client, const std::string &points)
      : client_(std::move(client)) {
    thread_ = std::thread([this, points] {
      client_->Get(("/api/v1/live?points=" + points).c_str(), [this](const char *data, size_t n) {
        std::lock_guard<std::mutex> lock(mu_);
        events_.append(data, n);
        return !leave_;
      });
    });
  }
  ~LiveReader() {
    Leave();
    thread_.join();
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mu_);
    leave_ = true;
  }
  // Whether the events hold `text` within 10 s.
  bool Holds(const std::string &text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Events().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::unique_ptr<httplib::Client> client_;
  std::thread thread_;
  std::mutex mu_;
  std::string events_;
  bool leave_ = false;
};

// The queue server killed and started again: qlweb's open stream ends with the reason, qlweb
// says so and makes its queue anew by itself, and new streams, of the point followed before
// and of another, carry samples again.
TEST_F(QlwebTest, AQueueServerRestartEndsTheOpenStreamsAndNewOnesServe) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  const double t = std::floor(static_cast<double>(time(nullptr)));
  auto streams_open = [&](const std::string &n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = Get("/metrics");
      if (m && m->body.find("qlweb_streams_open " + n + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  {
    LiveReader before(Client(), kA);
    ASSERT_TRUE(streams_open("1"));
    Write(kA, t, 1);
    ASSERT_TRUE(before.Holds("\"v\":1")) << before.Events();
    kill(brumel_.pid(), SIGKILL);
    brumel_.Stop();  // reaps it
    ASSERT_TRUE(brumel_.Start(sv::BuildDir() + "/servers/brumel", {}, node_)) << brumel_.error();
    EXPECT_TRUE(before.Holds("event: end\ndata: {\"reason\":\"the queue server restarted: "))
        << before.Events();
  }
  // One line when the queue went, one when it is back.
  const auto deadline = sv::Clock::now() + std::chrono::seconds(10);
  std::string text, said;
  bool ok = true;
  while (ok && said.find("made anew") == std::string::npos)
    said += sv::ReadLine(web_err_, text, deadline, &ok) + "\n";
  EXPECT_THAT(said, HasSubstr("the queue server went away"));
  ASSERT_THAT(said, HasSubstr("made anew"));
  LiveReader again(Client(), kA), other(Client(), kB);
  ASSERT_TRUE(streams_open("2")) << again.Events() << other.Events();
  Write(kA, t + 1, 2);
  Write(kB, t + 1, 3);
  EXPECT_TRUE(again.Holds("\"v\":2")) << again.Events();
  EXPECT_TRUE(other.Holds("\"v\":3")) << other.Events();
  // The readers leave at their next event.
  again.Leave();
  other.Leave();
  Write(kA, t + 2, 0);
  Write(kB, t + 2, 0);
}

TEST_F(QlwebTest, MetricsInTheTextFormat) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ASSERT_NO_FATAL_FAILURE(Record());
  GetJson("/api/v1/points");
  GetJson("/api/v1/nothing", 404);
  auto m = Get("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char *want :
       {"# TYPE qlweb_http_requests_total counter",
        "qlweb_http_requests_total{route=\"points\",code=\"200\"} 1",
        "qlweb_http_requests_total{route=\"unmatched\",code=\"404\"} 1",
        "# TYPE qlweb_http_request_duration_seconds histogram",
        "qlweb_http_request_duration_seconds_bucket{route=\"points\",le=\"+Inf\"} 1",
        "quorlog_up 1", "quorlog_point_newest_sample_age_seconds{point=\"Ferolt_14_0117\"} ",
        "quorlog_histories_free_bytes ", "process_resident_memory_bytes ",
        "quorlog_samples_recorded_total ", "qlweb_query_buffers_held 0", "quorlog_points 10",
        "quorlog_query_buffers 0", "quorlog_samples_refused_total{reason=\"late\"} 0",
        "# TYPE quorlog_point_server_reports_dropped_total counter",
        "quorlog_point_server_reports_dropped_total 0"}) {
    EXPECT_THAT(m->body, HasSubstr(want));
  }

  // Every sample line is NAME{LABELS} VALUE or NAME VALUE.
  for (const std::string &line : Lines(m->body)) {
    if (line.empty() || line[0] == '#') continue;
    EXPECT_THAT(line, testing::MatchesRegex("[a-z_]+(\\{.*\\})? [-0-9.e+Inf]+")) << line;
  }
}

TEST_F(QlwebTest, StopsOnSigtermWithAStreamOpenWhichGetsAClearEnd) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  std::string events;
  std::thread reader([&] {
    Client()->Get((std::string("/api/v1/live?points=") + kA).c_str(),
                  [&](const char *data, size_t n) {
                    events.append(data, n);
                    return true;
                  });
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = Get("/metrics");
    if (m && m->body.find("qlweb_streams_open 1") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(StopWeb(), 0);
  reader.join();
  EXPECT_THAT(events, HasSubstr("event: end\ndata: {\"reason\":\"qlweb is stopping\"}"));
}

TEST_F(QlwebTest, BadOptionsAreRefused) {
  std::string out;
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--listen", "nowhere"},
                                               {"--listen", "127.0.0.1:99999"},
                                               {"--bogus"}}) {
    EXPECT_EQ(sv::ServerProcess::Run(sv::BuildDir() + "/qlweb/qlweb", args, node_, &out), 2)
        << args[0];
  }
}

}  // namespace

namespace {

// A second qlweb on a port that one already serves is refused, never let in beside it.
TEST_F(QlwebTest, ASecondServerOnTheSamePortIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  std::string out;
  EXPECT_EQ(sv::ServerProcess::Run(sv::BuildDir() + "/qlweb/qlweb",
                                   {"--listen", "127.0.0.1:" + std::to_string(port_)}, node_, &out),
            1);
  EXPECT_EQ(GetJson("/api/v1/points")["points"].size(), 10u);
}

}  // namespace

namespace {

// One configuration file for the historian and qlweb: the points' metadata, where qlweb
// listens and the file of its token.
TEST_F(QlwebTest, TheConfigurationFileGivesPointsListenAndToken) {
  const std::string token = "config-token-0123456789";
  std::ofstream(dir_ + "/token") << token << "\n";
  chmod((dir_ + "/token").c_str(), 0600);
  const std::string config = dir_ + "/plant.toml";
  std::ofstream(config) << "[web]\nlisten = \"127.0.0.1:0\"\ntoken_file = \"" << dir_
                        << "/token\"\n\n[[point]]\nname = \"" << kA
                        << "\"\ndomain = \"default\"\ndescription = \"Feed pump, discharge\"\n"
                           "unit = \"bar\"\nlow = 0\nhigh = 16\ngap = 10\n\n[[point]]\nname = \""
                        << kB << "\"\ndomain = \"default\"\nunit = \"degC\"\n";
  ASSERT_NO_FATAL_FAILURE(StartNode({"--config", config}, true, {"--config", config}, false));
  json all = GetJson("/api/v1/points");
  ASSERT_EQ(all["points"].size(), 2u) << all.dump();
  EXPECT_EQ(all["points"][0]["description"], "Feed pump, discharge");
  EXPECT_EQ(all["points"][0]["unit"], "bar");
  EXPECT_EQ(all["points"][0]["high"], 16);
  EXPECT_EQ(all["points"][0]["gap"], 10);
  EXPECT_EQ(all["points"][1]["unit"], "degC");
  EXPECT_EQ(GetJson("/api/v1/points?search=pump")["points"].size(), 1u);
  auto csv = Get("/api/v1/points?format=csv");
  ASSERT_TRUE(csv);
  EXPECT_EQ(Lines(csv->body)[1], std::string(kA) + ",default,\"Feed pump, discharge\",bar,0,16,10");
  GetJson("/api/v1/range?point=Ferolt_14_0304", 404);  // not in the file: not recorded
  httplib::Headers h{{"Authorization", "Bearer " + token}};
  auto flush = Client()->Post("/api/v1/flush", h, "", "text/plain");
  ASSERT_TRUE(flush);
  EXPECT_EQ(flush->status, 200) << flush->body;
}

// Names that the configuration allows but a list or a CSV file has to take care with: one
// that holds a comma is given whole in its own "point", and names in CSV answers are quoted.
TEST_F(QlwebTest, NamesWithACommaOrAQuoteAreReadAndQuotedInCsv) {
  const std::string quote = "\"lead", comma = "a,b";
  const std::string config = dir_ + "/plant.toml";
  std::ofstream(config) << "[[point]]\nname = \"\\\"lead\"\ndomain = \"default\"\n\n"
                        << "[[point]]\nname = \"a,b\"\ndomain = \"default\"\n\n"
                        << "[[point]]\nname = \"" << kA << "\"\ndomain = \"default\"\n";
  ASSERT_NO_FATAL_FAILURE(StartNode({"--config", config}, true, {"--config", config}));
  // After the value each point had when the historian subscribed.
  const double t = std::floor(static_cast<double>(time(nullptr))) + 2;
  Write(quote, t, 1);
  Write(comma, t, 2);
  ASSERT_NO_FATAL_FAILURE(WaitRecorded("%22lead", t));
  ASSERT_NO_FATAL_FAILURE(WaitRecorded("a%2Cb", t));
  const std::string range = Range(t - 1, t + 1);

  json one = GetJson("/api/v1/range?point=a%2Cb" + range);
  ASSERT_EQ(one["series"][0]["rows"].size(), 1u) << one.dump();
  EXPECT_EQ(one["series"][0]["point"], comma);
  EXPECT_EQ(one["series"][0]["rows"][0][1], 2);
  GetJson("/api/v1/plot?width=10&point=a,b" + range);
  json two = GetJson("/api/v1/summary?points=%22lead&point=a%2Cb" + range);
  ASSERT_EQ(two["points"].size(), 2u) << two.dump();
  EXPECT_EQ(two["points"][1]["point"], comma);
  EXPECT_EQ(two["points"][1]["count"], 1);

  const struct {
    std::string path, first_line, row;
  } csv[] = {
      {"/api/v1/summary?format=csv&points=%22lead&point=a%2Cb", "", "\"a,b\",1,"},
      {"/api/v1/summary?format=csv&points=%22lead&point=a%2Cb", "", "\"\"\"lead\",1,"},
      {"/api/v1/export?points=%22lead&point=a%2Cb", "point,t,v", "\"\"\"lead\"," + Epoch(t) + ",1"},
      {"/api/v1/export?points=%22lead&point=a%2Cb", "point,t,v", "\"a,b\"," + Epoch(t) + ",2"},
      {"/api/v1/export?step=1s&points=%22lead&point=a%2Cb", "t,\"\"\"lead\",\"a,b\"",
       Epoch(t) + ",1,2"},
  };
  for (const auto &c : csv) {
    auto r = Get(c.path + range);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path << ": " << r->body;
    const std::vector<std::string> lines = Lines(r->body);
    if (!c.first_line.empty()) {
      EXPECT_EQ(lines.at(0), c.first_line) << c.path;
    }
    bool found = false;
    for (const std::string &l : lines) found = found || l.rfind(c.row, 0) == 0;
    EXPECT_TRUE(found) << c.path << " has no row starting " << c.row << ":\n" << r->body;
  }

  // Two names in one "point" are still two names where one is wanted, and still a list where
  // several are.
  EXPECT_THAT(GetJson(std::string("/api/v1/range?point=") + kA + ",%22lead", 400).dump(),
              HasSubstr("names one point"));
  GetJson("/api/v1/range?point=a%2Cb&point=%22lead" + range, 400);
  EXPECT_EQ(GetJson(std::string("/api/v1/summary?point=%22lead,") + kA + range)["points"].size(),
            2u);
}

TEST_F(QlwebTest, ABadConfigurationFileIsRefusedWithItsLine) {
  const std::string config = dir_ + "/bad.toml";
  std::ofstream(config) << "[web]\nlisten = \"127.0.0.1:0\"\nport = 1\n";
  std::string out;
  EXPECT_EQ(
      sv::ServerProcess::Run(sv::BuildDir() + "/qlweb/qlweb", {"--config", config}, node_, &out),
      1);
}

}  // namespace

namespace {

// qlweb started before its node answers 503 and finds the node once it runs.
TEST_F(QlwebTest, StartedBeforeTheNodeItFindsTheNodeLater) {
  ASSERT_NO_FATAL_FAILURE(StartWeb({}));
  json down = GetJson("/api/v1/points", 503);
  EXPECT_THAT(down["error"].get<std::string>(), HasSubstr("not running"));
  ASSERT_TRUE(zorvek_.Start(sv::BuildDir() + "/servers/zorvek", {}, node_));
  ASSERT_TRUE(brumel_.Start(sv::BuildDir() + "/servers/brumel", {}, node_));
  ASSERT_TRUE(
      vxserver_.Start(sv::BuildDir() + "/servers/vxserver", {"--domain", "default"}, node_));
  ASSERT_TRUE(quorlog_.Start(sv::BuildDir() + "/historian/quorlog", {}, node_));
  EXPECT_EQ(GetJson("/api/v1/points")["points"].size(), 10u);
  // Live samples need qlweb's own registration, made now.
  std::string events;
  std::thread reader([&] {
    Client()->Get((std::string("/api/v1/live?points=") + kA).c_str(),
                  [&](const char *data, size_t n) {
                    events.append(data, n);
                    return events.find("event: sample") == std::string::npos;
                  });
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = Get("/metrics");
    if (m && m->body.find("qlweb_streams_open 1") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Write(kA, std::floor(static_cast<double>(time(nullptr))), 5);
  reader.join();
  EXPECT_THAT(events, HasSubstr("\"v\":5"));
}

}  // namespace
