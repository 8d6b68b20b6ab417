// The "points" request: the historian's pages read back by the client, in process, and the
// client's refusal of replies it cannot use.
#include "histclient/hc_points.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cf_config.h"
#include "filestore/store_test_util.h"
#include "historian/hist_points.h"
#include "historian/query.h"
#include "historian/quorlog.h"
#include "historian/request.h"
#include "tests/histclient/in_process.h"

using testing::HasSubstr;

namespace {

constexpr int32_t kReplyLimit = 2000;  // the historian's reply buffer

using th::InProcess;

class PointsTest : public testing::Test {
 protected:
  void SetUp() override { history_set_init(&set_, dir_.path().c_str(), 10); }
  void TearDown() override { history_set_release(&set_); }

  // The new history; valid until the next Add, which may move the records.
  history *Add(const cf::PointConfig &p) {
    // The history is keyed by the recorded name: domain plant and name T1 give plant:T1, while the
    // default domain adds no prefix.
    add_history(&set_, p.recorded_name().c_str());
    history *h = &set_.hist_list[set_.hist_count - 1];
    set_point_config(h, p);
    return h;
  }

  std::vector<RecordedPoint> List(Outcome *outcome = nullptr, int32_t *count = nullptr) {
    std::vector<RecordedPoint> out;
    int32_t n = -1;
    const Outcome o = ReadPoints(
        &transport_,
        [&](const RecordedPoint &p) {
          out.push_back(p);
          return true;
        },
        &n);
    if (outcome != nullptr) *outcome = o;
    EXPECT_TRUE(outcome != nullptr || o.ok()) << o.detail;
    if (count != nullptr) *count = n;
    return out;
  }

  store_test::TempDir dir_;
  history_set set_{};
  InProcess transport_{&set_, kReplyLimit};
};

cf::PointConfig Point(const std::string &name, const std::string &domain = "default") {
  cf::PointConfig p;
  p.name = name;
  p.domain = domain;
  return p;
}

TEST_F(PointsTest, MetadataAndNewestSampleTravelExactly) {
  cf::PointConfig a = Point("T1", "plant");
  // Quotes, parentheses and a backslash are what delimits or escapes text in a reply, and the
  // degree sign takes more than one byte in UTF-8, so each would show a quoting mistake.
  a.description = "Reactor \"A\" (inlet) \\ temperature, ° C";
  a.unit = "°C";
  a.low = -12.5;
  a.high = 0.1;
  a.gap = 7.25;
  Add(a);
  Add(Point("Ferolt_14_0117"));  // no sample, no range
  // 1.0 / 3 has no finite decimal form, so the equality checks below hold only if the text carries
  // enough digits, up to 17, to rebuild the same double. The record is looked up afresh because
  // the second Add may have moved it.
  add(&set_.hist_list[0], {1798150515.6181107, 1.0 / 3});

  int32_t count = 0;
  const std::vector<RecordedPoint> got = List(nullptr, &count);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "plant:T1");
  EXPECT_EQ(got[0].domain, "plant");
  EXPECT_EQ(got[0].description, a.description);
  EXPECT_EQ(got[0].unit, "°C");
  EXPECT_EQ(got[0].low, -12.5);
  EXPECT_EQ(got[0].high, 0.1);
  EXPECT_EQ(got[0].gap, 7.25);
  ASSERT_TRUE(got[0].newest.has_value());
  EXPECT_EQ(got[0].newest->t, 1798150515.6181107);
  EXPECT_EQ(got[0].newest->v, 1.0 / 3);
  EXPECT_EQ(got[1].name, "Ferolt_14_0117");
  EXPECT_EQ(got[1].domain, "default");
  EXPECT_FALSE(got[1].low.has_value());
  EXPECT_FALSE(got[1].high.has_value());
  EXPECT_EQ(got[1].gap, 2.0);
  EXPECT_FALSE(got[1].newest.has_value());
}

TEST_F(PointsTest, NewestSampleComesFromTheFilesOnceMemoryIsWritten) {
  history *h = Add(Point("P"));
  start_new_file(h);
  for (int i = 0; i < 5; ++i) add(h, {1000.0 + i, 10.0 + i});
  ASSERT_EQ(flush(h), 0);
  // Checks the premise: with nothing left in memory, the newest sample, i = 4 with time 1004 and
  // value 14, can only come from the file.
  ASSERT_EQ(h->new_buf->n_samples, 0);
  const std::vector<RecordedPoint> got = List();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].newest.has_value());
  EXPECT_EQ(got[0].newest->t, 1004.0);
  EXPECT_EQ(got[0].newest->v, 14.0);
}

TEST_F(PointsTest, ManyPointsComeInPagesEachOnceInOrder) {
  constexpr int kPoints = 400;
  for (int i = 0; i < kPoints; ++i) {
    cf::PointConfig p = Point("Line_" + std::to_string(i), i % 2 ? "plant" : "default");
    // Lengths from 0 to 59 make the records differ in size, so page ends do not fall at a regular
    // count of points.
    p.description = std::string(static_cast<size_t>(i % 60), 'd');
    p.unit = "m3/h";
    Add(p);
  }
  int32_t count = 0;
  const std::vector<RecordedPoint> got = List(nullptr, &count);
  EXPECT_EQ(count, kPoints);
  ASSERT_EQ(got.size(), static_cast<size_t>(kPoints));
  for (int i = 0; i < kPoints; ++i) {
    EXPECT_EQ(got[i].name, (i % 2 ? "plant:Line_" : "Line_") + std::to_string(i));
    EXPECT_EQ(got[i].description.size(), static_cast<size_t>(i % 60));
  }
  // Several pages, each asked for once.
  EXPECT_GT(transport_.requests.size(), 10u);
  // A listing starts at position 0, and each later request uses the next position named by the
  // reply before it.
  EXPECT_EQ(transport_.requests[0], "points 0");
}

TEST_F(PointsTest, TheLongestTextsStillFitOnePage) {
  // The domain's 11 letters and the colon take 12 bytes, so the recorded name is exactly
  // kMaxRecordedName long.
  cf::PointConfig p = Point(std::string(cf::kMaxRecordedName - 12, 'N'), "abcdefghijk");
  p.description = std::string(cf::kMaxDescription, '"');  // every byte escaped
  p.unit = std::string(cf::kMaxUnit, '(');
  // 17 significant digits, a sign and three-digit exponents make these about as long as a double
  // gets in text.
  p.low = -1.2345678901234567e-300;
  p.high = 1.2345678901234567e300;
  Add(p);
  Add(Point("Second"));
  const std::vector<RecordedPoint> got = List();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].description, p.description);
  EXPECT_EQ(got[0].unit, p.unit);
  EXPECT_EQ(got[0].low, p.low);
  EXPECT_EQ(got[0].high, p.high);
}

TEST_F(PointsTest, StoppedPointsAreNotListedAndStoreNothing) {
  Add(Point("A"));
  Add(Point("B"));
  Add(Point("C"));
  history *b = &set_.hist_list[1];  // add_history may move the records
  // Stopping leaves the record in its place, so b stays valid and C is still at index 2 below.
  set_recording(&set_, b, false);
  int32_t count = 0;
  const std::vector<RecordedPoint> got = List(nullptr, &count);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "A");
  EXPECT_EQ(got[1].name, "C");

  // A report for the stopped point is not stored; one for a recorded point is.
  const std::string report = "(write B 1 5.0 100 0 0 1000 0)(write C 1 6.0 100 0 0 1000 0)";
  testing::internal::CaptureStdout();
  process_point_change(&set_, 8, report.c_str(), static_cast<int32_t>(report.size() + 1));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(b->new_buf->n_samples, 0);
  EXPECT_EQ(set_.hist_list[2].new_buf->n_samples, 1);
  // The stopped point still answers queries over what it holds.
  EXPECT_NE(find_history(&set_, "B"), nullptr);
}

TEST_F(PointsTest, EachPointFillsGapsWithItsOwnThreshold) {
  cf::PointConfig wide = Point("Wide");
  wide.gap = 10;
  Add(wide);
  Add(Point("Narrow"));
  for (history *h : {&set_.hist_list[0], &set_.hist_list[1]}) {
    add(h, {100, 1});
    add(h, {105, 2});
  }
  int32_t id = 0, length = 0;
  // The range starts before the first sample and ends on the last, so only the 5 s gap can add
  // one. Wide gives (100, 1), (105, 2); Narrow also gets (105, 1) in between.
  ASSERT_EQ(interpolate(&id, 90, 105, "Wide", &set_), 0);
  ASSERT_EQ(buffer_id_lenght(id, &length, &set_), 0);
  EXPECT_EQ(length, 2);  // a gap of 5 s is below 10 s: no hold sample
  ASSERT_EQ(interpolate(&id, 90, 105, "Narrow", &set_), 0);
  ASSERT_EQ(buffer_id_lenght(id, &length, &set_), 0);
  EXPECT_EQ(length, 3);  // above the default 2 s: one hold sample
}

TEST_F(PointsTest, BadFirstPositionIsRefused) {
  Add(Point("A"));
  // A missing, a negative and a non-numeric position all get the same refusal.
  for (const char *bad : {"points", "points -1", "points x"}) {
    SCOPED_TRACE(bad);
    std::string reply;
    int status = -1;
    ASSERT_TRUE(transport_.Exchange(bad, &reply, &status, nullptr));
    // Length 6 takes in the literal's own zero byte, which ends the reply. The refusal is carried
    // by the text, so the status stays 0.
    EXPECT_EQ(reply, std::string("ERROR", 6));
    EXPECT_EQ(status, 0);
  }
  // Past the end: an empty last page.
  std::string reply;
  int status = -1;
  ASSERT_TRUE(transport_.Exchange("points 5", &reply, &status, nullptr));
  // The first number is the count of listed points, still 1 here, and the second the next
  // position, where 0 ends the listing.
  EXPECT_EQ(reply, std::string("(1 0)", 6));
}

// Answers every request with one fixed reply.
class Canned : public Transport {
 public:
  Canned(std::string reply, int status) : reply_(std::move(reply)), status_(status) {}
  bool Exchange(std::string_view, std::string *reply, int *status, std::string *) override {
    *reply = reply_;
    *status = status_;
    // The fifth call fails, so a client that keeps asking after the same reply stops instead of
    // looping forever.
    return ++calls < 5;
  }
  int calls = 0;

 private:
  std::string reply_;
  int status_;
};

TEST(PointsClientTest, RepliesItCannotUseAreRefused) {
  struct Case {
    const char *what;
    std::string reply;
    int status;
    Outcome::Code code;
  };
  // A record holds name, domain, description, unit, low, high, gap, and the newest sample's time
  // and value, with - for a missing number. Time and value must be present or missing together.
  const Case cases[] = {
      {"error", std::string("ERROR", 6), 0, Outcome::kRefused},
      {"unsupported", std::string("Unsupported", 12), 1, Outcome::kBadReply},
      {"no terminator", "(1 0)", 0, Outcome::kBadReply},
      {"negative next", std::string("(1 -4 (A d \"\" \"\" - - 2 - -))\0", 30), 0,
       Outcome::kBadReply},
      {"short record", std::string("(1 0 (A d \"\" \"\" - - 2 -))\0", 27), 0, Outcome::kBadReply},
      {"time without value", std::string("(1 0 (A d \"\" \"\" - - 2 5 -))\0", 29), 0,
       Outcome::kBadReply},
      {"bad number", std::string("(1 0 (A d \"\" \"\" x - 2 - -))\0", 29), 0, Outcome::kBadReply},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Canned t(c.reply, c.status);
    int32_t count = 0;
    const Outcome o = ReadPoints(
        &t, [](const RecordedPoint &) { return true; }, &count);
    EXPECT_EQ(o.code, c.code) << o.detail;
    // One call: an unusable reply ends the listing at once, with no retry.
    EXPECT_EQ(t.calls, 1);
  }
}

// The reply to points 0 names 1 as next; the same reply to points 1 names 1 again, which makes no
// progress, so it is refused. That takes two calls, before the fifth that Canned would fail.
TEST(PointsClientTest, APageThatRepeatsItselfEndsTheListing) {
  Canned t(std::string("(2 1 (A d \"\" \"\" - - 2 - -))\0", 29), 0);
  int32_t count = 0;
  const Outcome o = ReadPoints(
      &t, [](const RecordedPoint &) { return true; }, &count);
  EXPECT_EQ(o.code, Outcome::kBadReply);
  EXPECT_THAT(o.detail, HasSubstr("points 1"));
  EXPECT_EQ(t.calls, 2);
}

}  // namespace
