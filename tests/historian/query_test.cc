/*
 * Checks the step from stored samples to numbered query buffers. The gap functions work as a pair:
 * buffer_count_gaps tells how much room the holds need, then buffer_fill_gaps writes samples and
 * holds. The later tests call interpolate, which puts such a filled series into the set's
 * qbuf_list and hands back an id. Length, paged reads and destruction then go by that id, and the
 * tests cover unknown ids, range limits, list links and the wrap of the id counter.
 */
#include "historian/query.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>

#include "filestore/store_test_util.h"
#include "util/me_util.h"

using store_test::TempDir;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

constexpr const char *kPoint = "Ferolt_14_0117";
// Holds exactly 125 samples of 16 bytes; 126 would take 2016 bytes.
constexpr int32_t kReplyBufferSize = 2000;

std::vector<sample> Filled(const std::vector<sample> &in, double end, bool in_place) {
  query_buf qb{};
  int32_t gaps = -1;
  std::vector<sample> storage(in);
  qb.samples = storage.data();
  qb.n_samples = static_cast<int32_t>(in.size());
  buffer_count_gaps(&qb, end, kGapThreshold, &gaps);
  std::vector<sample> out(in.size() + gaps);
  sample *dest = out.data();
  if (in_place) {
    // Growing the vector can move it, so qb.samples is set again, while n_samples keeps the
    // unfilled count. Input and output now share one array: for {1, 1}, {5, 2} the hold {5, 1}
    // belongs in slot 1, where {5, 2} still stands, so a plain forward copy would lose it.
    storage.resize(out.size());
    qb.samples = dest = storage.data();
  }
  int32_t n = -1;
  buffer_fill_gaps(&qb, end, kGapThreshold, dest, &n);
  EXPECT_EQ(n, static_cast<int32_t>(out.size()));
  return in_place ? storage : out;
}

// A hold repeats the previous value at the next sample's time, or at the end of the range. In the
// case with two gaps, the steps of 4 and 3 and the end at 20 turn four samples into seven.
TEST(GapFilling, StepCurveCases) {
  struct Case {
    const char *what;
    std::vector<sample> in;
    double end;
    std::vector<sample> out;
  } cases[] = {
      {"one sample held to the end", {{100, 1}}, 150, {{100, 1}, {150, 1}}},
      {"a gap and the end on a sample",
       {{10, 1}, {11, 2}, {13.5, 3}},
       13.5,
       {{10, 1}, {11, 2}, {13.5, 2}, {13.5, 3}}},
      {"a gap of exactly 2.0 is left alone", {{10, 1}, {12, 2}}, 12, {{10, 1}, {12, 2}}},
      {"last sample after the end: nothing appended", {{10, 1}, {11, 2}}, 10.5, {{10, 1}, {11, 2}}},
      {"gaps after the first and the third",
       {{1, 1}, {5, 2}, {6, 3}, {9, 4}},
       20,
       {{1, 1}, {5, 1}, {5, 2}, {6, 3}, {9, 3}, {9, 4}, {20, 4}}},
      {"no samples", {}, 50, {}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Filled(c.in, c.end, false), c.out) << c.what;
    EXPECT_EQ(Filled(c.in, c.end, true), c.out) << c.what << " (in place)";
  }
}

TEST(GapFilling, MissingBufferCountsNothing) {
  // A null buffer counts as one without gaps: the call succeeds and must overwrite the -1 with 0.
  int32_t n = -1;
  EXPECT_EQ(buffer_count_gaps(nullptr, 10, kGapThreshold, &n), 0);
  EXPECT_EQ(n, 0);
}

// One history with samples 100, 101, 102, 110 (value t/10) in memory.
class QueryBufTest : public testing::Test {
 protected:
  void SetUp() override {
    history_set_init(&set_, dir_.path().c_str(), 200);
    add_history(&set_, kPoint);
    for (double t : {100.0, 101.0, 102.0, 110.0}) add(&set_.hist_list[0], sample{t, t / 10});
  }
  void TearDown() override { history_set_release(&set_); }

  int32_t Interpolate(double t0, double t1) {
    int32_t id = 0;
    EXPECT_EQ(interpolate(&id, t0, t1, kPoint, &set_), 0);
    return id;
  }
  int32_t Length(int32_t id) {
    int32_t n = -1;
    EXPECT_EQ(buffer_id_lenght(id, &n, &set_), 0);
    return n;
  }
  // Lists the ids from the head, newest first, and checks both link directions on the way.
  // Inserting at the front while walking from the tail restores the head's order: 1, then 2 1.
  std::vector<int32_t> Ids() {
    std::vector<int32_t> ids;
    for (query_buf *q = set_.qbuf_list; q != nullptr; q = q->older) ids.push_back(q->id);
    // The newer links run the same chain backwards.
    std::vector<int32_t> back;
    query_buf *tail = set_.qbuf_list;
    while (tail != nullptr && tail->older != nullptr) tail = tail->older;
    for (query_buf *q = tail; q != nullptr; q = q->newer) back.insert(back.begin(), q->id);
    EXPECT_EQ(back, ids);
    return ids;
  }

  TempDir dir_;
  history_set set_{};
};

TEST_F(QueryBufTest, InterpolateFillsAndNumbersFromOne) {
  int32_t a = Interpolate(0, 120);
  int32_t b = Interpolate(0, 120);  // same range: an independent buffer
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{2, 1}));
  // 100 101 102 | hold 110 | 110 | hold 120
  EXPECT_EQ(Length(a), 6);
  query_buf *qa = query_buf_find_id(&set_, a);
  // The hold carries the value of the sample at 102 to the time of the next one, 110.
  EXPECT_EQ(qa->samples[3], (sample{110, 10.2}));
  EXPECT_EQ(qa->samples[5], (sample{120, 11}));
  // The buffer records the range asked for, not the times of its first and last samples.
  EXPECT_EQ(qa->t_from, 0);
  EXPECT_EQ(qa->t_to, 120);
  EXPECT_EQ(buffer_id_destroy(a, &set_), 0);
  EXPECT_EQ(Length(b), 6);
  EXPECT_NE(query_buf_find_id(&set_, b)->samples, nullptr);
}

TEST_F(QueryBufTest, EmptyRangeStillGetsABuffer) {
  // Starting the set afresh drops the fixture's samples from memory and leaves a history with
  // none.
  history_set_release(&set_);
  history_set_init(&set_, dir_.path().c_str(), 200);
  add_history(&set_, kPoint);
  int32_t id = Interpolate(0, 100);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(Length(id), 0);
}

TEST_F(QueryBufTest, UnknownNamesAndIdsAreReported) {
  int32_t id = 0, n = 0, size = 16;
  char dest[16];
  struct Case {
    std::function<int32_t()> call;
    std::string message;
  } cases[] = {
      {[&] { return interpolate(&id, 0, 1, "Nope_1", &set_); },
       "can't find history with name \"Nope_1\"\n"},
      {[&] { return buffer_id_lenght(7, &n, &set_); },
       "buffer_id_lenght: can't find query_buf with id = 7\n"},
      {[&] { return buffer_id_read(7, 0, 1, &set_, dest, &size); },
       "buffer_id_read: can't find query_buf with id = 7\n"},
      {[&] { return buffer_id_destroy(7, &set_); },
       "buffer_id_destroy: can't find query_buf with id = 7\n"},
  };
  for (const Case &c : cases) {
    CaptureStdout();
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(GetCapturedStdout(), c.message);
  }
  // A failed interpolate must not leave a buffer in the list.
  EXPECT_EQ(set_.qbuf_list, nullptr);
}

TEST_F(QueryBufTest, ReadsArePagedAndRangeChecked) {
  // 300 samples one second apart, no gaps, nothing held to the end.
  history_set_release(&set_);
  history_set_init(&set_, dir_.path().c_str(), 200);
  add_history(&set_, kPoint);
  for (int i = 0; i < 300; i++) add(&set_.hist_list[0], sample{1000.0 + i, double(i)});
  // The range ends on the last sample's time, so no hold is appended and sample i stays at index
  // i.
  int32_t id = Interpolate(1000, 1299);
  ASSERT_EQ(Length(id), 300);

  struct Case {
    int32_t first, count;
    int32_t rc;
    std::string message;
    // The size goes in as the capacity in bytes and comes back as the bytes written, 125 * 16 =
    // 2000. A refused read leaves it as it was, hence the reset for each case.
    int32_t size_after;
  } cases[] = {
      {0, 125, 0, "", 2000},
      {0, 126, -1, "too small buffer for buffer_id_read\n", kReplyBufferSize},
      {175, 125, 0, "", 2000},  // first + count == n_samples
      {176, 125, -1, "fail\n", kReplyBufferSize},
      {300, 0, 0, "", 0},  // count 0
      {-1, 1, -1, "fail\n", kReplyBufferSize},
      {0, -1, -1, "fail\n", kReplyBufferSize},
      {INT32_MAX, 1, -1, "fail\n", kReplyBufferSize},  // first + count would wrap
      {290, 126, -1, "fail\n", kReplyBufferSize},      // range check comes first
  };
  for (const Case &c : cases) {
    std::vector<char> dest(kReplyBufferSize, 'x');
    int32_t size = kReplyBufferSize;
    CaptureStdout();
    EXPECT_EQ(buffer_id_read(id, c.first, c.count, &set_, dest.data(), &size), c.rc)
        << c.first << "+" << c.count;
    EXPECT_EQ(GetCapturedStdout(), c.message) << c.first << "+" << c.count;
    EXPECT_EQ(size, c.size_after);
    // With a count of 0 there is no last sample, and its offset below would be negative.
    if (c.rc == 0 && c.count > 0) {
      sample s[2];
      memcpy(&s[0], dest.data(), 16);
      memcpy(&s[1], dest.data() + (c.count - 1) * 16, 16);
      EXPECT_EQ(s[0], (sample{1000.0 + c.first, double(c.first)}));
      EXPECT_EQ(s[1].t, 1000.0 + c.first + c.count - 1);
    }
  }
}

TEST_F(QueryBufTest, DestroyUnlinksFromAnyPlace) {
  for (int i = 0; i < 4; i++) Interpolate(0, 200);
  ASSERT_EQ(Ids(), (std::vector<int32_t>{4, 3, 2, 1}));
  EXPECT_EQ(buffer_id_destroy(3, &set_), 0);  // middle
  EXPECT_EQ(Ids(), (std::vector<int32_t>{4, 2, 1}));
  EXPECT_EQ(buffer_id_destroy(4, &set_), 0);  // head
  EXPECT_EQ(Ids(), (std::vector<int32_t>{2, 1}));
  // The buffer after a destroyed head becomes the head, so its link to a newer one must be
  // cleared.
  EXPECT_EQ(set_.qbuf_list->newer, nullptr);
  EXPECT_EQ(buffer_id_destroy(1, &set_), 0);  // tail
  EXPECT_EQ(Ids(), (std::vector<int32_t>{2}));
  EXPECT_EQ(query_buf_remove_id(&set_, 1), -1);
  EXPECT_EQ(Interpolate(0, 200), 5) << "ids of destroyed buffers are not reused";
}

TEST_F(QueryBufTest, IdsWrapWithoutOverflowAndSkipZeroAndLiveIds) {
  // After INT32_MAX the counter goes on at INT32_MIN, where a plain signed increment would
  // overflow. Further down, starting from -2 gives -1 and then 1, as 0 is passed over. Starting
  // from -2 again finds -1 and 1 still in the list and settles on 2.
  set_.last_buf_id = INT32_MAX - 1;
  EXPECT_EQ(Interpolate(0, 200), INT32_MAX);
  EXPECT_EQ(Interpolate(0, 200), INT32_MIN);
  set_.last_buf_id = -2;
  EXPECT_EQ(Interpolate(0, 200), -1);
  EXPECT_EQ(Interpolate(0, 200), 1);  // 0 is skipped
  set_.last_buf_id = -2;
  EXPECT_EQ(Interpolate(0, 200), 2);  // -1 and 1 are live, 0 never given
  EXPECT_EQ(set_.last_buf_id, 2);
}

TEST_F(QueryBufTest, BufferKeepsItsContentsWhenSamplesArrive) {
  int32_t id = Interpolate(0, 105);
  int32_t before = Length(id);
  // The new sample goes to the history; the buffer holds its own copy of the series, so its length
  // must not change.
  add(&set_.hist_list[0], sample{111, 1});
  EXPECT_EQ(Length(id), before);
}

}  // namespace
