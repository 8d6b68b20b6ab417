// The live hub over a fake feed: subscriptions follow the streams, a stream that keeps up gets
// every sample in order, one that falls behind gets the samples that waited and then a clear
// end, a feed whose reports stopped ends every stream and subscribes afresh for the next, and
// a close ends every stream.
#include "qlweb/wb_live.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

class FakeFeed : public LiveFeed {
 public:
  int Subscribe(const std::string &point) override {
    std::lock_guard<std::mutex> lock(mu);
    if (point == "Refused") return 9;
    ++subscribed[point];
    return 0;
  }
  int Unsubscribe(const std::string &point) override {
    std::lock_guard<std::mutex> lock(mu);
    --subscribed[point];
    return 0;
  }
  int Poll(const std::function<void(const std::string &, const sample &)> &on_sample) override {
    std::vector<std::pair<std::string, sample>> now;
    {
      std::lock_guard<std::mutex> lock(mu);
      now.swap(waiting);
    }
    for (const auto &[p, s] : now) on_sample(p, s);
    std::lock_guard<std::mutex> lock(mu);
    if (lost) {
      lost = false;
      return -1;
    }
    return static_cast<int>(now.size());
  }
  // The next poll says the reports stopped, after the samples that waited.
  void Lose() {
    std::lock_guard<std::mutex> lock(mu);
    lost = true;
  }
  void Report(const std::string &point, double t, double v) {
    std::lock_guard<std::mutex> lock(mu);
    waiting.push_back({point, sample{t, v}});
  }
  int Subscriptions(const std::string &point) {
    std::lock_guard<std::mutex> lock(mu);
    return subscribed[point];
  }

  std::mutex mu;
  std::map<std::string, int> subscribed;
  std::vector<std::pair<std::string, sample>> waiting;
  bool lost = false;
};

// Takes from `stream` until it has `n` samples or 5 s passed.
std::vector<LiveSample> TakeAll(LiveStream *stream, size_t n, std::string *reason) {
  std::vector<LiveSample> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    if (!stream->Take(&got, 50, reason)) break;
  }
  return got;
}

TEST(LiveHub, SubscriptionsLastWhileAStreamFollowsThePoint) {
  FakeFeed feed;
  LiveHub hub(&feed, 100);
  std::string error;
  auto a = hub.Open({"A", "B"}, &error);
  auto b = hub.Open({"A"}, &error);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(feed.Subscriptions("A"), 1);  // one subscription for two streams
  EXPECT_EQ(feed.Subscriptions("B"), 1);
  a.reset();
  EXPECT_EQ(feed.Subscriptions("A"), 1);
  EXPECT_EQ(feed.Subscriptions("B"), 0);
  b.reset();
  EXPECT_EQ(feed.Subscriptions("A"), 0);
  // A refused subscription opens nothing and leaves nothing subscribed.
  EXPECT_EQ(hub.Open({"C", "Refused"}, &error), nullptr);
  EXPECT_NE(error.find("Refused"), std::string::npos);
  EXPECT_EQ(feed.Subscriptions("C"), 0);
}

TEST(LiveHub, AStreamThatKeepsUpGetsEverySampleInOrder) {
  FakeFeed feed;
  LiveHub hub(&feed, 256);
  std::string error, reason;
  auto stream = hub.Open({"A", "B"}, &error);
  ASSERT_NE(stream, nullptr);
  constexpr int kSamples = 2000;  // far more than the stream may have waiting
  std::thread writer([&] {
    for (int i = 0; i < kSamples; ++i) {
      feed.Report(i % 3 ? "A" : "B", i, i);
      feed.Report("Other", i, -1);  // not followed: never delivered
      if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  const std::vector<LiveSample> got = TakeAll(stream.get(), kSamples, &reason);
  writer.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kSamples)) << reason;
  for (int i = 0; i < kSamples; ++i) {
    EXPECT_EQ(got[i].point, i % 3 ? "A" : "B");
    EXPECT_EQ(got[i].s.v, i);
  }
}

TEST(LiveHub, AStreamThatFallsBehindGetsWhatWaitedAndThenAClearEnd) {
  FakeFeed feed;
  LiveHub hub(&feed, 4);
  std::string error, reason;
  auto slow = hub.Open({"A"}, &error);
  auto fast = hub.Open({"A"}, &error);
  // The fast one takes each batch as it comes; the slow one takes nothing until the end.
  std::vector<LiveSample> quick;
  for (int batch = 0; batch < 5; ++batch) {
    for (int i = 0; i < 3; ++i) feed.Report("A", batch * 3 + i, batch * 3 + i);
    const std::vector<LiveSample> got = TakeAll(fast.get(), 3, &reason);
    quick.insert(quick.end(), got.begin(), got.end());
  }
  ASSERT_EQ(quick.size(), 15u) << reason;
  for (size_t i = 0; i < quick.size(); ++i) EXPECT_EQ(quick[i].s.v, static_cast<double>(i));
  std::vector<LiveSample> got;
  EXPECT_TRUE(slow->Take(&got, 100, &reason));
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i].s.v, i);
  got.clear();
  EXPECT_FALSE(slow->Take(&got, 100, &reason));
  EXPECT_NE(reason.find("did not keep up"), std::string::npos) << reason;
  EXPECT_EQ(hub.streams_overrun(), 1);
}

TEST(LiveHub, ReportsThatStoppedEndEveryStreamAndTheNextSubscribesAfresh) {
  FakeFeed feed;
  LiveHub hub(&feed, 100);
  std::string error, reason;
  auto a = hub.Open({"A", "B"}, &error);
  auto b = hub.Open({"B"}, &error);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  feed.Report("A", 1, 1);
  feed.Lose();
  // Each stream gets what came before and then an end that says why.
  for (auto [stream, samples] : {std::pair{a.get(), size_t{1}}, std::pair{b.get(), size_t{0}}}) {
    EXPECT_EQ(TakeAll(stream, samples, &reason).size(), samples);
    std::vector<LiveSample> rest;
    EXPECT_FALSE(stream->Take(&rest, 1000, &reason));
    EXPECT_NE(reason.find("the queue server restarted"), std::string::npos) << reason;
    reason.clear();
  }
  EXPECT_EQ(feed.Subscriptions("A"), 0);
  EXPECT_EQ(feed.Subscriptions("B"), 0);
  // A new stream subscribes again, also while an ended one is still held; the ended ones
  // leave without ending its subscription.
  auto c = hub.Open({"B"}, &error);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(feed.Subscriptions("B"), 1);
  a.reset();
  b.reset();
  EXPECT_EQ(feed.Subscriptions("A"), 0);
  EXPECT_EQ(feed.Subscriptions("B"), 1);
  feed.Report("B", 2, 2);
  const std::vector<LiveSample> got = TakeAll(c.get(), 1, &reason);
  ASSERT_EQ(got.size(), 1u) << reason;
  EXPECT_EQ(got[0].s.v, 2);
}

TEST(LiveHub, CloseEndsEveryStream) {
  FakeFeed feed;
  LiveHub hub(&feed, 100);
  std::string error, reason;
  auto stream = hub.Open({"A"}, &error);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hub.Close();
  });
  std::vector<LiveSample> got;
  bool open = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (open && std::chrono::steady_clock::now() < deadline)
    open = stream->Take(&got, 1000, &reason);
  closer.join();
  EXPECT_FALSE(open);
  EXPECT_EQ(reason, "qlweb is stopping");
  EXPECT_EQ(hub.Open({"A"}, &error), nullptr);
}

}  // namespace
