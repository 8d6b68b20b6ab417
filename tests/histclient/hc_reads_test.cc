// Exact and processed reads through the historian's own request handling, in process, checked
// over tables of ranges against the rules written plainly (reads_model.h).
#include "histclient/hc_reads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "filestore/store_test_util.h"
#include "histclient/reads_model.h"
#include "historian/quorlog.h"
#include "historian/reads.h"
#include "historian/request.h"
#include "historian/stored.h"
#include "tests/histclient/in_process.h"

namespace {

constexpr const char *kPoint = "Ferolt_14_0117";

double Now = 0;
double TestClock() {
  return Now;
}

using th::InProcess;

// Equal, or both NaN.
bool Same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}
bool Near(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= 1e-9 * (1 + std::fabs(b));
}

class ReadsTest : public testing::Test {
 protected:
  void SetUp() override {
    reads_set_clock(TestClock);
    history_set_init(&set_, dir_.path().c_str(), 200);
    add_history(&set_, kPoint);
  }
  void TearDown() override {
    history_set_release(&set_);
    reads_set_clock(nullptr);
  }
  history *H() { return &set_.hist_list[0]; }

  // A data file of the point for day `day` of December 2026, as the store names it.
  void WriteDay(int day, const std::vector<sample> &s) {
    char name[64];
    snprintf(name, sizeof name, "%s.202612%02d.dat", kPoint, day);
    store_test::WriteSamples(dir_.path() + "/" + kPoint + "/" + name, s);
    enum_history(H());
  }
  // Puts a directory where the data file of `day` was, once the point's file list names it: the
  // historian then cannot read that file.
  void BreakDay(int day) {
    char name[64];
    snprintf(name, sizeof name, "%s.202612%02d.dat", kPoint, day);
    const std::string path = dir_.path() + "/" + kPoint + "/" + name;
    ASSERT_TRUE(std::filesystem::remove(path));
    ASSERT_TRUE(std::filesystem::create_directory(path));
  }
  void Remember(const std::vector<sample> &s) {
    for (const sample &x : s) add(H(), x);
  }
  // What is stored, read plainly: the files of the list in order, then memory.
  std::vector<sample> Stored() {
    std::vector<sample> all;
    char path[kPathSize];
    for (const file_entry *e = H()->file_list->first; e != nullptr; e = e->newer) {
      file_path(path, H()->file_list, e);
      for (const sample &s : store_test::ReadSamples(path))
        if (!std::isnan(s.t)) all.push_back(s);
    }
    for (const sample_buf *b : {H()->old_buf, H()->new_buf})
      all.insert(all.end(), b->samples, b->samples + b->n_samples);
    return all;
  }

  struct Case {
    double t0, t1, step;
  };
  // Checks every read over every case against the model.
  void CheckCases(const std::vector<Case> &cases) {
    const std::vector<sample> stored = Stored();
    for (const Case &c : cases) {
      SCOPED_TRACE("range " + std::to_string(c.t0) + " .. " + std::to_string(c.t1) + " step " +
                   std::to_string(c.step));
      CheckExact(stored, c.t0, c.t1);
      CheckIntervals(stored, c);
      CheckPlot(stored, c.t0, c.t1);
      CheckAt(stored, {c.t0, c.t1, (c.t0 + c.t1) / 2, c.t0 - 0.5, c.t1 + 0.5});
    }
  }
  void CheckExact(const std::vector<sample> &stored, double t0, double t1) {
    std::vector<sample> got;
    int64_t count = -1;
    const Outcome o = ReadStored(
        &client_, kPoint, t0, t1,
        [&](std::span<const sample> page) {
          got.insert(got.end(), page.begin(), page.end());
          return true;
        },
        &count);
    ASSERT_TRUE(o.ok()) << o.detail;
    const std::vector<sample> want = model::Exact(stored, t0, t1);
    EXPECT_EQ(count, static_cast<int64_t>(want.size()));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], want[i]) << "sample " << i;
  }
  void CheckIntervals(const std::vector<sample> &stored, const Case &c) {
    std::vector<IntervalRow> got;
    const Outcome o =
        ReadIntervals(&client_, kPoint, c.t0, c.t1, c.step, [&](std::span<const IntervalRow> rows) {
          got.insert(got.end(), rows.begin(), rows.end());
          return true;
        });
    ASSERT_TRUE(o.ok()) << o.detail;
    const std::vector<model::Interval> want = model::Intervals(stored, c.t0, c.t1, c.step, Now);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); k++) {
      SCOPED_TRACE("interval " + std::to_string(k));
      const IntervalRow &g = got[k];
      const model::Interval &w = want[k];
      EXPECT_EQ(g.start, w.start);
      EXPECT_EQ(g.end, w.end);
      EXPECT_EQ(g.count, w.count);
      EXPECT_TRUE(Same(g.first_t, w.first ? w.first->t : model::kNone));
      EXPECT_TRUE(Same(g.first_v, w.first ? w.first->v : model::kNone));
      EXPECT_TRUE(Same(g.last_t, w.last ? w.last->t : model::kNone));
      EXPECT_TRUE(Same(g.last_v, w.last ? w.last->v : model::kNone));
      EXPECT_TRUE(Same(g.min, w.min)) << g.min << " " << w.min;
      EXPECT_TRUE(Same(g.max, w.max)) << g.max << " " << w.max;
      EXPECT_TRUE(Near(g.mean, w.mean)) << g.mean << " " << w.mean;
      EXPECT_TRUE(Near(g.twa, w.twa)) << g.twa << " " << w.twa;
      EXPECT_TRUE(Near(g.covered, w.covered)) << g.covered << " " << w.covered;
      EXPECT_TRUE(Same(g.start_t, w.in_force ? w.in_force->t : model::kNone));
      EXPECT_TRUE(Same(g.start_v, w.in_force ? w.in_force->v : model::kNone));
    }
  }
  void CheckPlot(const std::vector<sample> &stored, double t0, double t1) {
    if (!(t0 < t1)) return;
    constexpr int32_t kColumns = 7;
    std::vector<PlotRow> got;
    const Outcome o = ReadPlot(&client_, kPoint, t0, t1, kColumns, &got);
    ASSERT_TRUE(o.ok()) << o.detail;
    ASSERT_EQ(got.size(), static_cast<size_t>(kColumns));
    const double step = (t1 - t0) / kColumns;
    const std::vector<sample> sorted = model::ByTime(stored);
    for (int32_t k = 0; k < kColumns; k++) {
      SCOPED_TRACE("column " + std::to_string(k));
      const double start = t0 + k * step, end = k == kColumns - 1 ? t1 : t0 + (k + 1) * step;
      EXPECT_EQ(got[k].start, start);
      const std::optional<sample> open = model::InForce(sorted, start, Now);
      double lo = open ? open->v : model::kNone, hi = lo, close = lo;
      int64_t count = 0;
      for (const sample &s : sorted) {
        if (s.t < start || s.t > end || (k < kColumns - 1 && s.t == end)) continue;
        lo = std::isnan(lo) ? s.v : std::min(lo, s.v);
        hi = std::isnan(hi) ? s.v : std::max(hi, s.v);
        close = s.v;
        count++;
      }
      EXPECT_EQ(got[k].count, count);
      EXPECT_TRUE(Same(got[k].min, lo)) << got[k].min << " " << lo;
      EXPECT_TRUE(Same(got[k].max, hi)) << got[k].max << " " << hi;
      EXPECT_TRUE(Same(got[k].open, open ? open->v : model::kNone));
      EXPECT_TRUE(Same(got[k].close, close));
    }
  }
  void CheckAt(const std::vector<sample> &stored, const std::vector<double> &times) {
    std::vector<AtRow> got;
    const Outcome o = ValuesAt(&client_, kPoint, times, &got);
    ASSERT_TRUE(o.ok()) << o.detail;
    ASSERT_EQ(got.size(), times.size());
    const std::vector<sample> sorted = model::ByTime(stored);
    for (size_t i = 0; i < times.size(); i++) {
      const std::optional<sample> w = model::InForce(sorted, times[i], Now);
      EXPECT_EQ(got[i].time, times[i]);
      EXPECT_TRUE(Same(got[i].sample_t, w ? w->t : model::kNone)) << "at " << times[i];
      EXPECT_TRUE(Same(got[i].sample_v, w ? w->v : model::kNone)) << "at " << times[i];
    }
  }

  store_test::TempDir dir_;
  history_set set_{};
  InProcess transport_{&set_};
  HistorianClient client_{&transport_};
};

std::vector<sample> Wave(double t_first, int n, double step) {
  std::vector<sample> out;
  for (int i = 0; i < n; i++) out.push_back({t_first + i * step, static_cast<double>(i % 97) - 40});
  return out;
}

// Two data files, the second after a gap, then memory; chunks of the files lie wholly inside,
// before and after the ranges, and across their ends.
TEST_F(ReadsTest, OrderedSeriesMatchesTheRulesOverATableOfRanges) {
  const double base = 1.8e9;
  WriteDay(1, Wave(base, 20000, 1));
  WriteDay(2, Wave(base + 30000, 10000, 0.5));
  Remember(Wave(base + 40000, 150, 3));
  Now = base + 40600;
  const std::vector<Case> cases = {
      {base, base + 19999, 1000},            // exactly the first file
      {base - 100, base + 10, 1},            // starts before every sample
      {base + 8191.5, base + 8192.5, 0.25},  // across a chunk boundary
      {base + 10000, base + 35000, 997},     // across the gap
      {base + 19990, base + 30010, 3.5},     // the gap's edges
      {base + 25000, base + 26000, 100},     // wholly inside the gap: the value held
      {base + 34000, base + 40100, 61},      // file into memory
      {base + 40000, base + 41000, 50},      // memory up to past the present
      {base + 40700, base + 41000, 10},      // after the present: nothing is carried
      {base + 5000, base + 5000, 1},         // a single instant
      {base - 5000, base - 1000, 500},       // before everything
      {base, base + 40447, 40447.0 / 1000},  // all of it in 1,000 intervals
      // Intervals wider than a chunk of the files (8,192 samples): whole chunks are taken by
      // what the scans keep of them, once they know them.
      {base, base + 40447, 20000},
      {base + 100.5, base + 39000.5, 12345},
      {base, base + 16384, 8192},  // interval edges at chunk edges
  };
  CheckCases(cases);
  // Again, now that the scans know the chunks: the answers stay the same.
  CheckCases(cases);
}

// Samples exactly at interval edges and several samples at the same time.
TEST_F(ReadsTest, SamplesAtEdgesAndEqualTimes) {
  WriteDay(1, {{100, 1}, {110, 2}, {110, 3}, {120, 4}, {130, 5}, {130, 6}, {130, 7}, {150, 8}});
  Now = 1e9;
  CheckCases({{100, 150, 10}, {110, 130, 10}, {105, 135, 5}, {130, 130, 1}, {90, 160, 20}});
}

// Times that go back: within a file, across files and in memory.
TEST_F(ReadsTest, TimesThatGoBackAreTakenInTimeOrder) {
  std::vector<sample> first = Wave(1000, 100, 1);
  for (const sample &s : Wave(1050, 20, 0.5)) first.push_back(s);  // back to 1050
  WriteDay(1, first);
  WriteDay(2, Wave(1200, 50, 1));
  Remember({{1300, 1}, {1310, 2}, {1120, 3}, {1320, 4}});  // back to 1120
  Now = 1400;
  CheckCases(
      {{1000, 1400, 25}, {1040, 1070, 2}, {1100, 1250, 10}, {1115, 1125, 1}, {0, 2000, 100}});
}

TEST_F(ReadsTest, EmptyHistorySaysNoneEverywhere) {
  Now = 2e9;
  CheckCases({{0, 100, 10}, {1e9, 2e9 + 100, 1e8}});
  std::vector<IntervalRow> rows;
  ASSERT_TRUE(ReadIntervals(&client_, kPoint, 0, 100, 50, [&](std::span<const IntervalRow> r) {
                rows.insert(rows.end(), r.begin(), r.end());
                return true;
              }).ok());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].count, 0);
  EXPECT_TRUE(std::isnan(rows[0].twa) && std::isnan(rows[0].start_v) && rows[0].covered == 0);
}

// A value is never carried past the present: the last sample holds up to now, and an interval
// wholly after now has no value in force and covers nothing.
TEST_F(ReadsTest, NothingIsCarriedPastThePresent) {
  Remember({{1000, 5}});
  Now = 1050;
  std::vector<IntervalRow> rows;
  ASSERT_TRUE(ReadIntervals(&client_, kPoint, 1000, 1200, 100, [&](std::span<const IntervalRow> r) {
                rows.insert(rows.end(), r.begin(), r.end());
                return true;
              }).ok());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].covered, 50);
  EXPECT_EQ(rows[0].twa, 5);
  EXPECT_EQ(rows[1].covered, 0);
  EXPECT_TRUE(std::isnan(rows[1].twa));
  EXPECT_TRUE(std::isnan(rows[1].start_v));
  std::vector<AtRow> at;
  const std::vector<double> times = {1000, 1049, 1051};
  ASSERT_TRUE(ValuesAt(&client_, kPoint, times, &at).ok());
  EXPECT_EQ(at[0].sample_v, 5);
  EXPECT_EQ(at[1].sample_v, 5);
  EXPECT_TRUE(std::isnan(at[2].sample_v));
}

// Reads longer than one request's limit of intervals are asked for in parts and come out as
// one read would give them.
TEST_F(ReadsTest, IntervalsPastTheLimitComeInParts) {
  Remember({{10, 1}, {1000000, 2}});
  Now = 3e6;
  int64_t n = 0;
  double twa_sum = 0;
  double expected_start = 0;
  bool starts_ok = true;
  ASSERT_TRUE(ReadIntervals(&client_, kPoint, 0, 1200000, 1, [&](std::span<const IntervalRow> r) {
                for (const IntervalRow &row : r) {
                  starts_ok &= std::fabs(row.start - expected_start) < 1e-6;
                  expected_start += 1;
                  if (!std::isnan(row.twa)) twa_sum += row.twa;
                  n++;
                }
                return true;
              }).ok());
  EXPECT_TRUE(starts_ok);
  EXPECT_EQ(n, 1200000);
  // 1 from 10 to 1000000, then 2 to the end.
  EXPECT_DOUBLE_EQ(twa_sum, (1000000 - 10) * 1.0 + 200000 * 2.0);
}

// More samples than the historian's query buffers take (5,000,000), over several days of
// files: the whole range comes out, in order, none twice.
TEST_F(ReadsTest, ExportPastTheQueryBufferCapComesOutWhole) {
  constexpr int kPerDay = 1300000;
  constexpr int kDays = 4;
  const double base = 1.7e9;
  for (int d = 0; d < kDays; d++) {
    std::vector<sample> day(kPerDay);
    for (int i = 0; i < kPerDay; i++) {
      const double t = base + (static_cast<double>(d) * kPerDay + i) * 0.0625;
      day[i] = {t, static_cast<double>(d * kPerDay + i)};
    }
    WriteDay(d + 1, day);
  }
  Remember({{base + 1e6, -1}});
  int64_t n = 0;
  bool in_order = true;
  double expect = 0;
  int64_t count = 0;
  const Outcome o = ReadStored(
      &client_, kPoint, base, base + 1e6,
      [&](std::span<const sample> page) {
        for (const sample &s : page) {
          if (n < int64_t{kPerDay} * kDays) in_order &= s.v == expect;
          expect += 1;
          n++;
        }
        return true;
      },
      &count);
  ASSERT_TRUE(o.ok()) << o.detail;
  EXPECT_TRUE(in_order);
  EXPECT_EQ(n, int64_t{kPerDay} * kDays + 1);
  EXPECT_EQ(count, n);
  EXPECT_GT(n, 5000000);
}

// A read of a recorded point that the historian refuses (here a data file it cannot read) is a
// failed read, with the point named, and never taken for a point it does not record; the
// samples a stored read gave before the refusal are followed by the failure. A point the
// historian does not record is still refused as such.
TEST_F(ReadsTest, ARefusedReadOfARecordedPointIsAFailedReadNotAnUnknownPoint) {
  const double base = 1.8e9;
  // More than one page of a stored read (65,536 samples) before the file that cannot be read.
  WriteDay(1, Wave(base, 70000, 0.5));
  WriteDay(2, Wave(base + 40000, 1000, 1));
  ASSERT_NO_FATAL_FAILURE(BreakDay(2));
  Now = base + 50000;
  const double t0 = base, t1 = base + 45000;
  int64_t delivered = 0;
  const struct {
    const char *read;
    std::function<Outcome(const std::string &point)> call;
    int64_t before_failure;  // samples a stored read hands out before it fails
  } kCases[] = {
      {"stored",
       [&](const std::string &point) {
         return ReadStored(&client_, point, t0, t1, [&](std::span<const sample> page) {
           delivered += static_cast<int64_t>(page.size());
           return true;
         });
       },
       65536},
      {"stored, the broken file only",
       [&](const std::string &point) {
         return ReadStored(&client_, point, base + 40000, t1, [&](std::span<const sample> page) {
           delivered += static_cast<int64_t>(page.size());
           return true;
         });
       },
       0},
      {"intervals",
       [&](const std::string &point) {
         return ReadIntervals(&client_, point, t0, t1, 600,
                              [](std::span<const IntervalRow>) { return true; });
       },
       0},
      {"plot",
       [&](const std::string &point) {
         std::vector<PlotRow> rows;
         return ReadPlot(&client_, point, t0, t1, 10, &rows);
       },
       0},
      {"values at",
       [&](const std::string &point) {
         std::vector<AtRow> rows;
         const std::vector<double> times = {base + 40500, t1};
         return ValuesAt(&client_, point, times, &rows);
       },
       0},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.read);
    delivered = 0;
    const Outcome failed = c.call(kPoint);
    EXPECT_EQ(failed.code, Outcome::kReadFailed) << failed.code << " " << failed.detail;
    EXPECT_THAT(failed.detail, testing::HasSubstr(kPoint));
    EXPECT_EQ(delivered, c.before_failure);
    const Outcome unknown = c.call("Not_recorded");
    EXPECT_EQ(unknown.code, Outcome::kRefused) << unknown.detail;
  }
  // Every cursor was destroyed, those of the failed reads included.
  int32_t id = 0;
  ASSERT_TRUE(client_.StoredOpen(t0, t0, kPoint, &id).ok());
  for (int32_t earlier = 1; earlier < id; ++earlier)
    EXPECT_EQ(client_.CursorDestroy(earlier).code, Outcome::kRefused) << "cursor " << earlier;
  EXPECT_TRUE(client_.CursorDestroy(id).ok());
}

}  // namespace
