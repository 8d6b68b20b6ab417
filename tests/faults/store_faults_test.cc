// Faults of the disk under the historian's store, seen through its request handling: data files
// damaged on disk, and a file system that refuses writes until room returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "filestore/store_test_util.h"
#include "historian/memdb.h"
#include "historian/query.h"
#include "historian/request.h"
#include "util/me_util.h"

using store_test::FileSize;
using store_test::Ramp;
using store_test::ReadSamples;
using store_test::SizeLimit;
using store_test::TempDir;
using store_test::WriteBytes;
using store_test::WriteSamples;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

constexpr const char *kA = "Ferolt_14_0117";
constexpr const char *kB = "Ferolt_14_0502";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string FileBytes(const std::string &path) {
  std::string out;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  return out;
}

class StoreFaults : public testing::Test {
 protected:
  void TearDown() override { history_set_release(&set_); }

  // The set over the histories directory as start-up builds it: histories, file lists, today's
  // file. Messages of the file store are returned.
  std::string Start(std::initializer_list<const char *> points) {
    history_set_init(&set_, dir_.path().c_str(), 200);
    for (const char *p : points) add_history(&set_, p);
    CaptureStderr();
    for (int32_t i = 0; i < set_.hist_count; i++) {
      enum_history(&set_.hist_list[i]);
      start_new_file(&set_.hist_list[i]);
    }
    return GetCapturedStderr();
  }
  std::string Path(const char *point, const std::string &file) { return dir_ / point + "/" + file; }
  std::string Ask(const std::string &text) {
    CaptureStdout();
    request_reply r = process_request(&set_, text.c_str(), static_cast<int32_t>(text.size()) + 1);
    GetCapturedStdout();
    return std::string(r.data, static_cast<size_t>(r.length));
  }
  // Every sample of the point over [t0, t1] through interpolate and paged reads, then destroy.
  std::vector<sample> Fetch(const char *point, double t0, double t1) {
    // Text replies end with their terminator; c_str() takes the text alone.
    std::string id =
        Ask("interpolate " + std::to_string(t0) + " " + std::to_string(t1) + " " + point).c_str();
    std::string len = Ask("buffer_id_lenght " + id).c_str();
    std::vector<sample> out;
    for (int first = 0, n = atoi(len.c_str()); first < n; first += 125) {
      int count = std::min(125, n - first);
      std::string page =
          Ask("buffer_id_read " + id + " " + std::to_string(first) + " " + std::to_string(count));
      EXPECT_EQ(page.size(), count * sizeof(sample)) << page;
      size_t at = out.size();
      out.resize(at + page.size() / sizeof(sample));
      memcpy(out.data() + at, page.data(), page.size());
    }
    EXPECT_EQ(Ask("buffer_id_destroy " + id), std::string("EOK", 4));
    return out;
  }
  void Report(history *h, const std::vector<sample> &s) {
    for (const sample &x : s) add(h, x);
  }

  TempDir dir_;
  history_set set_{};
};

std::vector<double> Times(const std::vector<sample> &s) {
  std::vector<double> t;
  for (const sample &x : s) t.push_back(x.t);
  return t;
}

// Damaged files from crashes and from outside: each is refused with its message or read for the
// whole samples it holds; none is changed on disk, and a sample without a time never hides the
// valid samples after it.
TEST_F(StoreFaults, DamagedFilesAreReportedOrReadForTheirWholeSamplesAndLeftUntouched) {
  mkdir((dir_ / kA).c_str(), 0755);
  std::map<std::string, std::string> before;
  auto put = [&](const std::string &name, const std::vector<sample> &s, const char *tail = "") {
    WriteSamples(Path(kA, name), s);
    if (*tail != '\0') WriteBytes(Path(kA, name), tail, strlen(tail), true);
  };
  put(std::string(kA) + ".20200101.dat", {});
  WriteBytes(Path(kA, std::string(kA) + ".20200101.dat"), "8 bytes!", 8, false);  // cut
  put(std::string(kA) + ".20200102.dat", Ramp(100, 100), "torn-tail");            // torn tail
  std::vector<sample> swapped = Ramp(300, 100);
  std::swap(swapped[40], swapped[60]);  // out of order inside
  put(std::string(kA) + ".20200103.dat", swapped);
  std::vector<sample> nan_first = Ramp(500, 100);
  nan_first[0].t = kNaN;
  put(std::string(kA) + ".20200104.dat", nan_first);
  // Untimed samples inside, one of them the last of a read block.
  std::vector<sample> nan_inside = Ramp(1000, 2500);
  for (int i : {500, kReadBlockSize / kSampleSize - 1, 2000}) nan_inside[i].t = kNaN;
  put(std::string(kA) + ".20200105.dat", nan_inside);
  put(std::string(kA) + ".20200106.dat", {{4000, 1}, {3900, 2}});  // ends before it begins
  for (const auto &e : std::filesystem::directory_iterator(dir_ / kA))
    before[e.path().string()] = FileBytes(e.path().string());

  std::string messages = Start({kA});
  EXPECT_THAT(messages, HasSubstr("wrong file size --> " + std::string(kA) + ".20200101.dat\n"));
  EXPECT_THAT(messages, HasSubstr("end_pt.t < beg_pt.t --> " + std::string(kA) + ".20200104.dat"));
  EXPECT_THAT(messages, HasSubstr("end_pt.t < beg_pt.t --> " + std::string(kA) + ".20200106.dat"));

  std::vector<sample> want = Ramp(100, 100);
  want.insert(want.end(), swapped.begin(), swapped.end());
  for (const sample &s : nan_inside)
    if (!std::isnan(s.t)) want.push_back(s);
  sample *got = nullptr;
  int32_t n = 0;
  CaptureStderr();
  ASSERT_EQ(query(&set_.hist_list[0], 0, 1e9, &got, &n), 0);
  EXPECT_EQ(GetCapturedStderr(), "3 samples without a time skipped in " +
                                     Path(kA, std::string(kA) + ".20200105.dat") + "\n");
  EXPECT_EQ(std::vector<sample>(got, got + n), want);
  ME_Free(got);

  // A range over an untimed sample: every timed one from the one before t0 to the one after
  // t1. The result starts with the last sample of the block before (1998), so 2990 comes
  // twice: its hold sample and itself.
  std::vector<double> mid = Times(Fetch(kA, 2990.5, 3010));
  for (double t = 2990; t <= 3011; t++)
    EXPECT_EQ(std::count(mid.begin(), mid.end(), t), t == 3000 ? 0 : t == 2990 ? 2 : 1) << t;

  for (const auto &[path, bytes] : before) EXPECT_EQ(FileBytes(path), bytes) << path;
}

// A restart after a crash that tore the tail of today's file: appends start at the last whole
// sample, and everything reads back in order.
TEST_F(StoreFaults, TornTailOfTodaysFileIsOverwrittenByTheNextWrite) {
  char today[kPathSize];
  new_fname(today, sizeof today, kA, "dat", time(nullptr));
  mkdir((dir_ / kA).c_str(), 0755);
  WriteSamples(Path(kA, today), Ramp(1, 50));
  WriteBytes(Path(kA, today), "123456789", 9, true);
  Start({kA});
  Report(&set_.hist_list[0], Ramp(51, 450));
  EXPECT_EQ(Ask("flush"), std::string("EOK", 4));
  EXPECT_EQ(FileSize(Path(kA, today)), 500 * kSampleSize);
  std::vector<sample> want = Ramp(1, 50), more = Ramp(51, 450);
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(ReadSamples(Path(kA, today)), want);
}

// Restarts over today's file with a sample ahead of the clock, written under a wide tolerance
// and then under the default one: new samples before it are refused as late, never appended
// after it, so the file stays in time order and is listed at every restart.
TEST_F(StoreFaults, TodaysFileWithASampleAheadOfTheClockStaysInOrderOverRestarts) {
  const double now = std::floor(static_cast<double>(time(nullptr)));
  char today[kPathSize];
  new_fname(today, sizeof today, kA, "dat", static_cast<time_t>(now));
  struct Case {
    const char *what;
    std::vector<sample> first_run;  // captured under a tolerance of 100000 s
  };
  const Case cases[] = {
      {"after samples of the last seconds",
       {{now - 5, 468.6},
        {now - 4, 470},
        {now - 3, 472},
        {now - 2, 474},
        {now - 1, 476},
        {now + 3600, 8068}}},
      {"as the file's first sample", {{now + 3600, 8068}}},
  };
  // One run of the historian: start-up, the samples captured, a flush, the end. The samples
  // refused as late.
  auto run = [&](double tolerance, const std::vector<sample> &samples) {
    history_set_init(&set_, dir_.path().c_str(), 200);
    set_.settings.future_tolerance = tolerance;
    add_history(&set_, kA);
    CaptureStdout();
    CaptureStderr();
    enum_history(&set_.hist_list[0]);
    start_new_file(&set_.hist_list[0]);
    for (const sample &s : samples) capture(&set_.hist_list[0], s, now);
    GetCapturedStderr();
    GetCapturedStdout();
    EXPECT_EQ(Ask("flush"), std::string("EOK", 4));
    const int64_t late = set_.hist_list[0].refused_late;
    history_set_release(&set_);
    return late;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / kA);
    EXPECT_EQ(run(1e5, c.first_run), 0);
    ASSERT_EQ(ReadSamples(Path(kA, today)), c.first_run);
    const std::string written = FileBytes(Path(kA, today));
    EXPECT_EQ(run(300, {{now, 478.8}, {now + 1, 479.2}}), 2);
    EXPECT_EQ(run(300, {{now + 2, 480}}), 1);
    EXPECT_EQ(FileBytes(Path(kA, today)), written);
  }
}

// A file system that refuses writes (here: a file size limit, which cuts writes short inside a
// sample as a full disk does). Flushes answer "ERROR" with the reason printed, queries still see
// every sample, and when room returns the next flush writes what memory kept; the files of
// earlier days are never touched.
TEST_F(StoreFaults, FullDiskKeepsMemoryServesQueriesAndResumesWhenRoomReturns) {
  mkdir((dir_ / kA).c_str(), 0755);
  std::string old_file = Path(kA, std::string(kA) + ".20200101.dat");
  WriteSamples(old_file, Ramp(1, 300));
  std::string old_bytes = FileBytes(old_file);
  Start({kA, kB});
  char today_a[kPathSize], today_b[kPathSize];
  new_fname(today_a, sizeof today_a, kA, "dat", time(nullptr));
  new_fname(today_b, sizeof today_b, kB, "dat", time(nullptr));

  // 1000 samples each arrive while the files may grow to 150 and a half samples.
  std::string errors;
  {
    SizeLimit limit(150 * kSampleSize + 8);
    CaptureStderr();
    for (double t = 1000; t < 2000; t++) {
      add(&set_.hist_list[0], {t, t});
      add(&set_.hist_list[1], {t, -t});
    }
    EXPECT_EQ(Ask("flush"), std::string("ERROR", 6));
    EXPECT_EQ(Ask("flush"), std::string("ERROR", 6));
    errors = GetCapturedStderr();
    EXPECT_EQ(Times(Fetch(kA, 1900, 1999)), store_test::Span(1899, 1999));
  }
  EXPECT_THAT(errors, HasSubstr("can't write " + Path(kA, today_a) + ": File too large\n"));
  EXPECT_THAT(errors, HasSubstr("can't write " + Path(kB, today_b) + ": File too large\n"));
  // Memory holds two buffers: what could not be written before it had to take newer samples
  // is reported as lost, never silently dropped.
  EXPECT_THAT(errors, HasSubstr("could not be written and are lost"));

  EXPECT_EQ(Ask("flush"), std::string("EOK", 4));
  EXPECT_EQ(FileBytes(old_file), old_bytes);
  for (const char *p : {kA, kB}) {
    std::string path = Path(p, p == kA ? today_a : today_b);
    EXPECT_EQ(FileSize(path) % kSampleSize, 0) << path;
    std::vector<double> t = Times(ReadSamples(path));
    ASSERT_FALSE(t.empty());
    EXPECT_TRUE(std::is_sorted(t.begin(), t.end())) << path;
    EXPECT_EQ(t.front(), 1000);
    EXPECT_EQ(t.back(), 1999);
    // The first 150 were written; from then on memory kept the newest 2 buffers at most.
    EXPECT_GE(t.size(), 150u + 200u);
  }
  // New samples go to disk again at once.
  add(&set_.hist_list[0], {2000, 2000});
  EXPECT_EQ(Ask("flush"), std::string("EOK", 4));
  EXPECT_EQ(ReadSamples(Path(kA, today_a)).back().t, 2000);
}

}  // namespace
