/*
 * Tests of the historian client over two transports. HistorianTest sends requests through
 * InProcess to a history_set in a temporary directory, then checks the samples, the outcome, the
 * request texts the transport recorded and the buffers left in the set. ScriptedTest and
 * PointNameTest use Scripted, which hands out canned replies in order, to reach malformed, refused
 * and undelivered exchanges. A range read goes out as interpolate, length, page reads and destroy,
 * and the tests hold the client to that order.
 */
#include "histclient/hc_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "filestore/store_test_util.h"
#include "historian/quorlog.h"
#include "historian/request.h"
#include "tests/histclient/in_process.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

constexpr const char *kPoint = "Ferolt_14_0117";

using th::InProcess;

class HistorianTest : public testing::Test {
 protected:
  void SetUp() override {
    history_set_init(&set_, dir_.path().c_str(), 200);
    add_history(&set_, kPoint);
  }
  void TearDown() override { history_set_release(&set_); }

  // Samples at 1000, 1001, ...: value i at 1000 + i.
  void Record(int n) {
    // Neighbours are 1 s apart, too close for the historian to fill in hold samples, so
    // Record(300) read over 1000 to 1299 gives exactly 300.
    for (int i = 0; i < n; ++i) add(&set_.hist_list[0], {1000.0 + i, static_cast<double>(i)});
  }

  // Declaration order matters: client_ points at transport_ and transport_ at set_, so each must
  // be built before its user and destroyed after it.
  store_test::TempDir dir_;
  history_set set_{};
  InProcess transport_{&set_};
  HistorianClient client_{&transport_};
};

TEST_F(HistorianTest, RangeLongerThanOnePageComesInPagesAndTheBufferIsDestroyed) {
  Record(300);
  std::vector<sample> got;
  std::vector<int32_t> pages;
  int32_t announced = -1;
  const RangeResult r = ReadRange(
      &client_, kPoint, 1000, 1299, [&](int32_t n) { announced = n; },
      [&](std::span<const sample> page, int32_t done) {
        got.insert(got.end(), page.begin(), page.end());
        pages.push_back(done);
        return true;
      });
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.detail;
  EXPECT_EQ(announced, 300);
  EXPECT_EQ(r.count, 300);
  // done is the running total after each page, not the page's size: 125, 125 + 125, 250 + 50.
  EXPECT_THAT(pages, ElementsAre(125, 250, 300));
  ASSERT_EQ(got.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(got[i].t, 1000.0 + i);
    EXPECT_EQ(got[i].v, i);
  }
  // The length is asked once, and the last read asks only for the 50 samples left, since 300 - 250
  // is less than a page.
  EXPECT_THAT(transport_.requests,
              ElementsAre("interpolate 1000 1299 Ferolt_14_0117", "buffer_id_lenght 1",
                          "buffer_id_read 1 0 125", "buffer_id_read 1 125 125",
                          "buffer_id_read 1 250 50", "buffer_id_destroy 1"));
  EXPECT_EQ(set_.qbuf_list, nullptr);
}

TEST_F(HistorianTest, HoldSamplesComeAsTheHistorianFillsThem) {
  add(&set_.hist_list[0], {100.0, 1.0});
  add(&set_.hist_list[0], {110.0, 2.0});
  std::vector<sample> got;
  const RangeResult r =
      ReadRange(&client_, kPoint, 100, 120, nullptr, [&](std::span<const sample> page, int32_t) {
        got.insert(got.end(), page.begin(), page.end());
        return true;
      });
  ASSERT_TRUE(r.outcome.ok());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].t, 110.0);  // the old value held up to the next sample
  EXPECT_EQ(got[1].v, 1.0);
  EXPECT_EQ(got[3].t, 120.0);  // and the last value carried to the range end
  EXPECT_EQ(got[3].v, 2.0);
}

TEST_F(HistorianTest, EmptyRangeHasNoPagesButItsBufferGoes) {
  int pages = 0;
  const RangeResult r = ReadRange(&client_, kPoint, 0, 500, nullptr,
                                  [&](std::span<const sample>, int32_t) { return ++pages, true; });
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(pages, 0);
  EXPECT_EQ(transport_.requests.back(), "buffer_id_destroy 1");
  EXPECT_EQ(set_.qbuf_list, nullptr);
}

TEST_F(HistorianTest, UnknownPointIsRefusedWithoutABuffer) {
  const RangeResult r = ReadRange(&client_, "Nope_1", 0, 10, nullptr,
                                  [](std::span<const sample>, int32_t) { return true; });
  EXPECT_EQ(r.outcome.code, Outcome::kRefused);
  // 0 means no buffer was made. It must not be passed on to a destroy, where 0 stands for every
  // buffer.
  EXPECT_EQ(r.id, 0);
  EXPECT_EQ(transport_.requests.size(), 1u);  // nothing to destroy
}

TEST_F(HistorianTest, StoppingEarlyStillDestroys) {
  Record(300);
  const RangeResult r = ReadRange(&client_, kPoint, 1000, 1299, nullptr,
                                  [](std::span<const sample>, int32_t) { return false; });
  EXPECT_TRUE(r.outcome.ok());
  // interpolate, length, one read and destroy: returning false skips the two remaining pages and
  // counts as success, not as an error.
  EXPECT_EQ(transport_.requests.size(), 4u);
  EXPECT_EQ(set_.qbuf_list, nullptr);
}

TEST_F(HistorianTest, MaintenanceRequestsAreAcknowledged) {
  Record(10);
  EXPECT_TRUE(client_.Flush().ok());
  EXPECT_TRUE(client_.DeleteOldFiles(0).ok());
  EXPECT_EQ(client_.Destroy(0).code, Outcome::kOk);  // 0: every buffer, none is fine
  EXPECT_EQ(client_.Destroy(7).code, Outcome::kRefused);
  EXPECT_THAT(transport_.requests, ElementsAre("flush", "delete_old_files 0", "buffer_id_destroy 0",
                                               "buffer_id_destroy 7"));
}

TEST_F(HistorianTest, ReadsOfMoreThanAPageAreRefusedByTheHistorian) {
  Record(300);
  int32_t id = 0;
  ASSERT_TRUE(client_.Interpolate(1000, 1299, kPoint, &id).ok());
  std::vector<sample> out;
  EXPECT_EQ(client_.Read(id, 0, kPageSamples + 1, &out).code, Outcome::kRefused);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(client_.Read(id, 0, kPageSamples, &out).ok());
  EXPECT_EQ(out.size(), 125u);
}

// Answers each request with the next canned reply; a reply of nullopt fails the exchange.
class Scripted : public Transport {
 public:
  struct Reply {
    std::string bytes;
    int status = 0;
    bool delivered = true;
  };
  bool Exchange(std::string_view request, std::string *reply, int *status,
                std::string *error) override {
    requests.emplace_back(request);
    // front() on an empty deque is undefined, so a test that sends more than it scripted gets a
    // failed exchange instead.
    if (replies.empty()) {
      *error = "no reply scripted";
      return false;
    }
    Reply r = replies.front();
    replies.pop_front();
    if (!r.delivered) {
      *error = "the historian did not answer: No such process";
      return false;
    }
    *reply = r.bytes;
    *status = r.status;
    return true;
  }
  std::deque<Reply> replies;
  std::vector<std::string> requests;
};

// Text replies end in a zero byte that is part of the message; it is appended as a char because a
// "\0" literal would add nothing.
std::string Text(const std::string &s) {
  return s + '\0';
}

TEST(ScriptedTest, FailureMidRangeIsReportedAndTheBufferDestroyed) {
  Scripted t;
  // Replies in order: id 4, length 200, a full page of 125 samples (16 + 124 * 16 = 2000 bytes), a
  // refusal of the second page, and the answer to the destroy.
  t.replies = {{Text("4")},
               {Text("200")},
               {EncodeSample({1, 2}).append(124 * 16, '\0')},
               {Text("ERROR")},
               {Text("EOK")}};
  HistorianClient c(&t);
  const RangeResult r =
      ReadRange(&c, kPoint, 0, 10, nullptr, [](std::span<const sample>, int32_t) { return true; });
  EXPECT_EQ(r.outcome.code, Outcome::kRefused);
  EXPECT_EQ(r.id, 4);
  EXPECT_EQ(t.requests.back(), "buffer_id_destroy 4");
}

TEST(ScriptedTest, RepliesThatAreNotTheProtocolAreBadReplies) {
  // The literal is split as "1\0" "2" because \02 would be read as one octal escape, and the
  // length 3 keeps the inner zero from ending the string.
  const struct {
    const char *what;
    Scripted::Reply reply;
  } cases[] = {
      {"no terminator", {"12"}},
      {"not a number", {Text("12x")}},
      {"empty text", {Text("")}},
      {"zero inside",
       {std::string("1\0"
                    "2",
                    3) +
        '\0'}},
      {"status 1", {Text("Unsupported"), 1}},
      {"out of range", {Text("99999999999")}},
  };
  for (const auto &c : cases) {
    Scripted t;
    t.replies = {c.reply};
    HistorianClient client(&t);
    int32_t id = 0;
    // 99999999999 is made of digits but exceeds the int32_t maximum of 2147483647, so it has to be
    // refused rather than wrapped.
    const Outcome o = client.Interpolate(0, 1, kPoint, &id);
    EXPECT_EQ(o.code, Outcome::kBadReply) << c.what;
    EXPECT_THAT(o.detail, HasSubstr("interpolate")) << c.what;
  }
}

TEST(ScriptedTest, SampleRepliesMustHoldExactlyTheCount) {
  // One sample is 16 bytes: nothing, one byte short, one byte over, and two samples where one was
  // asked for.
  for (const size_t bytes : {0u, 15u, 17u, 32u}) {
    Scripted t;
    t.replies = {{std::string(bytes, '\1')}};
    HistorianClient c(&t);
    std::vector<sample> out;
    EXPECT_EQ(c.Read(1, 0, 1, &out).code, Outcome::kBadReply) << bytes;
    EXPECT_TRUE(out.empty());
  }
}

TEST(ScriptedTest, SamplesAreLittleEndianDoubles) {
  Scripted t;
  // Low byte first, time before value: 1.0 is 0x3FF0000000000000 and -2.5 is 0xC004000000000000.
  const unsigned char bytes[16] = {0, 0, 0, 0, 0, 0, 0xf0, 0x3f,   // 1.0
                                   0, 0, 0, 0, 0, 0, 0x04, 0xc0};  // -2.5
  t.replies = {{std::string(reinterpret_cast<const char *>(bytes), 16)}};
  HistorianClient c(&t);
  std::vector<sample> out;
  ASSERT_TRUE(c.Read(1, 0, 1, &out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].t, 1.0);
  EXPECT_EQ(out[0].v, -2.5);
  EXPECT_EQ(EncodeSample({1.0, -2.5}), std::string(reinterpret_cast<const char *>(bytes), 16));
}

TEST(ScriptedTest, UndeliveredRequestIsUnreachable) {
  Scripted t;
  t.replies = {{"", 0, false}};
  HistorianClient c(&t);
  const Outcome o = c.Flush();
  EXPECT_EQ(o.code, Outcome::kUnreachable);
  EXPECT_THAT(o.detail, StartsWith("the historian did not answer"));
}

TEST(ScriptedTest, AcknowledgementsOtherThanEokAreBad) {
  Scripted t;
  t.replies = {{Text("EOK")}, {Text("ERROR")}, {Text("OK")}};
  HistorianClient c(&t);
  EXPECT_TRUE(c.StartNewFile().ok());
  EXPECT_EQ(c.StartNewFile().code, Outcome::kRefused);
  EXPECT_EQ(c.StartNewFile().code, Outcome::kBadReply);
}

TEST(PointNameTest, OnlyOneWordGoesOut) {
  Scripted t;
  HistorianClient c(&t);
  int32_t id = 0;
  // The name travels as a word of a space-separated request, so a blank or line break inside it
  // would change what the request says.
  for (const std::string &name : std::vector<std::string>{"", "two words", "tab\tname",
                                                          "line\nbreak", std::string(2000, 'x')}) {
    EXPECT_EQ(c.Interpolate(0, 1, name, &id).code, Outcome::kBadArgument) << name;
  }
  // Scripted records requests before answering, so an empty list proves the names were stopped
  // before the transport.
  EXPECT_TRUE(t.requests.empty());
  std::string why;
  EXPECT_TRUE(ValidPointName(std::string(1999, 'x'), &why));
  EXPECT_TRUE(ValidPointName("Ferolt_14_0117", &why));
}

}  // namespace
