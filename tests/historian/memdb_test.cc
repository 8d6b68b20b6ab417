/*
 * Checks that one history reads back as a single series, whether its samples lie in the data file,
 * in old_buf or in new_buf. The fixture spreads 35 samples over these three places and the range
 * tests compare the times returned. After flush the same samples must come from the file alone.
 * The QueryFilled tests hold query_filled to the result of query followed by the two gap
 * functions. Result arrays belong to the caller, who releases them with ME_Free.
 */
#include "historian/memdb.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "filestore/store_test_util.h"
#include "historian/query.h"
#include "util/me_util.h"

using store_test::Cat;
using store_test::Span;
using store_test::TempDir;

namespace {

constexpr const char *kPoint = "Ferolt_14_0117";

// Buffers of 10: samples t = 1..20 in the data file, 21..30 in old_buf, 31..35 in new_buf.
class QueryTest : public testing::Test {
 protected:
  void SetUp() override {
    history_set_init(&set_, dir_.path().c_str(), 10);
    add_history(&set_, kPoint);
    start_new_file(H());
    Add(1, 35);
  }
  void TearDown() override { history_set_release(&set_); }

  history *H() { return &set_.hist_list[0]; }
  void Add(int from, int to) {
    // Values are ten times the time, so the sample at 21 is {21, 210}.
    for (int t = from; t <= to; t++) add(H(), sample{double(t), t * 10.0});
  }
  std::vector<double> Query(double t0, double t1) {
    sample *r = nullptr;
    int32_t n = -1;
    EXPECT_EQ(query(H(), t0, t1, &r, &n), 0);
    std::vector<double> t;
    for (int32_t i = 0; i < n; i++) t.push_back(r[i].t);
    if (n == 0) {
      EXPECT_EQ(r, nullptr);
    }
    ME_Free(r);
    return t;
  }
  // Reads the two buffers without the files. The flag is what query_memdb returns: in the cases
  // below 1 when the result ends with a sample after t1, 0 when memory has none.
  std::vector<double> MemoryOnly(double t0, double t1, int32_t *flag) {
    sample *r = nullptr;
    int32_t n = -1;
    *flag = query_memdb(H(), t0, t1, &r, &n);
    std::vector<double> t;
    for (int32_t i = 0; i < n; i++) t.push_back(r[i].t);
    ME_Free(r);
    return t;
  }

  TempDir dir_;
  history_set set_{};
};

TEST_F(QueryTest, FixtureHoldsFileAndBothBuffers) {
  ASSERT_EQ(H()->file_list->last->end_pt.t, 20);
  ASSERT_EQ(H()->old_buf->n_samples, 10);
  ASSERT_EQ(H()->new_buf->n_samples, 5);
}

TEST_F(QueryTest, FirstPointIsTheOldestSampleInMemory) {
  sample s;
  EXPECT_EQ(memdb_first_pt(H(), &s), 0);
  EXPECT_EQ(s, (sample{21, 210}));
  // With both buffers empty the call returns -1 and zeroes the sample, so the {21, 210} read
  // before does not linger.
  flush(H());
  EXPECT_EQ(memdb_first_pt(H(), &s), -1);
  EXPECT_EQ(s, (sample{0, 0}));
  Add(36, 37);  // new_buf only
  EXPECT_EQ(memdb_first_pt(H(), &s), 0);
  EXPECT_EQ(s, (sample{36, 360}));
}

// A result starts at the last sample before t0, if there is one, and takes in the first sample
// after t1. The block holding the start is read to its end, so 5 to 12.5 gives 4 to 20 and not 4
// to 13. Memory then adds 21 and 31: each buffer stops at its first sample past t1, which here is
// its very first.
TEST_F(QueryTest, RangesAnsweredFromMemoryOrFilesAndMemory) {
  struct Case {
    const char *what;
    double t0, t1;
    std::vector<double> times;
  } cases[] = {
      {"t0 equal to the oldest in memory: memory alone", 21, 100, Span(21, 35)},
      {"t0 later than the oldest in memory: from the one before", 25, 100, Span(24, 35)},
      {"starts after the newest: the newest alone", 100, 200, {35}},
      {"starts in the files: files then all of memory", 5, 100, Span(4, 35)},
      {"ends in the files: memory not looked at", 0.5, 3.5, Span(1, 4)},
      {"ends in the start block of the files: memory adds", 5, 12.5, Cat(Span(4, 20), {21, 31})},
      {"ends between files and memory: each buffer adds its first", 5, 20.5,
       Cat(Span(4, 20), {21, 31})},
      {"before everything: the first sample", 0, 0.5, {1}},
  };
  for (const Case &c : cases) EXPECT_EQ(Query(c.t0, c.t1), c.times) << c.what;
}

TEST_F(QueryTest, MemoryBuffersAreReadLikeBlocks) {
  int32_t flag = -1;
  EXPECT_EQ(MemoryOnly(22, 24, &flag), Cat(Span(21, 30), {31}));  // start block to its end
  EXPECT_EQ(flag, 1);
  // No sample in memory lies before 0, so no start block is read whole: reading stops at 34, the
  // first sample past 33.
  EXPECT_EQ(MemoryOnly(0, 33, &flag), Span(21, 34));
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(MemoryOnly(0, 35, &flag), Span(21, 35));
  EXPECT_EQ(flag, 0);
}

TEST_F(QueryTest, AfterFlushEveryQueryReadsTheFiles) {
  flush(H());
  // Memory answered this range before the flush; the file must now give the same samples.
  EXPECT_EQ(Query(25, 100), Span(24, 35));
  EXPECT_EQ(Query(0, 100), Span(1, 35));
}

TEST(QueryEmpty, NoSamplesAnywhereGivesAnEmptyResult) {
  TempDir dir;
  history_set set{};
  history_set_init(&set, dir.path().c_str(), 10);
  add_history(&set, kPoint);
  // A start value other than null proves that query itself clears the pointer.
  sample *r = reinterpret_cast<sample *>(1);
  int32_t n = -1;
  EXPECT_EQ(query(&set.hist_list[0], 0, 100, &r, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(r, nullptr);
  history_set_release(&set);
}

// query_filled must give what interpolate's rule makes of query's result: query, then the holds of
// buffer_fill_gaps up to t1.
std::vector<sample> QueryThenFill(const history *h, double t0, double t1) {
  query_buf qb{};
  EXPECT_EQ(query(h, t0, t1, &qb.samples, &qb.n_samples), 0);
  int32_t gaps = 0, n = 0;
  // Counting comes first because it sizes the output: the samples plus one for each hold, the one
  // at t1 included.
  buffer_count_gaps(&qb, t1, kGapThreshold, &gaps);
  std::vector<sample> out(qb.n_samples + gaps);
  buffer_fill_gaps(&qb, t1, kGapThreshold, out.data(), &n);
  EXPECT_EQ(n, qb.n_samples + gaps);
  ME_Free(qb.samples);
  return out;
}

std::vector<sample> QueryFilled(const history *h, double t0, double t1) {
  sample *r = nullptr;
  int32_t n = -1;
  EXPECT_EQ(query_filled(h, t0, t1, kGapThreshold, &r, &n), 0);
  std::vector<sample> out(r, r + n);
  if (n == 0) {
    EXPECT_EQ(r, nullptr);
  }
  ME_Free(r);
  return out;
}

TEST(QueryFilled, EqualsQueryThenGapFilling) {
  TempDir dir;
  history_set set{};
  history_set_init(&set, dir.path().c_str(), 10);
  add_history(&set, kPoint);
  history *h = &set.hist_list[0];
  start_new_file(h);
  // 35 samples: 20 in the file, 10 in old_buf, 5 in new_buf. Gaps of exactly 2.0 (after the
  // 3rd and the 24th), 3.0 (after the 5th), 2.5 across the join of file and memory and 4.0 from
  // old_buf to new_buf.
  std::vector<double> t;
  // Steps are multiples of 0.5, which a double holds exactly, so a gap meant to be 2.0 is not a
  // shade more. The times run 1, 2, 3, 5, 6, 9 and on to 23 for the 20th sample, 25.5 for the 21st
  // and 43.5 for the last.
  double at = 1;
  for (int i = 1; i <= 35; i++, at += 1) {
    t.push_back(at);
    if (i == 3 || i == 24) at += 1.0;
    if (i == 5) at += 2.0;
    if (i == 20) at += 1.5;
    if (i == 30) at += 3.0;
  }
  for (int i = 0; i < 35; i++) add(h, sample{t[i], i * 10.0});
  ASSERT_EQ(h->file_list->last->end_pt.t, t[19]);
  ASSERT_EQ(h->new_buf->n_samples, 5);
  struct Case {
    const char *what;
    double t0, t1;
  } cases[] = {
      {"everything, held to a later end", 0, t[34] + 10},
      {"the last sample at the range end", 0, t[34]},
      {"the last sample after the range end", 0, t[34] - 0.5},
      {"ends in the files", 0, t[10]},
      {"ends between files and memory", t[2], t[19] + 1},
      {"starts at the oldest in memory: memory alone", t[20], t[34] + 3},
      {"starts inside memory", t[25], t[34] + 3},
      {"starts after the newest", t[34] + 1, t[34] + 5},
      {"ends before the first sample", 0, 0.5},
  };
  for (const Case &c : cases)
    EXPECT_EQ(QueryFilled(h, c.t0, c.t1), QueryThenFill(h, c.t0, c.t1)) << c.what;
  // The join's gap gets its hold: the file's last value at memory's first time.
  std::vector<sample> all = QueryFilled(h, 0, t[34]);
  // The 20th sample is {23, 190} and the 21st {25.5, 200}. Their gap of 2.5 exceeds the threshold,
  // so {25.5, 190} must stand in the result too.
  EXPECT_NE(std::find(all.begin(), all.end(), sample{t[20], 190.0}), all.end());
  flush(h);
  EXPECT_EQ(QueryFilled(h, 0, t[34] + 1), QueryThenFill(h, 0, t[34] + 1)) << "files alone";
  history_set_release(&set);
}

TEST(QueryFilled, NoSamplesAnywhereGivesAnEmptyResult) {
  TempDir dir;
  history_set set{};
  history_set_init(&set, dir.path().c_str(), 10);
  add_history(&set, kPoint);
  EXPECT_EQ(QueryFilled(&set.hist_list[0], 0, 100), std::vector<sample>{});
  history_set_release(&set);
}

}  // namespace
