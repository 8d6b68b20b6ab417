// qlforward's spool: order, the send position, the limit and its count, and what a restart or
// a crash leaves.
#include "forward/fw_spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "filestore/store_test_util.h"
#include "tests/support/ts_temp_dir.h"
#include "util/ut_le.h"

namespace {

std::vector<fw::Record> Records(uint32_t point, int64_t from_ms, int n) {
  std::vector<fw::Record> out;
  for (int i = 0; i < n; ++i) out.push_back({point, from_ms + i, static_cast<double>(i)});
  return out;
}

// Takes and commits everything; the records in the order taken.
std::vector<fw::Record> Drain(fw::Spool *spool) {
  std::vector<fw::Record> all;
  for (;;) {
    const fw::Batch b = spool->Take(1000);
    spool->Commit(b, b.records.size(), static_cast<int64_t>(b.records.size()), 0);
    if (b.records.empty()) return all;
    all.insert(all.end(), b.records.begin(), b.records.end());
  }
}

class SpoolTest : public testing::Test {
 protected:
  std::string Dir() const { return tmp_ / "spool"; }
  ts::TempDir tmp_{"fw-spool"};
};

TEST_F(SpoolTest, RecordsComeOutInOrderOnceEach) {
  fw::Spool spool(Dir(), 1'000'000);
  std::string error;
  ASSERT_TRUE(spool.Open(&error)) << error;
  const uint32_t a = spool.PointIndex("A"), b = spool.PointIndex("B");
  EXPECT_EQ(spool.PointIndex("A"), a);
  EXPECT_EQ(spool.PointName(b), "B");
  EXPECT_EQ(spool.Newest(a), INT64_MIN);
  ASSERT_TRUE(spool.Append(Records(a, 1000, 5000), &error)) << error;  // across segments
  ASSERT_TRUE(spool.Append(Records(b, 7, 3), &error)) << error;
  EXPECT_EQ(spool.Newest(a), 5999);
  EXPECT_EQ(spool.Newest(b), 9);
  EXPECT_EQ(spool.Unsent(), 5003);
  const std::vector<fw::Record> all = Drain(&spool);
  ASSERT_EQ(all.size(), 5003u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(all[i].t_ms, 1000 + i);
  EXPECT_EQ(all[5002].point, b);
  EXPECT_EQ(spool.Unsent(), 0);
  EXPECT_EQ(spool.counters().sent, 5003);
  EXPECT_EQ(spool.counters().dropped, 0);
}

TEST_F(SpoolTest, PartialCommitTakesTheRestAgain) {
  fw::Spool spool(Dir(), 1'000'000);
  std::string error;
  ASSERT_TRUE(spool.Open(&error));
  ASSERT_TRUE(spool.Append(Records(spool.PointIndex("A"), 0, 100), &error));
  fw::Batch b = spool.Take(60);
  ASSERT_EQ(b.records.size(), 60u);
  spool.Commit(b, 25, 20, 5);  // the receiver took 25 (5 refused), then went away
  b = spool.Take(1000);
  ASSERT_EQ(b.records.size(), 75u);
  EXPECT_EQ(b.records[0].t_ms, 25);
  spool.Commit(b, 0, 0, 0);
  EXPECT_EQ(spool.Unsent(), 75);
  EXPECT_EQ(spool.counters().sent, 20);
  EXPECT_EQ(spool.counters().rejected, 5);
}

TEST_F(SpoolTest, TheLimitDropsTheOldestAndCountsIt) {
  fw::Spool spool(Dir(), 2 * fw::kSegmentRecords);
  std::string error;
  ASSERT_TRUE(spool.Open(&error));
  const uint32_t a = spool.PointIndex("A");
  const int total = 5 * fw::kSegmentRecords + 17;
  ASSERT_TRUE(spool.Append(Records(a, 0, total), &error)) << error;
  const fw::Counters c = spool.counters();
  EXPECT_EQ(c.spooled, total);
  EXPECT_GT(c.dropped, 0);
  EXPECT_EQ(c.dropped + spool.Unsent(), total);
  const std::vector<fw::Record> rest = Drain(&spool);
  ASSERT_EQ(static_cast<int64_t>(rest.size()), total - c.dropped);
  // The newest samples are the ones kept, in order.
  EXPECT_EQ(rest.back().t_ms, total - 1);
  EXPECT_EQ(rest.front().t_ms, c.dropped);
}

TEST_F(SpoolTest, TheSegmentInFlightIsNotDropped) {
  fw::Spool spool(Dir(), 2 * fw::kSegmentRecords);
  std::string error;
  ASSERT_TRUE(spool.Open(&error));
  const uint32_t a = spool.PointIndex("A");
  ASSERT_TRUE(spool.Append(Records(a, 0, 10), &error));
  const fw::Batch b = spool.Take(10);  // in flight while the spool overflows
  ASSERT_TRUE(spool.Append(Records(a, 10, 4 * fw::kSegmentRecords), &error));
  spool.Commit(b, b.records.size(), 10, 0);
  const fw::Counters c = spool.counters();
  EXPECT_EQ(c.sent, 10);
  EXPECT_EQ(c.sent + c.dropped + spool.Unsent(), 10 + 4 * fw::kSegmentRecords);
}

TEST_F(SpoolTest, ARestartResumesWhereItStopped) {
  std::string error;
  {
    fw::Spool spool(Dir(), 1'000'000);
    ASSERT_TRUE(spool.Open(&error));
    ASSERT_TRUE(spool.Append(Records(spool.PointIndex("A"), 0, 300), &error));
    const fw::Batch b = spool.Take(120);
    spool.Commit(b, b.records.size(), 120, 0);
  }
  fw::Spool spool(Dir(), 1'000'000);
  ASSERT_TRUE(spool.Open(&error)) << error;
  EXPECT_EQ(spool.PointIndex("A"), 0u);
  EXPECT_EQ(spool.Newest(0), 299);
  EXPECT_EQ(spool.Unsent(), 180);
  EXPECT_EQ(spool.counters().sent, 120);
  const std::vector<fw::Record> rest = Drain(&spool);
  ASSERT_EQ(rest.size(), 180u);
  EXPECT_EQ(rest.front().t_ms, 120);
}

TEST_F(SpoolTest, ACrashLeavesNoTornRecordAndNothingTwice) {
  std::string error;
  {
    fw::Spool spool(Dir(), 1'000'000);
    ASSERT_TRUE(spool.Open(&error));
    ASSERT_TRUE(spool.Append(Records(spool.PointIndex("A"), 0, 10), &error));
  }
  // As if a crash came after three more records were written but before the state was saved,
  // the last of them torn.
  std::vector<unsigned char> extra(3 * fw::kRecordSize - 5, 0);
  for (int i = 0; i < 3; ++i) extra[static_cast<size_t>(i) * fw::kRecordSize + 8] = 10 + i;
  const std::string segment = Dir() + "/000000000000.seg";
  const int fd = open(segment.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, extra.data(), extra.size()), static_cast<ssize_t>(extra.size()));
  close(fd);
  fw::Spool spool(Dir(), 1'000'000);
  ASSERT_TRUE(spool.Open(&error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(segment.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(12 * fw::kRecordSize));
  // The two whole records count as taken: the point's newest is theirs.
  EXPECT_EQ(spool.Newest(0), 11);
  EXPECT_EQ(spool.counters().spooled, 12);
  EXPECT_EQ(Drain(&spool).size(), 12u);
}

TEST_F(SpoolTest, AnUnusableDirectoryIsRefused) {
  fw::Spool spool("/proc/no-such-spool", 100);
  std::string error;
  EXPECT_FALSE(spool.Open(&error));
  EXPECT_NE(error.find("spool"), std::string::npos) << error;
}

// A disk that fills in the middle of a write (a file size limit 10 bytes past the segment's
// end): the error is the real cause, not what errno held before, and the spool is as it was.
TEST_F(SpoolTest, AWriteCutShortSaysWhyAndKeepsTheSpoolAsItWas) {
  fw::Spool spool(Dir(), 1'000'000);
  std::string error;
  ASSERT_TRUE(spool.Open(&error)) << error;
  const uint32_t a = spool.PointIndex("A");
  ASSERT_TRUE(spool.Append(Records(a, 1000, 10), &error)) << error;
  const std::string segment = Dir() + "/000000000000.seg";
  ASSERT_EQ(std::filesystem::file_size(segment), 10 * fw::kRecordSize);
  {
    store_test::SizeLimit limit(10 * fw::kRecordSize + 10);
    errno = EAGAIN;  // what a call before the write may leave
    EXPECT_FALSE(spool.Append(Records(a, 2000, 100), &error));
  }
  EXPECT_EQ(error, "cannot write the spool segment " + segment + ": " + strerror(EFBIG));
  EXPECT_EQ(std::filesystem::file_size(segment), 10 * fw::kRecordSize);
  EXPECT_EQ(spool.Newest(a), 1009);
  EXPECT_EQ(spool.Unsent(), 10);
  EXPECT_EQ(spool.counters().spooled, 10);
  // With room again the same samples go in.
  ASSERT_TRUE(spool.Append(Records(a, 2000, 100), &error)) << error;
  EXPECT_EQ(Drain(&spool).size(), 110u);
}

// Records that cannot be right, written into a segment after the spool was closed: appended
// (after the saved state, as a crash would leave them) or over records of its unsent part. At
// the next open they are counted and never sent, and the newest times stay those of the
// samples taken.
TEST_F(SpoolTest, DamagedRecordsAreCountedNeverSentAndLeaveTheNewestAlone) {
  constexpr int64_t kLatest = 1'800'000'000'000;  // what can have been read at the open
  const auto record = [](uint32_t point, int64_t t_ms) {
    std::string bytes(fw::kRecordSize, '\0');
    auto *p = reinterpret_cast<unsigned char *>(bytes.data());
    UT_PutLE32(p, point);
    UT_PutLE64(p + 8, static_cast<uint64_t>(t_ms));
    UT_PutLE64(p + 16, 0x4059000000000000);  // 100.0
    return bytes;
  };
  std::mt19937 random(1304);
  std::string noise(3 * fw::kRecordSize, '\0');
  for (char &c : noise) c = static_cast<char>(random());
  const struct {
    const char *name;
    std::string bytes;
    int64_t at;       // record index written over, -1: appended
    int overwritten;  // real unsent records written over
  } kCases[] = {
      {"a time in 2037", record(0, 2'145'916'800'000), -1, 0},
      {"a point outside the table", record(7, 1'000'000), -1, 0},
      {"a time not after the point's previous", record(0, 1005), -1, 0},
      {"random bytes appended", noise, -1, 0},
      {"random bytes inside", noise, 5, 3},
  };
  int n = 0;
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp_ / ("case" + std::to_string(n++));
    std::string error;
    {
      fw::Spool spool(dir, 1'000'000);
      ASSERT_TRUE(spool.Open(&error)) << error;
      const uint32_t a = spool.PointIndex("A"), b = spool.PointIndex("B");
      ASSERT_TRUE(spool.Append(Records(a, 1000, 10), &error)) << error;
      ASSERT_TRUE(spool.Append(Records(b, 2000, 5), &error)) << error;
      const fw::Batch taken = spool.Take(3);
      spool.Commit(taken, 3, 3, 0);
    }
    {
      const int fd = open((dir + "/000000000000.seg").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const off_t at = c.at < 0 ? lseek(fd, 0, SEEK_END) : c.at * fw::kRecordSize;
      ASSERT_EQ(pwrite(fd, c.bytes.data(), c.bytes.size(), at),
                static_cast<ssize_t>(c.bytes.size()));
      close(fd);
    }
    const int64_t damaged = static_cast<int64_t>(c.bytes.size() / fw::kRecordSize);
    fw::Spool spool(dir, 1'000'000);
    ASSERT_TRUE(spool.Open(&error, kLatest)) << error;
    EXPECT_EQ(spool.counters().unusable, damaged);
    EXPECT_EQ(spool.Newest(0), 1009);
    EXPECT_EQ(spool.Newest(1), 2004);
    EXPECT_EQ(spool.Unsent(), 12 - c.overwritten);
    const std::vector<fw::Record> sent = Drain(&spool);
    ASSERT_EQ(sent.size(), static_cast<size_t>(12 - c.overwritten));
    int64_t last[2] = {999, 1999};
    for (const fw::Record &r : sent) {
      ASSERT_LT(r.point, 2u);
      EXPECT_GT(r.t_ms, last[r.point]);
      last[r.point] = r.t_ms;
    }
    EXPECT_EQ(last[0], 1009);
    EXPECT_EQ(last[1], 2004);
    EXPECT_EQ(spool.Unsent(), 0);
    // Passed over for good: the next open finds nothing unsent.
    fw::Spool again(dir, 1'000'000);
    ASSERT_TRUE(again.Open(&error, kLatest)) << error;
    EXPECT_EQ(again.counters().unusable, 0);
    EXPECT_EQ(again.Unsent(), 0);
    EXPECT_EQ(again.Newest(0), 1009);
  }
}

}  // namespace
