// Answers made ahead of the socket, over fakes: chunks and pages come whole and in order, the
// first on the caller's thread and the rest from a thread that stays a bounded distance
// ahead; a failure ends the answer and is the last call; an answer dropped in the middle ends
// its thread and calls nothing more.
#include "qlweb/wb_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Chunk i reads "<i>;"; chunk `fail_at` fails, chunk `count - 1` is the last.
class CountingProducer : public Producer {
 public:
  // Calls are numbered from 0, so the default fail_at of -1 matches none of them and the producer
  // never fails.
  CountingProducer(int count, int fail_at = -1) : count_(count), fail_at_(fail_at) {}

  // Each call takes the next number from filled_, notes its thread and how far filling has run
  // ahead of Took, then appends its chunk. The call that fails or gives the last chunk sets
  // after_end_, so a further call shows up in calls_after_end_.
  Outcome Fill(std::string *out, bool *done) override {
    const int i = filled_++;
    {
      // This lock ends with its block because the branches below lock mu_ again, and one thread
      // must not lock a std::mutex twice.
      std::lock_guard<std::mutex> lock(mu_);
      threads_.insert(std::this_thread::get_id());
      if (after_end_) ++calls_after_end_;
      max_ahead_ = std::max(max_ahead_, filled_.load() - taken_.load());
    }
    if (i == fail_at_) {
      std::lock_guard<std::mutex> lock(mu_);
      after_end_ = true;
      return {Outcome::kUnreachable, "gone"};
    }
    *out += std::to_string(i) + ";";
    *done = i == count_ - 1;
    if (*done) {
      std::lock_guard<std::mutex> lock(mu_);
      after_end_ = true;
    }
    return {};
  }

  // The test calls this after each successful Take; without it max_ahead_ would count chunks
  // already handed over as still ahead.
  void Took() { ++taken_; }
  int filled() const { return filled_; }
  int max_ahead() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_ahead_;
  }
  int calls_after_end() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_after_end_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  const int count_, fail_at_;
  // Atomic because the test thread counts in taken_ and reads filled_ while another thread may be
  // inside Fill.
  std::atomic<int> filled_{0}, taken_{0};
  std::mutex mu_;
  std::set<std::thread::id> threads_;
  int max_ahead_ = 0, calls_after_end_ = 0;
  bool after_end_ = false;
};

TEST(FillAheadTest, ChunksComeInOrderAndTheThreadStaysBoundedAhead) {
  struct Case {
    int count;
    // With 2 chunks everything is filled on the caller's thread; the third chunk is the first to
    // need a second thread, and 50 chunks still use just that one.
    size_t threads;  // on which chunks were filled
  } cases[] = {{1, 1}, {2, 1}, {3, 2}, {50, 2}};
  for (const Case &c : cases) {
    auto producer = std::make_shared<CountingProducer>(c.count);
    FillAhead ahead(producer, 64);
    std::string chunk, all, expected;
    bool done = false;
    for (int i = 0; i < c.count; ++i) {
      ASSERT_TRUE(ahead.Take(&chunk, &done)) << i;
      producer->Took();
      EXPECT_EQ(done, i == c.count - 1) << i;
      all += chunk;
      expected += std::to_string(i) + ";";
      // A slow socket: the thread fills ahead meanwhile, but only so far.
      if (i == FillAhead::kInline) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(all, expected);
    EXPECT_EQ(producer->threads().size(), c.threads) << c.count;
    EXPECT_TRUE(producer->threads().count(std::this_thread::get_id())) << "first chunks here";
    // Took runs only after Take has returned, so a chunk already handed out can still count as
    // ahead for a moment; the extra one allows for it.
    EXPECT_LE(producer->max_ahead(), static_cast<int>(FillAhead::kAhead) + 1) << c.count;
    EXPECT_EQ(producer->calls_after_end(), 0);
  }
}

TEST(FillAheadTest, AFailureEndsTheAnswerAndIsTheLastFill) {
  // Failures at 0 and 1 happen on the caller's thread, those at 2 and 5 on the thread that fills
  // ahead.
  for (const int fail_at : {0, 1, 2, 5}) {
    auto producer = std::make_shared<CountingProducer>(50, fail_at);
    FillAhead ahead(producer, 64);
    std::string chunk;
    bool done = false;
    int taken = 0;
    while (ahead.Take(&chunk, &done)) {
      ASSERT_FALSE(done);
      // Fill appends to its string, yet the same chunk variable is reused here without clearing,
      // so Take has to replace the old text.
      EXPECT_EQ(chunk, std::to_string(taken) + ";");
      ++taken;
    }
    // Chunks filled before the failure are still handed out: with fail_at 5, chunks 0 to 4 arrive
    // and the sixth Take returns false.
    EXPECT_EQ(taken, fail_at);
    // Asked again, it fails again without filling more.
    EXPECT_FALSE(ahead.Take(&chunk, &done));
    // Leaves a thread that is wrongly still running time to make another call before the count is
    // checked.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(producer->filled(), fail_at + 1);
    EXPECT_EQ(producer->calls_after_end(), 0);
  }
}

TEST(FillAheadTest, AnAnswerDroppedMidwayEndsItsThreadAndReleasesTheProducer) {
  // So many chunks that the thread cannot finish by itself during the test; it has to be stopped
  // by the destructor at the end of the block.
  auto producer = std::make_shared<CountingProducer>(1000000);
  {
    FillAhead ahead(producer, 64);
    std::string chunk;
    bool done = false;
    ASSERT_TRUE(ahead.Take(&chunk, &done));
    ASSERT_TRUE(ahead.Take(&chunk, &done));
    EXPECT_EQ(chunk, "1;");
  }
  // Only the test's own pointer is left, so neither the destroyed answer nor its thread still
  // holds the producer.
  EXPECT_EQ(producer.use_count(), 1);
  const int filled = producer->filled();
  EXPECT_LE(filled, 2 + static_cast<int>(FillAhead::kAhead) + 1);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(producer->filled(), filled);
}

// Pages of `rows` rows, page i's rows at times i * 1000 + k; page `fail_at` fails. It holds one
// buffer until its last page is given.
class FakeRange : public RangeCursor {
 public:
  // The counter and the flag belong to the test and must outlive the cursor, whose destructor
  // still writes to gone.
  FakeRange(int pages, int rows, int fail_at, std::atomic<int> *calls, std::atomic<bool> *gone)
      : pages_(pages), rows_(rows), fail_at_(fail_at), calls_(calls), gone_(gone) {}
  ~FakeRange() override { *gone_ = true; }

  // Rows are appended, so the caller clears the page first. The end is a successful call that adds
  // no rows, which makes pages + 1 calls for a full read. Row 2 of page 3 has time 3002.
  Outcome Next(std::vector<Row> *page) override {
    const int i = (*calls_)++;
    if (i == fail_at_) {
      open_ = false;
      return {Outcome::kUnreachable, "gone"};
    }
    if (i >= pages_) {
      open_ = false;
      return {};
    }
    for (int k = 0; k < rows_; ++k) page->push_back({i * 1000.0 + k, static_cast<double>(k)});
    return {};
  }
  // Drops to 0 with the call that reports the end or the failure, not with the last page that has
  // rows.
  int32_t buffers() const override { return open_ ? 1 : 0; }

 private:
  const int pages_, rows_, fail_at_;
  std::atomic<int> *calls_;
  std::atomic<bool> *gone_;
  bool open_ = true;
};

TEST(ReadAheadTest, PagesComeWholeAndInOrderAndTheEndIsGivenAgain) {
  for (const int pages : {0, 1, 7}) {
    std::atomic<int> calls{0};
    std::atomic<bool> gone{false};
    auto cursor = ReadAhead(std::make_unique<FakeRange>(pages, 100, -1, &calls, &gone));
    EXPECT_EQ(cursor->buffers(), 1);
    std::vector<Row> page;
    for (int i = 0; i < pages; ++i) {
      page.clear();
      ASSERT_TRUE(cursor->Next(&page).ok());
      ASSERT_EQ(page.size(), 100u) << i;
      EXPECT_EQ(page.front().t, i * 1000.0);
      EXPECT_EQ(page.back().t, i * 1000.0 + 99);
      // After the last page with rows the inner cursor may already have been asked for the end,
      // but the count must match what the caller has been given so far.
      EXPECT_EQ(cursor->buffers(), 1);
    }
    for (int again = 0; again < 2; ++again) {
      page.clear();
      ASSERT_TRUE(cursor->Next(&page).ok());
      EXPECT_TRUE(page.empty());
      EXPECT_EQ(cursor->buffers(), 0);
    }
    // The end was asked for twice above, but the inner cursor saw only the first of these; the
    // second answer has to come from the wrapper.
    EXPECT_EQ(calls, pages + 1) << "nothing asked after the end";
    cursor.reset();
    EXPECT_TRUE(gone);
  }
}

TEST(ReadAheadTest, AFailureIsHandedOutAndNothingIsAskedAfterIt) {
  for (const int fail_at : {0, 3}) {
    std::atomic<int> calls{0};
    std::atomic<bool> gone{false};
    auto cursor = ReadAhead(std::make_unique<FakeRange>(10, 5, fail_at, &calls, &gone));
    std::vector<Row> page;
    for (int i = 0; i < fail_at; ++i) {
      page.clear();
      ASSERT_TRUE(cursor->Next(&page).ok());
      EXPECT_EQ(page.size(), 5u);
    }
    for (int again = 0; again < 2; ++again) {
      page.clear();
      // The second round must give the same failure from memory, since the call count below allows
      // only one failing call.
      const Outcome o = cursor->Next(&page);
      EXPECT_EQ(o.code, Outcome::kUnreachable);
      EXPECT_TRUE(page.empty());
    }
    EXPECT_EQ(calls, fail_at + 1);
  }
}

TEST(ReadAheadTest, ACursorDroppedMidwayEndsItsThreadAndItsInnerCursor) {
  std::atomic<int> calls{0};
  std::atomic<bool> gone{false};
  auto cursor = ReadAhead(std::make_unique<FakeRange>(1000000, 10, -1, &calls, &gone));
  std::vector<Row> page;
  ASSERT_TRUE(cursor->Next(&page).ok());
  page.clear();
  ASSERT_TRUE(cursor->Next(&page).ok());
  EXPECT_EQ(page.front().t, 1000.0);
  cursor.reset();
  // Read straight after reset, so the inner cursor must be destroyed before reset returns, not
  // later by a thread still running.
  EXPECT_TRUE(gone);
  // Two pages were taken, which leaves room for no more than two further calls out of a possible
  // million.
  EXPECT_LE(calls, 4) << "one page read ahead at most";
}

}  // namespace
