#include "historian/quorlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "filestore/store_test_util.h"

using store_test::FileSize;
using store_test::Names;
using store_test::ReadSamples;
using store_test::SizeLimit;
using store_test::TempDir;
using store_test::WriteBytes;
using store_test::WriteSamples;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr const char *kPoint = "Ferolt_14_0117";
// Size of a data file that reaches the file size limit of a test that makes writes fail.
constexpr size_t kFullAt = 4096;

class CaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    history_set_init(&set_, dir_.path().c_str(), 200);
    add_history(&set_, kPoint);
  }
  void TearDown() override { history_set_release(&set_); }

  history *H() { return &set_.hist_list[0]; }
  std::string PointDir() const { return dir_ / kPoint; }
  std::string Today() const {
    char buf[kPathSize];
    new_fname(buf, sizeof buf, kPoint, "dat", time(nullptr));
    return buf;
  }
  std::string TodayPath() const { return PointDir() + "/" + Today(); }
  // Adds samples t = next_ .. next_ + n - 1 (value = t + 0.5).
  void AddN(int n) {
    for (int i = 0; i < n; i++, next_++) add(H(), sample{next_, next_ + 0.5});
  }
  // Every sample the history holds, on disk and in memory, in order: must be 1 .. next_ - 1.
  std::vector<double> AllTimes() {
    std::vector<double> t;
    for (const file_entry *e = H()->file_list->first; e != nullptr; e = e->newer)
      for (const sample &s : ReadSamples(PointDir() + "/" + e->filename)) t.push_back(s.t);
    for (const sample_buf *b : {H()->old_buf, H()->new_buf})
      for (int32_t i = 0; i < b->n_samples; i++) t.push_back(b->samples[i].t);
    return t;
  }
  std::vector<double> Expected() const {
    std::vector<double> t;
    for (double x = 1; x < next_; x++) t.push_back(x);
    return t;
  }
  int32_t OldN() { return H()->old_buf->n_samples; }
  int32_t NewN() { return H()->new_buf->n_samples; }

  TempDir dir_;
  history_set set_{};
  double next_ = 1;
};

TEST(HistoryBaseDir, EnvironmentRelocatesTheStore) {
  setenv("QUORLOG_HISTORIES", "/somewhere/else", 1);
  EXPECT_STREQ(history_base_dir(), "/somewhere/else");
  setenv("QUORLOG_HISTORIES", "", 1);
  EXPECT_STREQ(history_base_dir(), "/histories");
  unsetenv("QUORLOG_HISTORIES");
  EXPECT_STREQ(history_base_dir(), "/histories");
}

// A limit in bytes beyond what 64 bits hold means no limit in practice: it becomes the largest
// (the configuration file's query_memory goes through the same), so that queries run.
TEST(SettingBytes, AreWholeBytesAndAHugeOneTheLargest) {
  struct Case {
    double v;
    int64_t bytes;
  } const cases[] = {
      {1, 1},
      {1e8, 100000000},
      {2.5, 2},
      {9.2e18, 9200000000000000000},
      {9223372036854775808.0, INT64_MAX},
      {1e19, INT64_MAX},
      {1e300, INT64_MAX},
  };
  for (const Case &c : cases) EXPECT_EQ(setting_bytes(c.v), c.bytes) << c.v;

  setenv("QUORLOG_QUERY_MEMORY", "1e19", 1);
  history_settings settings;
  history_settings_from_env(&settings);
  unsetenv("QUORLOG_QUERY_MEMORY");
  EXPECT_EQ(settings.query_memory, INT64_MAX);
}

TEST_F(CaptureTest, AddHistoryCreatesThePointDirectory) {
  add_history(&set_, "Ferolt_14_0118");
  ASSERT_EQ(set_.hist_count, 2);
  history *h = &set_.hist_list[1];
  EXPECT_STREQ(h->point_name, "Ferolt_14_0118");
  EXPECT_EQ(h->buf_size, 200);
  EXPECT_EQ(h->file_list->dir, dir_ / "Ferolt_14_0118");
  EXPECT_EQ(h->file_list->first, nullptr);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "Ferolt_14_0118").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~store_test::Umask());
}

TEST_F(CaptureTest, BufferSizeZeroBecomesTen) {
  history h{};
  init_memdb(&h);
  EXPECT_EQ(h.buf_size, 10);
  free(h.old_buf->samples);
  free(h.old_buf);
  free(h.new_buf->samples);
  free(h.new_buf);
}

TEST_F(CaptureTest, BufferCycleWritesOneBufferBehind) {
  ASSERT_EQ(start_new_file(H()), 0);
  EXPECT_EQ(FileSize(TodayPath()), -1) << "empty memory creates no file";
  AddN(199);
  EXPECT_EQ(NewN(), 199);
  EXPECT_EQ(OldN(), 0);
  AddN(1);  // 200th: swap, no write
  EXPECT_EQ(NewN(), 0);
  EXPECT_EQ(OldN(), 200);
  EXPECT_EQ(FileSize(TodayPath()), -1);
  AddN(200);  // 400th: samples 1..200 go to the file
  EXPECT_EQ(OldN(), 200);
  EXPECT_EQ(H()->old_buf->samples[0].t, 201);
  EXPECT_EQ(FileSize(TodayPath()), 200 * 16);
  file_entry *e = H()->file_list->last;
  EXPECT_EQ(e->beg_pt, (sample{1, 1.5}));
  EXPECT_EQ(e->end_pt, (sample{200, 200.5}));
  AddN(200);  // 600th: only end_pt moves
  EXPECT_EQ(e->beg_pt, (sample{1, 1.5}));
  EXPECT_EQ(e->end_pt, (sample{400, 400.5}));
  EXPECT_EQ(AllTimes(), Expected());
  struct stat st;
  ASSERT_EQ(stat(TodayPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~store_test::Umask());
}

TEST_F(CaptureTest, SecondStartNewFileOnTheSameDayChangesNothing) {
  ASSERT_EQ(start_new_file(H()), 0);
  AddN(250);
  EXPECT_EQ(start_new_file(H()), -1);
  EXPECT_EQ(Names(H()->file_list), std::vector<std::string>{Today()});
  EXPECT_EQ(OldN(), 200);
  EXPECT_EQ(NewN(), 50);
  EXPECT_EQ(FileSize(TodayPath()), -1);
}

TEST_F(CaptureTest, FlushOfEmptyBuffersOpensNoFile) {
  ASSERT_EQ(start_new_file(H()), 0);
  EXPECT_EQ(flush(H()), 0);
  EXPECT_EQ(FileSize(TodayPath()), -1);
  EXPECT_EQ(H()->file_list->last->beg_pt.t, 0);
}

TEST_F(CaptureTest, FlushWritesOldThenNewAndEmptiesMemory) {
  ASSERT_EQ(start_new_file(H()), 0);
  AddN(250);
  EXPECT_EQ(flush(H()), 0);
  EXPECT_EQ(OldN() + NewN(), 0);
  EXPECT_EQ(FileSize(TodayPath()), 250 * 16);
  EXPECT_EQ(H()->file_list->last->beg_pt.t, 1);
  EXPECT_EQ(H()->file_list->last->end_pt.t, 250);
  EXPECT_EQ(AllTimes(), Expected());
}

TEST_F(CaptureTest, FullNewBufWithoutCurrentFileStartsOne) {
  AddN(399);
  EXPECT_EQ(H()->file_list->last, nullptr);
  AddN(1);  // both buffers full, no current file: today's file gets all 400
  ASSERT_NE(H()->file_list->last, nullptr);
  EXPECT_EQ(Names(H()->file_list), std::vector<std::string>{Today()});
  EXPECT_EQ(OldN() + NewN(), 0);
  EXPECT_EQ(FileSize(TodayPath()), 400 * 16);
  EXPECT_EQ(H()->file_list->last->beg_pt.t, 1);
  EXPECT_EQ(H()->file_list->last->end_pt.t, 400);
}

TEST_F(CaptureTest, FlushWithoutCurrentFileStartsOne) {
  ASSERT_EQ(start_new_file(H()), 0);
  AddN(50);
  file_list_clear(H()->file_list);  // a list without a current file
  ASSERT_EQ(H()->file_list->last, nullptr);
  EXPECT_EQ(flush(H()), 0);
  EXPECT_EQ(Names(H()->file_list), std::vector<std::string>{Today()});
  EXPECT_EQ(FileSize(TodayPath()), 50 * 16);
  EXPECT_EQ(OldN() + NewN(), 0);
}

TEST_F(CaptureTest, EnumHistoryRebuildsWhatWasWritten) {
  ASSERT_EQ(start_new_file(H()), 0);
  AddN(450);
  ASSERT_EQ(flush(H()), 0);
  WriteSamples(PointDir() + "/" + kPoint + ".20200101.dat", {{0.25, 7}});
  for (int pass = 0; pass < 2; pass++) {  // a second rebuild lists nothing twice
    EXPECT_EQ(enum_history(H()), 0);
    ASSERT_EQ(Names(H()->file_list),
              (std::vector<std::string>{std::string(kPoint) + ".20200101.dat", Today()}));
  }
  EXPECT_EQ(H()->file_list->last->beg_pt, (sample{1, 1.5}));
  EXPECT_EQ(H()->file_list->last->end_pt, (sample{450, 450.5}));
}

TEST_F(CaptureTest, AppendAfterATornTailStaysAligned) {
  // A crash left today's file with two samples and 9 stray bytes.
  WriteSamples(TodayPath(), {{1, 1.5}, {2, 2.5}});
  WriteBytes(TodayPath(), "torn-tail", 9, true);
  next_ = 3;
  enum_history(H());
  EXPECT_EQ(H()->file_list->last->end_pt.t, 2);
  EXPECT_EQ(start_new_file(H()), -1);  // today's file is current already
  AddN(3);
  EXPECT_EQ(flush(H()), 0);
  EXPECT_EQ(FileSize(TodayPath()), 5 * 16);
  EXPECT_EQ(AllTimes(), Expected());
}

// Today's file that the list does not end with after a rebuild (a copy sorted after it, or an
// older file with later samples after a clock went back) gets no second entry: start-up goes on
// with it, queries see its samples once, and retention keeps it while the point appends to it.
TEST_F(CaptureTest, StartNewFileGoesOnWithTodaysFileWhereverTheListHasIt) {
  struct Case {
    const char *what;
    std::string other;                // a second file of the point
    std::vector<sample> other_holds;  // what it holds
  };
  const Case cases[] = {
      {"a copy sorted after it", Today() + ".bak", {{1, 1.5}, {2, 2.5}}},
      {"an older file with later samples",
       std::string(kPoint) + ".20200101.dat",
       {{500, 0}, {600, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteSamples(TodayPath(), {{1, 1.5}, {2, 2.5}});
    WriteSamples(PointDir() + "/" + c.other, c.other_holds);
    enum_history(H());
    ASSERT_EQ(Names(H()->file_list).back(), c.other);
    EXPECT_EQ(start_new_file(H()), -1) << "today's file goes on";
    EXPECT_EQ(Names(H()->file_list).size(), 2u) << "one entry per file";
    EXPECT_EQ(Names(H()->file_list).back(), Today());
    next_ = 3;
    AddN(3);
    ASSERT_EQ(flush(H()), 0);
    EXPECT_EQ(ReadSamples(TodayPath()).size(), 5u);
    // A cut-off after every sample: the other file goes, today's stays.
    EXPECT_EQ(delete_old_files(H()->file_list, 1e9), 0);
    EXPECT_EQ(Names(H()->file_list), std::vector<std::string>{Today()});
    EXPECT_EQ(ReadSamples(TodayPath()).size(), 5u);
    EXPECT_EQ(FileSize(PointDir() + "/" + c.other), -1);
    ASSERT_EQ(remove(TodayPath().c_str()), 0);
  }
}

// A point's directory that went while the historian runs is made again at the next append, the
// directory alone: not the histories directory above it, nor through a link in its place.
TEST_F(CaptureTest, MissingPointDirectoryIsMadeAgainAtTheNextAppend) {
  const std::string root = dir_ / "histories", point_dir = root + "/" + kPoint;
  const std::string elsewhere = dir_ / "elsewhere";
  struct Case {
    const char *what;
    void (*harm)(const std::string &root, const std::string &point_dir,
                 const std::string &elsewhere);
    bool written;
  };
  const Case cases[] = {
      {"the point's directory removed",
       [](const std::string &, const std::string &point_dir, const std::string &) {
         std::filesystem::remove_all(point_dir);
       },
       true},
      {"the histories removed and their directory made anew",
       [](const std::string &root, const std::string &, const std::string &) {
         std::filesystem::remove_all(root);
         std::filesystem::create_directory(root);
       },
       true},
      {"the histories directory removed",
       [](const std::string &root, const std::string &, const std::string &) {
         std::filesystem::remove_all(root);
       },
       false},
      {"a link to nowhere in the place of the point's directory",
       [](const std::string &, const std::string &point_dir, const std::string &elsewhere) {
         std::filesystem::remove_all(point_dir);
         std::filesystem::create_directory_symlink(elsewhere, point_dir);
       },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root);
    history_set set{};
    history_set_init(&set, root.c_str(), 20);
    add_history(&set, kPoint);
    history *h = &set.hist_list[0];
    ASSERT_EQ(start_new_file(h), 0);
    for (int i = 1; i <= 5; i++) add(h, sample{static_cast<double>(i), 0});
    ASSERT_EQ(flush(h), 0);
    c.harm(root, point_dir, elsewhere);
    for (int i = 6; i <= 30; i++) add(h, sample{static_cast<double>(i), 0});  // both buffers
    CaptureStderr();
    const int32_t flushed = flush(h);
    const std::string err = GetCapturedStderr();
    const std::string path = point_dir + "/" + Today();
    if (c.written) {
      EXPECT_EQ(flushed, 0);
      EXPECT_EQ(err, point_dir + " was missing: made anew\n");
      EXPECT_EQ(ReadSamples(path).size(), 25u) << "every sample since the removal";
      struct stat st;
      ASSERT_EQ(lstat(point_dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0755u & ~store_test::Umask());
    } else {
      EXPECT_EQ(flushed, -1);
      EXPECT_EQ(err, "can't open " + path + ": No such file or directory\n");
      EXPECT_EQ(h->old_buf->n_samples + h->new_buf->n_samples, 25) << "memory holds them";
      EXPECT_FALSE(std::filesystem::exists(elsewhere));
    }
    history_set_release(&set);
  }
}

// A data file that refuses writes: it reaches the file size limit already (a limit well above
// the size of the messages, which the capture of standard error writes to a file too).
TEST_F(CaptureTest, FailedFlushKeepsMemoryAndReportsPathAndReason) {
  ASSERT_EQ(start_new_file(H()), 0);
  AddN(250);
  WriteBytes(TodayPath(), std::string(kFullAt, '\0').data(), kFullAt, false);
  SizeLimit limit(kFullAt);
  CaptureStderr();
  EXPECT_EQ(flush(H()), -1);
  EXPECT_EQ(GetCapturedStderr(), "can't write " + TodayPath() + ": File too large\n");
  EXPECT_EQ(OldN(), 200);
  EXPECT_EQ(NewN(), 50);
  EXPECT_EQ(H()->file_list->last->beg_pt.t, 0);
  EXPECT_EQ(H()->file_list->last->end_pt.t, 0);
}

TEST_F(CaptureTest, FailedOpenIsReportedAndKeepsMemory) {
  ASSERT_EQ(start_new_file(H()), 0);
  // A link to nowhere in the place of the point's directory: nothing is made through it.
  ASSERT_EQ(rmdir(PointDir().c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "gone").c_str(), PointDir().c_str()), 0);
  AddN(10);
  CaptureStderr();
  EXPECT_EQ(flush(H()), -1);
  EXPECT_EQ(GetCapturedStderr(), "can't open " + TodayPath() + ": No such file or directory\n");
  EXPECT_EQ(NewN(), 10);
}

TEST_F(CaptureTest, AddThatCannotWriteReportsTheSamplesItDrops) {
  ASSERT_EQ(start_new_file(H()), 0);
  AddN(399);
  WriteBytes(TodayPath(), std::string(kFullAt, '\0').data(), kFullAt, false);
  SizeLimit limit(kFullAt);
  CaptureStderr();
  AddN(1);  // must make room and cannot write old_buf
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("add: 200 samples of Ferolt_14_0117 could not be "
                                             "written and are lost\n"));
  EXPECT_EQ(OldN(), 200);
  EXPECT_EQ(H()->old_buf->samples[0].t, 201);
  EXPECT_EQ(NewN(), 0);
}

TEST_F(CaptureTest, ShortFlushKeepsWhatWasNotWrittenAndTheNextOneCompletes) {
  ASSERT_EQ(start_new_file(H()), 0);
  AddN(300);
  {
    SizeLimit limit(250 * 16 + 8);
    CaptureStderr();
    EXPECT_EQ(flush(H()), -1);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("can't write " + TodayPath()));
  }
  EXPECT_EQ(FileSize(TodayPath()), 250 * 16 + 8);
  EXPECT_EQ(OldN(), 0);
  EXPECT_EQ(NewN(), 50);  // samples 251..300
  EXPECT_EQ(H()->file_list->last->end_pt.t, 250);
  EXPECT_EQ(H()->file_list->last->beg_pt.t, 1);
  EXPECT_EQ(flush(H()), 0);
  EXPECT_EQ(FileSize(TodayPath()), 300 * 16);  // the torn sample was overwritten
  EXPECT_EQ(AllTimes(), Expected());
  EXPECT_EQ(H()->file_list->last->end_pt.t, 300);
}

TEST_F(CaptureTest, ShortAppendInAddKeepsOldBufFull) {
  ASSERT_EQ(start_new_file(H()), 0);
  AddN(399);
  {
    SizeLimit limit(50 * 16);
    CaptureStderr();
    AddN(1);  // writes 50 of old_buf's 200 samples
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("can't write"));
    EXPECT_THAT(err, testing::Not(HasSubstr("lost")));
  }
  EXPECT_EQ(OldN(), 200);  // samples 51..250
  EXPECT_EQ(NewN(), 150);  // samples 251..400
  EXPECT_EQ(H()->file_list->last->end_pt.t, 50);
  EXPECT_EQ(AllTimes(), Expected());
  AddN(300);
  ASSERT_EQ(flush(H()), 0);
  EXPECT_EQ(AllTimes(), Expected());
}

}  // namespace

namespace {

// Capture keeps memory in time order and refuses what could not be placed in time.
TEST_F(CaptureTest, CaptureKeepsTimeOrderAndRefusesLateAndFutureSamples) {
  constexpr double kNow = 1e9;
  struct Case {
    const char *what;
    std::vector<double> held;  // times in memory before
    double t;
    capture_result result;
    std::vector<double> after;  // times in memory after
  };
  // The files hold samples up to 100 (disk_latest); the tolerance is 300 s.
  const Case cases[] = {
      {"in order", {101, 102}, 103, kCaptureStored, {101, 102, 103}},
      {"older than memory, newer than the files", {101, 103}, 102, kCaptureStored, {101, 102, 103}},
      {"before all of memory", {102, 103}, 101, kCaptureStored, {101, 102, 103}},
      {"equal times keep their arrival order", {101, 102}, 101, kCaptureStored, {101, 101, 102}},
      {"at the files' latest time", {}, 100, kCaptureStored, {100}},
      {"before data already written", {101}, 99.5, kCaptureLate, {101}},
      {"at the tolerance", {}, kNow + 300, kCaptureStored, {kNow + 300}},
      {"further ahead than the tolerance", {101}, kNow + 300.5, kCaptureFuture, {101}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    H()->old_buf->n_samples = H()->new_buf->n_samples = 0;
    H()->disk_latest = 100;
    H()->refused_late = H()->refused_future = 0;
    H()->refusal_logged = 0;
    for (double t : c.held) add(H(), sample{t, 0});
    testing::internal::CaptureStdout();
    EXPECT_EQ(capture(H(), sample{c.t, 1}, kNow), c.result);
    const std::string out = testing::internal::GetCapturedStdout();
    std::vector<double> times;
    for (const sample_buf *b : {H()->old_buf, H()->new_buf})
      for (int32_t i = 0; i < b->n_samples; i++) times.push_back(b->samples[i].t);
    EXPECT_EQ(times, c.after);
    EXPECT_EQ(H()->refused_late, c.result == kCaptureLate ? 1 : 0);
    EXPECT_EQ(H()->refused_future, c.result == kCaptureFuture ? 1 : 0);
    EXPECT_EQ(out.empty(), c.result == kCaptureStored) << out;
  }
}

// A sample placed among those of a full old_buf: the last of old_buf moves on into new_buf,
// and what reaches the file stays in time order.
TEST_F(CaptureTest, OutOfOrderSampleAcrossTheBuffersStaysInOrderOnDisk) {
  ASSERT_EQ(start_new_file(H()), 0);
  AddN(250);  // old_buf 1..200, new_buf 201..250
  EXPECT_EQ(capture(H(), sample{100.5, 0}, 1e9), kCaptureStored);
  EXPECT_EQ(OldN(), 200);
  EXPECT_EQ(NewN(), 51);
  EXPECT_EQ(H()->new_buf->samples[0].t, 200);
  ASSERT_EQ(flush(H()), 0);
  std::vector<sample> disk = ReadSamples(TodayPath());
  ASSERT_EQ(disk.size(), 251u);
  EXPECT_TRUE(std::is_sorted(disk.begin(), disk.end(),
                             [](const sample &a, const sample &b) { return a.t < b.t; }));
  // The files now hold up to 250: anything before is refused.
  EXPECT_EQ(capture(H(), sample{249, 0}, 1e9), kCaptureLate);
  EXPECT_EQ(capture(H(), sample{250, 0}, 1e9), kCaptureStored);
}

// Refusals are reported once per point and minute, with the number refused since the last
// report.
TEST_F(CaptureTest, RefusalsAreReportedOncePerMinute) {
  H()->disk_latest = 100;
  testing::internal::CaptureStdout();
  capture(H(), sample{1, 0}, 1000);
  capture(H(), sample{2, 0}, 1010);
  capture(H(), sample{3, 0}, 1059);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "quorlog: Ferolt_14_0117: 1 sample(s) refused since the last report, the latest at "
            "1.000000: before the data already written (up to 100.000000)\n");
  testing::internal::CaptureStdout();
  capture(H(), sample{4, 0}, 1060);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(": 3 sample(s) refused since the last report, the latest at 4.000000"),
            std::string::npos)
      << out;
  EXPECT_EQ(H()->refused_late, 4);
}

// Samples stored at registration, before the files were listed, that the files pass are
// refused once the list is built.
TEST_F(CaptureTest, EnumHistoryRefusesMemoryTheFilesPass) {
  WriteSamples(PointDir() + "/" + kPoint + ".20200101.dat", {{50, 0}, {60, 0}});
  add(H(), sample{55, 1});
  add(H(), sample{70, 2});
  testing::internal::CaptureStdout();
  enum_history(H());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(H()->disk_latest, 60);
  ASSERT_EQ(NewN(), 1);
  EXPECT_EQ(H()->new_buf->samples[0].t, 70);
  EXPECT_EQ(H()->refused_late, 1);
}

// A file that holds a sample far ahead of the clock (stored before such samples were refused)
// does not make every live sample late.
TEST_F(CaptureTest, FileSamplesAheadOfTheClockDoNotStopCapture) {
  const double now = static_cast<double>(time(nullptr));
  WriteSamples(PointDir() + "/" + kPoint + ".20200101.dat", {{100, 0}, {2 * now, 0}});
  WriteSamples(PointDir() + "/" + kPoint + ".20200102.dat", {{200, 0}, {300, 0}});
  testing::internal::CaptureStdout();
  enum_history(H());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ahead of the clock: they stay, and new samples are taken after "
                     "300.000000"),
            std::string::npos)
      << out;
  EXPECT_EQ(H()->disk_latest, 300);
  EXPECT_EQ(capture(H(), sample{now, 1}, now), kCaptureStored);
  EXPECT_EQ(capture(H(), sample{250, 1}, now), kCaptureLate);
}

// Today's file goes on after a restart, so all of its samples count, those ahead of the clock
// too: a live sample before its last one is refused as late, not appended after it.
TEST_F(CaptureTest, TodaysFileSamplesAheadOfTheClockMakeEarlierSamplesLate) {
  const double now = static_cast<double>(time(nullptr));
  const std::vector<sample> held = {{now - 5, 468.6}, {now - 4, 470}, {now - 3, 472},
                                    {now - 2, 474},   {now - 1, 476}, {now + 3600, 8068}};
  WriteSamples(TodayPath(), held);
  testing::internal::CaptureStdout();
  enum_history(H());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("today's data file " + Today() + " holds samples up to"));
  EXPECT_THAT(out, HasSubstr("are refused as late"));
  EXPECT_EQ(H()->disk_latest, now + 3600);
  EXPECT_EQ(start_new_file(H()), -1) << "today's file goes on";

  testing::internal::CaptureStdout();
  EXPECT_EQ(capture(H(), sample{now, 478.8}, now), kCaptureLate);
  EXPECT_EQ(capture(H(), sample{now + 1, 479.2}, now + 1), kCaptureLate);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(H()->refused_late, 2);
  ASSERT_EQ(flush(H()), 0);
  EXPECT_EQ(ReadSamples(TodayPath()), held) << "the file stays as it was, in time order";
}

// A file of today's name that the listing refused is never written nor removed: the point's
// samples stay in memory, as for a file that cannot be written, and reach the next day's file.
// An empty file holds nothing and is taken as today's file.
TEST_F(CaptureTest, TodaysFileThatTheListingRefusedStaysUntouched) {
  const double now = static_cast<double>(time(nullptr));
  struct Case {
    const char *what;
    std::vector<sample> holds;
    size_t bytes;  // of holds written: all but a cut sample's
    bool refused;
  };
  const Case cases[] = {
      {"end before start (a first sample ahead of the clock)",
       {{now + 3600, 8068}, {now - 5, 1}},
       32,
       true},
      {"no valid last time", {{now - 5, 1}, {std::nan(""), 2}}, 32, true},
      {"less than one sample (a first write cut short)", {{now - 5, 1}}, 8, false},
      {"empty", {}, 0, false},
  };
  auto bytes = [](const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(TodayPath(), c.holds.data(), c.bytes, false);
    const std::string before = bytes(TodayPath());
    CaptureStderr();
    enum_history(H());
    start_new_file(H());
    AddN(10);
    const int32_t flushed = flush(H());
    const std::string err = GetCapturedStderr();
    if (!c.refused) {
      EXPECT_EQ(flushed, 0);
      EXPECT_EQ(FileSize(TodayPath()), 10 * 16);
    } else {
      EXPECT_EQ(flushed, -1);
      EXPECT_THAT(err, HasSubstr(TodayPath() + " was refused when the files were listed"));
      EXPECT_THAT(err, HasSubstr("can't write " + TodayPath() + ": refused"));
      EXPECT_EQ(bytes(TodayPath()), before);
      EXPECT_EQ(NewN(), 10) << "memory holds the samples";
      // The next day's file takes them; retention leaves the refused file on disk.
      ASSERT_EQ(start_new_file_at(H(), time(nullptr) + 2 * 86400), 0);
      EXPECT_EQ(NewN() + OldN(), 0);
      EXPECT_EQ(delete_old_files(H()->file_list, 1e18), 0);
      EXPECT_EQ(bytes(TodayPath()), before);
      for (const std::string &name : Names(H()->file_list))
        if (name != Today()) remove((PointDir() + "/" + name).c_str());
    }
    ASSERT_EQ(remove(TodayPath().c_str()), 0);
  }
}

// The local time zone of one test, put back afterwards.
class ZoneTest : public CaptureTest {
 protected:
  void SetUp() override {
    const char *tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
    CaptureTest::SetUp();
  }
  void TearDown() override {
    CaptureTest::TearDown();
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void Zone(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::string NameOn(const char *date) const { return std::string(kPoint) + "." + date + ".dat"; }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

// The historian starts the next day's files just after local midnight, in any time zone and
// across a change to or from daylight saving time, and never for a clock that went back.
TEST_F(ZoneTest, NewDayStartsItsFilesJustAfterLocalMidnight) {
  struct Case {
    const char *what;
    const char *tz;
    time_t midnight;  // the first second of the new local day
    const char *day_before;
    const char *new_day;
  };
  const Case cases[] = {
      {"UTC", "UTC0", 1710028800, "20240309", "20240310"},
      {"nine hours east", "JST-9", 1709996400, "20240309", "20240310"},
      {"the day daylight saving time begins", "EST5EDT,M3.2.0,M11.1.0", 1710046800, "20240309",
       "20240310"},
      {"the day after it began", "EST5EDT,M3.2.0,M11.1.0", 1710129600, "20240310", "20240311"},
      // Clocks go from 00:00 straight to 01:00: the new day begins at 01:00.
      {"daylight saving time begins at midnight", "BRT3BRST,M10.3.0/0,M2.3.0/0", 1540090800,
       "20181020", "20181021"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Zone(c.tz);
    file_list_clear(H()->file_list);
    set_.day = 0;
    EXPECT_EQ(start_new_day(&set_, c.midnight - 3600), 0) << "the first call notes the day";
    ASSERT_EQ(start_new_file_at(H(), c.midnight - 3600), 0);
    EXPECT_EQ(Names(H()->file_list), std::vector<std::string>{NameOn(c.day_before)});
    add(H(), sample{static_cast<double>(c.midnight - 2), 1});
    EXPECT_EQ(start_new_day(&set_, c.midnight - 1), 0) << "still the day before";
    testing::internal::CaptureStdout();
    EXPECT_EQ(start_new_day(&set_, c.midnight + 1), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Names(H()->file_list),
              (std::vector<std::string>{NameOn(c.day_before), NameOn(c.new_day)}));
    EXPECT_EQ(ReadSamples(PointDir() + "/" + NameOn(c.new_day)).size(), 1u)
        << "memory went into the new day's file";
    EXPECT_EQ(start_new_day(&set_, c.midnight + 2), 0) << "once a day";
    EXPECT_EQ(start_new_day(&set_, c.midnight - 10), 0) << "a clock that went back";
    EXPECT_EQ(Names(H()->file_list).size(), 2u);
    remove((PointDir() + "/" + NameOn(c.new_day)).c_str());
  }
}

TEST_F(ZoneTest, TickStartsTheDayOnlyWithRolloverOn) {
  Zone("UTC0");
  set_.day = 0;
  historian_tick(&set_, 1710028800 - 10);
  set_.settings.day_rollover = false;
  historian_tick(&set_, 1710028800 + 1);
  EXPECT_EQ(H()->file_list->first, nullptr) << "off: sites that start files themselves";
  set_.settings.day_rollover = true;
  testing::internal::CaptureStdout();
  historian_tick(&set_, 1710028800 + 2);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Names(H()->file_list), std::vector<std::string>{NameOn("20240310")});
}

}  // namespace
