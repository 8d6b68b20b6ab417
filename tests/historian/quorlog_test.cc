#include "historian/quorlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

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
  ASSERT_EQ(rmdir(PointDir().c_str()), 0);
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
