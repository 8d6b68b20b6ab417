#include "filestore/filedb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "filestore/store_test_util.h"
#include "util/me_util.h"

using store_test::Cat;
using store_test::FileSize;
using store_test::Filled;
using store_test::Names;
using store_test::Ramp;
using store_test::ReadSamples;
using store_test::Span;
using store_test::TempDir;
using store_test::Times;
using store_test::WriteBytes;
using store_test::WriteSamples;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

constexpr const char *kPoint = "Ferolt_14_0117";

std::vector<sample> Cat2(std::vector<sample> a, const std::vector<sample> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class FileDbTest : public testing::Test {
 protected:
  void SetUp() override { fl_ = file_list_create(dir_.path().c_str(), kPoint); }
  void TearDown() override { file_list_destroy(fl_); }

  std::string File(const std::string &date) const {
    return std::string(kPoint) + "." + date + ".dat";
  }
  // Writes a data file and lists it by hand, as enum_files or start_new_file would.
  file_entry *Listed(const std::string &name, const std::vector<sample> &s) {
    WriteSamples(dir_ / name, s);
    file_entry *e = file_list_append(fl_, name.c_str());
    e->beg_pt = s.front();
    e->end_pt = s.back();
    return e;
  }
  std::vector<sample> Query(double t0, double t1, int32_t *flag) {
    sample *r = nullptr;
    int32_t n = -1;
    *flag = query_files(fl_, t0, t1, &r, &n);
    std::vector<sample> out(r, r + n);
    if (n == 0) {
      EXPECT_EQ(r, nullptr);
    }
    ME_Free(r);
    return out;
  }

  // query_files_filled over [t0, t1], checked against query_files followed by the plain rule.
  void ExpectFilledReadAgrees(double t0, double t1, const char *what) {
    sample *r = nullptr;
    int32_t n = -1;
    int32_t flag = query_files_filled(fl_, t0, t1, 2.0, &r, &n);
    std::vector<sample> got(r, r + n);
    if (n == 0) {
      EXPECT_EQ(r, nullptr) << what;
    }
    ME_Free(r);
    int32_t plain_flag = -1;
    std::vector<sample> plain = Query(t0, t1, &plain_flag);
    EXPECT_EQ(flag, plain_flag) << what;
    EXPECT_EQ(got, Filled(plain, 2.0)) << what;
  }

  TempDir dir_;
  file_list *fl_ = nullptr;
};

TEST(FillHolds, HoldSamplesGoInFrontOfSamplesMoreThanTheThresholdLater) {
  const sample p{0.5, 7};
  struct Case {
    const char *what;
    std::vector<sample> in;
    const sample *prev;
    std::vector<sample> out;
  } cases[] = {
      {"empty", {}, &p, {}},
      {"a gap of exactly the threshold gets none", {{1, 1}, {3, 2}}, nullptr, {{1, 1}, {3, 2}}},
      {"a wider gap gets one",
       {{1, 1}, {3.5, 2}, {4, 3}},
       nullptr,
       {{1, 1}, {3.5, 1}, {3.5, 2}, {4, 3}}},
      {"no sample before: the first is copied", {{9, 1}}, nullptr, {{9, 1}}},
      {"the sample before counts for the first", {{9, 1}, {10, 2}}, &p, {{9, 7}, {9, 1}, {10, 2}}},
      {"the sample before within the threshold", {{2.5, 1}}, &p, {{2.5, 1}}},
      {"every pair a gap",
       {{1, 1}, {4, 2}, {7, 3}},
       nullptr,
       {{1, 1}, {4, 1}, {4, 2}, {7, 2}, {7, 3}}},
  };
  for (const Case &c : cases) {
    int32_t n = static_cast<int32_t>(c.in.size());
    std::vector<sample> out(2 * c.in.size() + 1, sample{-1, -1});
    int32_t written = fill_holds(c.in.data(), n, c.prev, 2.0, out.data());
    out.resize(written);
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(out, Filled(c.in, 2.0, c.prev)) << c.what;
    EXPECT_EQ(count_holds(c.in.data(), n, c.prev, 2.0), written - n) << c.what;
  }
}

TEST(NewFname, JustAfterLocalMidnightGivesTheNewLocalDay) {
  const char *old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "XYZ-10", 1);  // ten hours east of UTC
  tzset();
  // 2024-01-30 14:00:30 UTC is 00:00:30 on the 31st local time.
  char buf[64];
  ASSERT_NE(new_fname(buf, sizeof buf, "Ferolt_24_0303", "dat", 1706623230), nullptr);
  EXPECT_STREQ(buf, "Ferolt_24_0303.20240131.dat");
  // One minute earlier it is still the 30th.
  new_fname(buf, sizeof buf, "Ferolt_24_0303", "dat", 1706623230 - 60);
  EXPECT_STREQ(buf, "Ferolt_24_0303.20240130.dat");
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(NewFname, NameThatDoesNotFitIsRefused) {
  char buf[20];
  EXPECT_EQ(new_fname(buf, sizeof buf, "Ferolt_24_0303", "dat", 1706623230), nullptr);
}

TEST_F(FileDbTest, EmptyDirectoryGivesEmptyListAndNoMessage) {
  CaptureStderr();
  EXPECT_EQ(enum_files(fl_), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(fl_->first, nullptr);
  EXPECT_EQ(fl_->last, nullptr);
}

TEST_F(FileDbTest, MissingDirectoryIsReportedAndListKept) {
  file_list *missing = file_list_create((dir_ / "nowhere").c_str(), kPoint);
  file_list_append(missing, "kept");
  CaptureStderr();
  EXPECT_EQ(enum_files(missing), 0);
  EXPECT_EQ(GetCapturedStderr(), "can't open directory '" + (dir_ / "nowhere") + "'\n");
  EXPECT_EQ(Names(missing), std::vector<std::string>{"kept"});
  file_list_destroy(missing);
}

TEST_F(FileDbTest, InvalidFilesAreRejectedWithTheirMessageAndLeftOnDisk) {
  std::vector<sample> backwards = {{200, 1}, {100, 2}};
  std::vector<sample> nan_first = {{NAN, 1}, {100, 2}};
  WriteBytes(dir_ / File("20240101"), "12345678", 8, false);
  WriteSamples(dir_ / File("20240102"), backwards);
  WriteSamples(dir_ / File("20240103"), nan_first);
  ASSERT_EQ(symlink((dir_ / "gone").c_str(), (dir_ / File("20240104")).c_str()), 0);
  WriteSamples(dir_ / "other_point.20240101.dat", Ramp(1, 3));  // not this point's: silent

  CaptureStderr();
  enum_files(fl_);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err, "wrong file size --> " + File("20240101") + "\n" + "end_pt.t < beg_pt.t --> " +
                     File("20240102") + "\n" + "end_pt.t < beg_pt.t --> " + File("20240103") +
                     "\n" + "can't open file --> " + File("20240104") + "\n");
  EXPECT_EQ(fl_->first, nullptr);
  EXPECT_EQ(FileSize(dir_ / File("20240101")), 8);
  EXPECT_EQ(ReadSamples(dir_ / File("20240102")).size(), 2u);
}

TEST_F(FileDbTest, OneSampleFileAndPrefixedCopyAreListed) {
  WriteSamples(dir_ / File("20240101"), {{50, 5}});
  WriteSamples(dir_ / (File("20240102") + ".bak"), Ramp(60, 3));
  enum_files(fl_);
  ASSERT_EQ(Names(fl_), (std::vector<std::string>{File("20240101"), File("20240102") + ".bak"}));
  EXPECT_EQ(fl_->first->beg_pt, (sample{50, 5}));
  EXPECT_EQ(fl_->first->end_pt, (sample{50, 5}));
  EXPECT_EQ(fl_->last->end_pt.t, 62);
}

TEST_F(FileDbTest, FilesGoingBackInTimeAreSortedByFirstSample) {
  WriteSamples(dir_ / File("20240101"), Ramp(300, 2));
  WriteSamples(dir_ / File("20240102"), Ramp(100, 2));
  WriteSamples(dir_ / File("20240103"), Ramp(200, 2));
  WriteSamples(dir_ / File("20240104"), Ramp(100, 3));  // same start: after the earlier name
  WriteSamples(dir_ / File("20240105"), Ramp(50, 2));   // earliest of all: becomes first
  enum_files(fl_);
  std::vector<std::string> expected = {File("20240105"), File("20240102"), File("20240104"),
                                       File("20240103"), File("20240101")};
  ASSERT_EQ(Names(fl_), expected);
  // The backward links mirror the forward ones.
  std::vector<std::string> back;
  for (file_entry *e = fl_->last; e != nullptr; e = e->older)
    back.insert(back.begin(), e->filename);
  EXPECT_EQ(back, expected);
  EXPECT_EQ(fl_->first->older, nullptr);
  EXPECT_EQ(fl_->last->newer, nullptr);
}

TEST_F(FileDbTest, EqualStartsKeepByteOrderOfNames) {
  // 'B' (0x42) sorts before 'a' (0x61) by bytes; a collating locale would put "a" first.
  WriteSamples(dir_ / (std::string(kPoint) + ".a.dat"), Ramp(100, 2));
  WriteSamples(dir_ / (std::string(kPoint) + ".B.dat"), Ramp(100, 2));
  enum_files(fl_);
  EXPECT_EQ(Names(fl_), (std::vector<std::string>{std::string(kPoint) + ".B.dat",
                                                  std::string(kPoint) + ".a.dat"}));
}

TEST_F(FileDbTest, TornTailGivesLastWholeSampleAsEnd) {
  WriteSamples(dir_ / File("20240101"), Ramp(10, 2));
  WriteBytes(dir_ / File("20240101"), "torn-tail", 9, true);
  enum_files(fl_);
  ASSERT_NE(fl_->first, nullptr);
  EXPECT_EQ(fl_->first->end_pt, (sample{11, 1001}));
}

// Two files: t 10..19 and 30..39, plus entries that must never be opened.
class QueryFilesTest : public FileDbTest {
 protected:
  void SetUp() override {
    FileDbTest::SetUp();
    Listed(File("20240101"), Ramp(10, 10));
    Listed(File("20240102"), Ramp(30, 10));
    file_list_append(fl_, "started_not_written.dat");  // zero times, no file on disk
  }
};

TEST_F(QueryFilesTest, DocumentedRanges) {
  struct Case {
    double t0, t1;
    std::vector<double> times;
    int32_t flag;
  } cases[] = {
      {1, 5, {10}, 1},                                // before the first sample
      {50, 60, {39}, 0},                              // after the last sample
      {30, 39, Cat({19}, Span(30, 39)), 0},           // t0, t1 on sample times
      {5, 35.5, Cat(Span(10, 19), Span(30, 36)), 1},  // ends inside the second file
      {12, 15, Cat(Span(11, 19), {30}), 1},           // start block taken to its end
      {0, 100, Cat(Span(10, 19), Span(30, 39)), 0},   // everything
      {20, 25, {19, 30}, 1},                          // between the files
  };
  for (const Case &c : cases) {
    int32_t flag = -1;
    CaptureStderr();
    std::vector<sample> got = Query(c.t0, c.t1, &flag);
    EXPECT_EQ(GetCapturedStderr(), "") << "zero-time entry was opened";
    EXPECT_EQ(Times(got), c.times) << c.t0 << ".." << c.t1;
    EXPECT_EQ(flag, c.flag) << c.t0 << ".." << c.t1;
  }
}

TEST_F(QueryFilesTest, BlocksBeforeTheStartLeaveTheirLastSampleInFront) {
  file_list_clear(fl_);
  Listed(File("20240101"), Ramp(1, 2500));  // three blocks: 1..1000, 1001..2000, 2001..2500
  int32_t flag = -1;
  std::vector<sample> got = Query(1500.5, 2100.5, &flag);
  EXPECT_EQ(Times(got), Cat({1000}, Span(1500, 2101)));
  EXPECT_EQ(flag, 1);
}

TEST_F(QueryFilesTest, ListedFileMissingOnDiskContributesNothing) {
  unlink((dir_ / File("20240102")).c_str());
  int32_t flag = -1;
  CaptureStderr();
  std::vector<sample> got = Query(0, 100, &flag);
  EXPECT_EQ(GetCapturedStderr(), "Error reading file : No such file or directory\n");
  EXPECT_EQ(Times(got), Span(10, 19));
  EXPECT_EQ(flag, 0);
}

TEST_F(QueryFilesTest, ReadsWithoutAWholeSampleEndTheFile) {
  file_list_clear(fl_);
  // A file cut to 9 bytes (its entry from before the damage), and a torn tail after 3 samples.
  WriteBytes(dir_ / "cut.dat", "123456789", 9, false);
  file_entry *e = file_list_append(fl_, "cut.dat");
  e->beg_pt = e->end_pt = {5, 5};
  Listed(File("20240101"), Ramp(10, 3));
  WriteBytes(dir_ / File("20240101"), "torn-tail", 9, true);
  int32_t flag = -1;
  EXPECT_EQ(Times(Query(0, 100, &flag)), Span(10, 12));
  EXPECT_EQ(flag, 0);
  file_list_clear(fl_);
  file_list_append(fl_, "cut.dat")->beg_pt = {5, 5};
  fl_->first->end_pt = {5, 5};
  EXPECT_TRUE(Query(0, 100, &flag).empty());
}

TEST_F(QueryFilesTest, ResultIsCappedAtTheLimit) {
  file_list_clear(fl_);
  Listed(File("20240101"), Ramp(1, kQueryFilesLimit + 500));
  int32_t flag = -1;
  std::vector<sample> got = Query(0, 1e12, &flag);
  EXPECT_EQ(got.size(), static_cast<size_t>(kQueryFilesLimit));
  EXPECT_EQ(got.back().t, kQueryFilesLimit);
  EXPECT_EQ(flag, 0);
}

TEST_F(FileDbTest, DeleteWithCutoffZeroDeletesNothing) {
  Listed(File("20240101"), Ramp(10, 3));
  EXPECT_EQ(delete_old_files(fl_, 0), 0);
  EXPECT_EQ(Names(fl_).size(), 1u);
  EXPECT_EQ(FileSize(dir_ / File("20240101")), 48);
}

TEST_F(FileDbTest, DeleteAfterEverySampleKeepsOnlyTheCurrentFile) {
  Listed(File("20240101"), Ramp(10, 3));
  Listed(File("20240102"), Ramp(20, 3));
  Listed(File("20240103"), Ramp(30, 3));  // the current file: the point appends to it
  EXPECT_EQ(delete_old_files(fl_, 1000), 0);
  EXPECT_EQ(Names(fl_), std::vector<std::string>{File("20240103")});
  EXPECT_EQ(fl_->first, fl_->last);
  for (const char *d : {"20240101", "20240102"}) EXPECT_EQ(FileSize(dir_ / File(d)), -1);
  EXPECT_EQ(FileSize(dir_ / File("20240103")), 48);
}

// Retention goes by what the files hold, not by what a stale or second entry says: a file with
// a sample at or after the cut-off stays, and so does the current file under any entry.
TEST_F(FileDbTest, DeleteNeverRemovesAFileWithSamplesFromTheCutoffOn) {
  struct Case {
    const char *what;
    std::vector<sample> on_disk;  // of the older file, listed as ending at 12
    bool kept;
  };
  const Case cases[] = {
      {"every sample before the cut-off", Ramp(10, 3), false},
      {"appended to after its entry was made", Cat2(Ramp(10, 3), Ramp(40, 3)), true},
      {"a clock that went back: the last sample is old, one before it is not",
       Cat2(Ramp(50, 3), Ramp(10, 3)), true},
      {"a sample exactly at the cut-off", Cat2(Ramp(10, 3), Ramp(30, 1)), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    file_list_clear(fl_);
    file_entry *old = Listed(File("20240101"), c.on_disk);
    old->beg_pt = {10, 0};
    old->end_pt = {12, 0};
    Listed(File("20240102"), Ramp(100, 3));
    CaptureStderr();
    EXPECT_EQ(delete_old_files(fl_, 30), 0);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(FileSize(dir_ / File("20240101")) > 0, c.kept);
    EXPECT_EQ(Names(fl_).size(), c.kept ? 2u : 1u);
    EXPECT_EQ(err.empty(), !c.kept) << err;
  }
  // A second entry under the current file's name, however old it says it is, removes nothing.
  file_list_clear(fl_);
  Listed(File("20240102"), Ramp(100, 3));
  file_entry *stale = file_list_append(fl_, File("20240102").c_str());
  stale->beg_pt = {1, 0};
  stale->end_pt = {2, 0};
  file_list_move_last(fl_, fl_->first);  // the first entry is the current one again
  EXPECT_EQ(delete_old_files(fl_, 1000), 0);
  EXPECT_EQ(FileSize(dir_ / File("20240102")), 48);
}

TEST_F(FileDbTest, DeleteKeepsFilesEndingAtOrAfterTheCutoff) {
  Listed(File("20240101"), Ramp(10, 3));  // ends at 12
  Listed(File("20240102"), Ramp(20, 3));  // ends at 22
  EXPECT_EQ(delete_old_files(fl_, 22), 0);
  EXPECT_EQ(Names(fl_), std::vector<std::string>{File("20240102")});
  EXPECT_EQ(fl_->first->older, nullptr);
}

TEST_F(FileDbTest, DeleteOfAStartedButUnwrittenEntryDropsIt) {
  Listed(File("20240101"), Ramp(10, 3));
  file_list_append(fl_, File("20240102").c_str());  // no file on disk yet
  Listed(File("20240103"), Ramp(30, 3));
  EXPECT_EQ(delete_old_files(fl_, 5), 0);
  EXPECT_EQ(Names(fl_), (std::vector<std::string>{File("20240101"), File("20240103")}));
  // Unwritten and current: it stays, the point's next samples go there.
  file_list_append(fl_, File("20240104").c_str());
  EXPECT_EQ(delete_old_files(fl_, 5), 0);
  EXPECT_EQ(Names(fl_).back(), File("20240104"));
}

TEST_F(FileDbTest, FailedRemoveKeepsTheEntryListed) {
  // A non-empty directory under a data file's name cannot be removed.
  file_entry *stuck = file_list_append(fl_, File("20240101").c_str());
  stuck->beg_pt = {10, 1};
  stuck->end_pt = {12, 1};
  ASSERT_EQ(mkdir((dir_ / File("20240101")).c_str(), 0755), 0);
  WriteBytes(dir_ / File("20240101") + "/x", "x", 1, false);
  Listed(File("20240102"), Ramp(20, 3));
  CaptureStdout();
  EXPECT_EQ(delete_old_files(fl_, 1000), -1);
  EXPECT_EQ(GetCapturedStdout(), "Error removing " + (dir_ / File("20240101")) + "\n");
  // Still listed, and the walk stopped before the next file.
  EXPECT_EQ(Names(fl_), (std::vector<std::string>{File("20240101"), File("20240102")}));
  EXPECT_EQ(FileSize(dir_ / File("20240102")), 48);
}

TEST_F(FileDbTest, AppendCreatesTheFileAndOverwritesATornTail) {
  file_entry *e = file_list_append(fl_, File("20240101").c_str());
  std::vector<sample> a = Ramp(10, 2), b = Ramp(20, 3);
  const sample *parts[] = {a.data(), b.data()};
  int32_t counts[] = {2, 3};
  EXPECT_EQ(file_append(fl_, e, parts, counts, 2), 5);
  EXPECT_EQ(FileSize(dir_ / File("20240101")), 80);
  struct stat st;
  ASSERT_EQ(stat((dir_ / File("20240101")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~store_test::Umask());

  WriteBytes(dir_ / File("20240101"), "torn-tail", 9, true);
  EXPECT_EQ(file_append(fl_, e, parts, counts, 1), 2);
  std::vector<sample> back = ReadSamples(dir_ / File("20240101"));
  EXPECT_EQ(FileSize(dir_ / File("20240101")), 7 * 16);
  EXPECT_EQ(Times(back), (std::vector<double>{10, 11, 20, 21, 22, 10, 11}));
}

TEST_F(FileDbTest, AppendFailureIsReportedWithPathAndReason) {
  file_entry *e = file_list_append(fl_, File("20240101").c_str());
  std::vector<sample> a = Ramp(10, 2);
  const sample *parts[] = {a.data()};
  int32_t counts[] = {2};
  // A file at the file size limit: a disk that takes nothing more.
  WriteBytes(dir_ / File("20240101"), std::string(4096, '\0').data(), 4096, false);
  store_test::SizeLimit limit(4096);
  CaptureStderr();
  EXPECT_EQ(file_append(fl_, e, parts, counts, 1), 0);
  EXPECT_EQ(GetCapturedStderr(), "can't write " + (dir_ / File("20240101")) + ": File too large\n");
}

// Only a regular file directly in the point's directory is written: a symbolic link (to a file
// outside the tree), a FIFO or a directory under the data file's name, or a name that leads out
// of the directory, is refused with a message and nothing outside changes.
TEST_F(FileDbTest, AppendWritesOnlyARegularFileOfThePointsDirectory) {
  TempDir outside;
  const std::string target = outside / "elsewhere.dat";
  WriteSamples(target, Ramp(1, 2));
  struct Case {
    const char *what;
    std::string name;
    void (*make)(const std::string &path, const std::string &target);
    const char *reason;
  };
  const Case cases[] = {
      {"a symbolic link", File("20240101"),
       [](const std::string &p, const std::string &t) {
         ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0);
       },
       "a symbolic link, not written through"},
      {"a FIFO", File("20240102"),
       [](const std::string &p, const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       "No such device or address"},  // opened without blocking: no reader
      {"a directory", File("20240103"),
       [](const std::string &p, const std::string &) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
       "Is a directory"},
      {"a name that leads out", "../" + std::string(kPoint) + ".20240104.dat",
       [](const std::string &, const std::string &) {}, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.make(dir_ / c.name, target);
    file_entry *e = file_list_append(fl_, c.name.c_str());
    std::vector<sample> a = Ramp(10, 2);
    const sample *parts[] = {a.data()};
    int32_t counts[] = {2};
    CaptureStderr();
    EXPECT_EQ(file_append(fl_, e, parts, counts, 1), 0);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("can't open " + (dir_ / c.name) + ": ", 0), 0u) << err;
    if (c.reason != nullptr) {
      EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
  }
  EXPECT_EQ(ReadSamples(target), Ramp(1, 2)) << "the file outside is untouched";
}

// A FIFO, a directory or another special file under a data file's name is skipped with a
// message, without blocking; a symbolic link to a regular file is read through.
TEST_F(FileDbTest, EnumAndRangeReadTakeOnlyRegularFiles) {
  TempDir archive;
  WriteSamples(archive / "old.dat", Ramp(1, 3));
  ASSERT_EQ(symlink((archive / "old.dat").c_str(), (dir_ / File("20240101")).c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ / File("20240102")).c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir_ / File("20240103")).c_str(), 0755), 0);
  WriteSamples(dir_ / File("20240104"), Ramp(10, 3));
  CaptureStderr();
  EXPECT_EQ(enum_files(fl_), 0);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(Names(fl_), (std::vector<std::string>{File("20240101"), File("20240104")}));
  EXPECT_NE(err.find("not a regular file, skipped --> " + File("20240102")), std::string::npos)
      << err;
  EXPECT_NE(err.find("not a regular file, skipped --> " + File("20240103")), std::string::npos)
      << err;
  // A listed file that became a FIFO since: the read skips it and goes on.
  ASSERT_EQ(remove((dir_ / File("20240104")).c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ / File("20240104")).c_str(), 0644), 0);
  int32_t flag = -1;
  CaptureStderr();
  EXPECT_EQ(Times(Query(0, 100, &flag)), (std::vector<double>{1, 2, 3}));
  EXPECT_NE(GetCapturedStderr().find("not a regular file, skipped"), std::string::npos);
}

TEST_F(FileDbTest, FilledRangeReadEqualsRangeReadThenHolds) {
  // Two files of 2,500 samples (blocks of 1,000): runs without gaps, runs with a gap after
  // every sample, gaps of exactly 2.0, gaps at block and file boundaries.
  std::vector<sample> all;
  double t = 100;
  for (int i = 0; i < 5000; i++) {
    all.push_back({t, double(i)});
    bool dense = (i >= 1200 && i < 2300) || (i >= 3990 && i < 4010);
    double step = 1.0;
    if (dense || i == 999 || i == 2499 || i == 2999) step = 2.5;
    if (i % 7 == 0 && !dense) step = 2.0;
    t += step;
  }
  Listed(File("20240101"), std::vector<sample>(all.begin(), all.begin() + 2500));
  Listed(File("20240102"), std::vector<sample>(all.begin() + 2500, all.end()));
  auto at = [&](int i) { return all[i].t; };
  struct Case {
    const char *what;
    double t0, t1;
  } cases[] = {
      {"everything", 0, 1e9},
      {"from inside the first block", at(500), 1e9},
      {"from a sample's time inside the dense run", at(1500), at(4500)},
      {"ends inside the dense run: past the end", at(10), at(1700) + 0.5},
      {"ends at a block boundary", at(0), at(999)},
      {"the second file alone: the first replaced by its last sample", at(2600), 1e9},
      {"one block, start and end inside it", at(3995), at(4005)},
      {"ends before the first sample", 0, 50},
      {"starts after the last sample", 1e9, 2e9},
  };
  for (const Case &c : cases) ExpectFilledReadAgrees(c.t0, c.t1, c.what);
}

// Range reads over entries whose block index is built, against a fresh sequential read of the
// same files (a second list with the same entries, no index).
class BlockIndexTest : public FileDbTest {
 protected:
  struct Read {
    std::vector<sample> plain, filled;
    int32_t flag, filled_flag;
    std::string messages;
  };
  static Read ReadBoth(file_list *fl, double t0, double t1) {
    Read out;
    sample *r = nullptr;
    int32_t n = 0;
    CaptureStderr();
    out.flag = query_files(fl, t0, t1, &r, &n);
    out.plain.assign(r, r + n);
    ME_Free(r);
    out.filled_flag = query_files_filled(fl, t0, t1, 2.0, &r, &n);
    out.filled.assign(r, r + n);
    ME_Free(r);
    out.messages = GetCapturedStderr();
    return out;
  }
  void ExpectSameAsFresh(double t0, double t1, const std::string &what) {
    file_list *fresh = file_list_create(fl_->dir, fl_->point);
    for (const file_entry *e = fl_->first; e != nullptr; e = e->newer) {
      file_entry *c = file_list_append(fresh, e->filename);
      c->beg_pt = e->beg_pt;
      c->end_pt = e->end_pt;
    }
    Read want = ReadBoth(fresh, t0, t1);
    file_list_destroy(fresh);
    Read got = ReadBoth(fl_, t0, t1);
    EXPECT_EQ(got.plain, want.plain) << what;
    EXPECT_EQ(got.flag, want.flag) << what;
    EXPECT_EQ(got.filled, want.filled) << what;
    EXPECT_EQ(got.filled_flag, want.filled_flag) << what;
    EXPECT_EQ(got.messages, want.messages) << what;
  }
};

TEST_F(BlockIndexTest, IndexedReadsEqualFreshReads) {
  // A: 100..3599, three whole blocks and half a one. B goes back in time: its first block ends
  // earlier than it starts, its second block lies before the first one's start.
  file_entry *a = Listed(File("20240101"), Ramp(100, 3500));
  std::vector<sample> b;
  for (int i = 0; i < 2600; i++) {
    double t = i < 990    ? 5000 + i
               : i < 1000 ? 4000 + i
               : i < 2000 ? 4500 + (i - 1000) * 0.5
                          : 5000 + i;
    b.push_back({t, double(i)});
  }
  file_entry *bb = Listed(File("20240102"), b);
  // C: a sample without a time in its first block, which therefore stays unindexed.
  std::vector<sample> c = Ramp(8000, 2500);
  c[500].t = NAN;
  file_entry *cc = Listed(File("20240103"), c);
  struct Case {
    const char *what;
    double t0, t1;
  } cases[] = {
      {"before the first sample", 0, 50},
      {"inside one block", 1200.5, 1300.5},
      {"across blocks", 1500, 2500},
      {"t0 on a block's last sample", 1099, 1500},
      {"t0 on a block's first sample", 2100, 2200},
      {"t1 on a block's last sample", 1500, 2099},
      {"t0 just after a block's last sample", 2099.5, 2100.5},
      {"in the part block at the end", 3200, 3300},
      {"t0 == t1 == a sample time", 2500, 2500},
      {"t0 == t1 == a block's last sample", 3099, 3099},
      {"between the files", 3700, 4500},
      {"into the file that goes back in time", 3000, 4992},
      {"where the times went back inside a block", 4995, 5000},
      {"a block that ends before the block before it", 4700, 4800},
      {"the last block of the second file", 7100, 7200},
      {"past a block with a sample without a time", 9200, 9300},
      {"after the last sample", 11000, 11999},
      {"everything", 0, 1e9},
  };
  // First with the index growing as the reads go, then with every whole block indexed.
  for (int pass = 0; pass < 2; pass++)
    for (const Case &c : cases)
      ExpectSameAsFresh(c.t0, c.t1, std::string(c.what) + " " + std::to_string(pass));
  EXPECT_EQ(file_entry_blocks(a), 3);
  EXPECT_EQ(file_entry_blocks(bb), 2);
  EXPECT_EQ(file_entry_blocks(cc), 0);
}

// query_files's rule written plainly over whole files read into memory: blocks of 1,000
// samples at the file's start, samples without a time left out of each block.
struct RuleResult {
  std::vector<sample> s;
  int32_t flag = 0;
};
RuleResult RuleRead(const file_list *fl, double t0, double t1) {
  RuleResult r;
  for (const file_entry *e = fl->first; e != nullptr && r.flag == 0; e = e->newer) {
    if (!(e->beg_pt.t > 0 && e->end_pt.t > 0)) continue;
    if (e->end_pt.t < t0) {
      r.s = {e->end_pt};
      continue;
    }
    std::vector<sample> all = ReadSamples(std::string(fl->dir) + "/" + e->filename);
    for (size_t at = 0; at < all.size() && r.flag == 0; at += 1000) {
      std::vector<sample> b;
      for (size_t i = at; i < std::min(at + 1000, all.size()); i++)
        if (!std::isnan(all[i].t)) b.push_back(all[i]);
      if (b.empty()) continue;
      size_t i = 0;
      if (t0 > b.back().t) {
        r.s = {b.back()};
      } else if (b.front().t < t0) {
        for (i = 1; i < b.size() && !(b[i].t >= t0); i++) {
        }
        r.s.insert(r.s.end(), b.begin() + i - 1, b.end());
      } else if (b.back().t <= t1) {
        r.s.insert(r.s.end(), b.begin(), b.end());
      } else {
        while (!(b[i].t > t1)) i++;
        r.s.insert(r.s.end(), b.begin(), b.begin() + i + 1);
        r.flag = 1;
      }
    }
  }
  return r;
}

TEST_F(BlockIndexTest, ReadsThatStartInsideBlocksFollowTheRule) {
  // Times of 4,300 samples in one file, in shapes that put the guesses of where a range starts
  // and ends inside a block right, far off, or out of use.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) / double(1 << 24);
  };
  auto shape = [&](auto step) {
    std::vector<sample> s;
    double t = 100;
    for (int i = 0; i < 4300; i++) {
      s.push_back({t, 0.25 * i});
      t += step(i);
    }
    return s;
  };
  struct Shape {
    const char *what;
    std::vector<sample> s;
  } shapes[] = {
      {"even steps", shape([](int) { return 1.0; })},
      {"uneven steps", shape([&](int) { return 0.05 + 1.9 * next(); })},
      {"dense, then sparse inside each block",
       shape([](int i) { return i % 1000 < 700 ? 0.01 : 1.9; })},
      {"gaps inside blocks and at their ends",
       shape([](int i) { return i % 137 == 0 || i % 1000 >= 998 ? 30.0 : 1.0; })},
      {"runs of equal times", shape([](int i) { return i % 5 < 3 ? 0.0 : 1.0; })},
      {"a block that goes back in time", shape([](int i) {
         return i == 1999 ? -1500.0 : i == 2999 ? 1600.0 : 1.0;
       })},
  };
  for (Shape &sh : shapes) {
    file_list_clear(fl_);
    Listed(File("20240101"), sh.s);
    auto t = [&](int i) { return sh.s[std::clamp(i, 0, 4299)].t; };
    std::vector<std::pair<double, double>> ranges;
    for (int k = 1; k <= 4; k++) {
      const int b = 1000 * k;
      for (double t0 : {t(b - 1), t(b), t(b) - 1e-3, t(b - 500)})
        for (double t1 : {t0, t(b - 1), t(b), t(b + 5), t(b + 999), t(b + 1000) - 1e-3})
          if (t1 >= t0) ranges.push_back({t0, t1});
    }
    for (int k = 0; k < 40; k++) {
      int from = static_cast<int>(next() * 4300), len = static_cast<int>(next() * 2500);
      ranges.push_back({t(from), t(from + len) + (k % 2 ? 0.0 : 0.005)});
    }
    ranges.push_back({0, 50});
    ranges.push_back({t(4299) + 1, t(4299) + 10});
    // The first pass builds the index as it reads; the second reads with all of it.
    for (int pass = 0; pass < 2; pass++)
      for (auto [t0, t1] : ranges) {
        const std::string what = std::string(sh.what) + ", pass " + std::to_string(pass) + ", [" +
                                 std::to_string(t0) + ", " + std::to_string(t1) + "]";
        RuleResult want = RuleRead(fl_, t0, t1);
        Read got = ReadBoth(fl_, t0, t1);
        ASSERT_EQ(got.plain, want.s) << what;
        ASSERT_EQ(got.flag, want.flag) << what;
        ASSERT_EQ(got.filled, Filled(want.s, 2.0)) << what;
        ASSERT_EQ(got.filled_flag, want.flag) << what;
      }
    EXPECT_EQ(file_entry_blocks(fl_->first), 4) << sh.what;
  }
}

TEST_F(BlockIndexTest, FileRewrittenInPlaceUnderItsIndex) {
  // The same file, the same size, other samples: the index no longer describes it.
  file_entry *e = Listed(File("20240101"), Ramp(100, 3500));
  ExpectSameAsFresh(0, 1e9, "everything");
  ASSERT_EQ(file_entry_blocks(e), 3);
  std::vector<sample> other = Ramp(100, 3500, 0.5);
  int fd = open((dir_ / File("20240101")).c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, other.data(), other.size() * sizeof(sample), 0), 56000);
  close(fd);
  e->end_pt = other.back();
  for (auto [t0, t1] : {std::pair{1000.25, 1100.5}, {600.0, 1599.5}, {1599.0, 1700.0}}) {
    RuleResult want = RuleRead(fl_, t0, t1);
    Read got = ReadBoth(fl_, t0, t1);
    EXPECT_EQ(got.plain, want.s) << t0;
    EXPECT_EQ(got.flag, want.flag) << t0;
    EXPECT_EQ(got.filled, Filled(want.s, 2.0)) << t0;
  }
}

// An indexed file replaced by a FIFO or a directory: the read that would have gone straight to
// its blocks takes nothing from it, says so, and goes on with the next file.
TEST_F(BlockIndexTest, IndexedFileReplacedByASpecialFileIsSkipped) {
  struct Case {
    const char *what;
    int (*make)(const char *);
  } const cases[] = {
      {"FIFO", [](const char *path) { return mkfifo(path, 0644); }},
      {"directory", [](const char *path) { return mkdir(path, 0755); }},
  };
  for (const Case &c : cases) {
    file_list_clear(fl_);
    const std::string path = dir_ / File("20240101");
    remove(path.c_str());
    file_entry *e = Listed(File("20240101"), Ramp(100, 3000));
    Listed(File("20240102"), Ramp(5000, 10));
    ExpectSameAsFresh(0, 1e9, "everything");
    ASSERT_EQ(file_entry_blocks(e), 3) << c.what;
    ASSERT_EQ(remove(path.c_str()), 0);
    ASSERT_EQ(c.make(path.c_str()), 0) << c.what;
    Read got = ReadBoth(fl_, 1500.5, 6000);
    EXPECT_EQ(Times(got.plain), Span(5000, 5009)) << c.what;
    EXPECT_NE(got.messages.find("not a regular file, skipped --> " + path), std::string::npos)
        << c.what << ": " << got.messages;
    EXPECT_EQ(file_entry_blocks(e), 0) << c.what << ": the index went with the file";
  }
}

TEST_F(BlockIndexTest, IndexedBlocksAreNotReadAgain) {
  file_entry *e = Listed(File("20240101"), Ramp(100, 3000));
  ExpectSameAsFresh(0, 1e9, "everything");
  ASSERT_EQ(file_entry_blocks(e), 3);
  // The first block rewritten in place with samples without a time: a read that passes over it
  // does not see them.
  std::vector<sample> untimed(1000, sample{NAN, 1});
  int fd = open((dir_ / File("20240101")).c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, untimed.data(), 16000, 0), 16000);
  close(fd);
  Read got = ReadBoth(fl_, 2500, 2600);
  EXPECT_EQ(got.messages, "");
  EXPECT_EQ(Times(got.plain), Cat({2099}, Span(2499, 3099)));
}

TEST_F(BlockIndexTest, TornTailAppendedAfterIndexing) {
  file_entry *e = Listed(File("20240101"), Ramp(100, 2500));
  WriteBytes(dir_ / File("20240101"), "torn-tail", 9, true);
  ExpectSameAsFresh(0, 1e9, "everything");
  ASSERT_EQ(file_entry_blocks(e), 2);
  // The append overwrites the torn tail; its samples go back in time.
  std::vector<sample> more = Ramp(1000.25, 700);
  const sample *parts[] = {more.data()};
  int32_t counts[] = {700};
  ASSERT_EQ(file_append(fl_, e, parts, counts, 1), 700);
  e->end_pt = more.back();
  for (double t0 : {900.0, 1000.25, 1500.0, 2599.0, 2600.0})
    ExpectSameAsFresh(t0, t0 + 150, "from " + std::to_string(t0));
  ExpectSameAsFresh(0, 1e9, "everything");
  EXPECT_EQ(file_entry_blocks(e), 3);
}

TEST_F(BlockIndexTest, CapHoldsWithTheIndex) {
  file_entry *e = Listed(File("20240101"), Ramp(1, kQueryFilesLimit + 2500));
  int32_t flag = -1;
  EXPECT_EQ(Query(0, 1e12, &flag).size(), static_cast<size_t>(kQueryFilesLimit));
  ASSERT_EQ(file_entry_blocks(e), kQueryFilesLimit / 1000);
  ExpectSameAsFresh(3000.5, 1e12, "capped, from the fourth block");
  ExpectSameAsFresh(kQueryFilesLimit + 2000.5, 1e12, "past the indexed blocks");
}

TEST_F(BlockIndexTest, IndexGoesWithTheEntryOrTheFile) {
  file_entry *e = Listed(File("20240101"), Ramp(100, 3000));
  ExpectSameAsFresh(0, 1e9, "everything");
  ASSERT_EQ(file_entry_blocks(e), 3);

  // Replaced by another file under the same name: the index is not used.
  WriteSamples(dir_ / "new", Ramp(100, 3000, 2.0));
  ASSERT_EQ(rename((dir_ / "new").c_str(), (dir_ / File("20240101")).c_str()), 0);
  e->end_pt = {100 + 2 * 2999, 0};
  ExpectSameAsFresh(1500, 1600, "replaced file");

  // Rebuilt from disk: new entries.
  file_list_clear(fl_);
  enum_files(fl_);
  ASSERT_NE(fl_->first, nullptr);
  EXPECT_EQ(file_entry_blocks(fl_->first), 0);

  // A removed file takes the index of its entry with it.
  file_list_clear(fl_);
  Listed(File("20240101"), Ramp(100, 3000));
  Listed(File("20240102"), Ramp(5000, 10));
  ExpectSameAsFresh(0, 1e9, "everything");
  ASSERT_EQ(file_entry_blocks(fl_->first), 3);
  EXPECT_EQ(delete_old_files(fl_, 4000), 0);
  EXPECT_EQ(Names(fl_), std::vector<std::string>{File("20240102")});
  EXPECT_EQ(file_entry_blocks(fl_->first), 0);
}

}  // namespace
