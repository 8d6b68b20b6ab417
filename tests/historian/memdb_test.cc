#include "historian/memdb.h"

#include <gtest/gtest.h>

#include "filestore/store_test_util.h"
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
  flush(H());
  EXPECT_EQ(memdb_first_pt(H(), &s), -1);
  EXPECT_EQ(s, (sample{0, 0}));
  Add(36, 37);  // new_buf only
  EXPECT_EQ(memdb_first_pt(H(), &s), 0);
  EXPECT_EQ(s, (sample{36, 360}));
}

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
  EXPECT_EQ(MemoryOnly(0, 33, &flag), Span(21, 34));
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(MemoryOnly(0, 35, &flag), Span(21, 35));
  EXPECT_EQ(flag, 0);
}

TEST_F(QueryTest, AfterFlushEveryQueryReadsTheFiles) {
  flush(H());
  EXPECT_EQ(Query(25, 100), Span(24, 35));
  EXPECT_EQ(Query(0, 100), Span(1, 35));
}

TEST(QueryEmpty, NoSamplesAnywhereGivesAnEmptyResult) {
  TempDir dir;
  history_set set{};
  history_set_init(&set, dir.path().c_str(), 10);
  add_history(&set, kPoint);
  sample *r = reinterpret_cast<sample *>(1);
  int32_t n = -1;
  EXPECT_EQ(query(&set.hist_list[0], 0, 100, &r, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(r, nullptr);
  history_set_release(&set);
}

}  // namespace
