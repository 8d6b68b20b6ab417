// Benchmarks of the history store: capture rate, range reads against plain read(), and the
// rebuild of a file list. Every figure is printed with its baseline in one run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "bench/store/bench_common.h"
#include "historian/quorlog.h"
#include "util/me_util.h"

namespace {

// Runs three measurements in turn, each on data in its own scratch directory that goes away when
// the function returns. The first drives a whole history through add and flush. The other two skip
// the capture path: they write data files directly and read them through a file_list of their own.
// Files and list find each other by this point name, so both have to be given the same one.
constexpr const char *kPoint = "Ferolt_14_0117";

void Capture() {
  bench::ScratchDir dir;
  history_set set;
  history_set_init(&set, dir.path().c_str(), 200);
  add_history(&set, kPoint);
  history *h = &set.hist_list[0];
  start_new_file(h);
  constexpr int64_t kSamples = 10000000;
  double t = bench::Now();
  for (int64_t i = 0; i < kSamples; i++) add(h, sample{1e9 + static_cast<double>(i), 1.0});
  // Inside the timed span, so that the work left over after the last add counts towards the
  // capture figure.
  flush(h);
  t = bench::Now() - t;

  // Baseline: the same bytes appended with one write() per 200 samples to an open file.
  std::string raw = dir.path() + "/raw.dat";
  std::vector<sample> chunk(200, sample{1e9, 1.0});
  int fd = open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  double b = bench::Now();
  // 10,000,000 / 200 gives 50,000 calls; the file is opened before the clock starts, so only the
  // writes are measured.
  for (int64_t i = 0; i < kSamples / 200; i++)
    if (write(fd, chunk.data(), 200 * sizeof(sample)) < 0) perror("write");
  b = bench::Now() - b;
  close(fd);
  printf("capture: add of %lld samples: %.2f s, %.1f M samples/s\n", (long long)kSamples, t,
         kSamples / t / 1e6);
  printf("  baseline write() of 200 samples per call to an open file: %.2f s, ratio %.2f\n", b,
         t / b);
  history_set_release(&set);
}

void RangeReads() {
  bench::ScratchDir dir;
  constexpr int kFiles = 30;
  constexpr int64_t kTotal = 5000000;
  std::vector<std::string> names = bench::MakeFiles(dir.path(), kPoint, kFiles, kTotal);
  file_list *fl = file_list_create(dir.path().c_str(), kPoint);
  // The files were written without the list knowing, so it has to be filled from the directory
  // before the first query.
  enum_files(fl);
  int64_t total = kTotal;
  // PlainRead sizes its fresh array from this figure plus one block, so it must cover every byte
  // of the files.
  int64_t bytes = total * kSampleSize;

  sample *r = nullptr;
  int32_t n = 0;
  double q = bench::Best(5, [&] {
    // The range takes in every sample, as their times run from 1e9 to 1e9 + 4,999,999. Each query
    // hands back a result that the caller frees, and the time includes that.
    query_files(fl, 0, 1e12, &r, &n);
    ME_Free(r);
  });
  double reused = bench::Best(5, [&] { bench::PlainRead(dir.path(), names, false, bytes); });
  double into = bench::Best(5, [&] { bench::PlainRead(dir.path(), names, true, bytes); });
  query_files(fl, 0, 1e12, &r, &n);
  ME_Free(r);
  printf("query_files, full range of %lld samples in %d files: %.1f ms (%d samples)\n",
         (long long)total, kFiles, q * 1e3, n);
  printf("  plain read() in 16,000-byte blocks into one reused buffer: %.1f ms, ratio %.2f\n",
         reused * 1e3, q / reused);
  printf(
      "  plain read() in 16,000-byte blocks into one fresh array of all bytes: %.1f ms, "
      "ratio %.2f (goal 1.2)\n",
      into * 1e3, q / into);

  // 1,000 samples near the end: only the file (or two) holding them is opened.
  double t0 = 1e9 + static_cast<double>(total) - 5000.0;
  // t0 is the time of sample 4,995,000 and both ends count, so + 999.0 makes 1,000 samples. The
  // last of the 30 files starts at sample 29 * 166,666 = 4,833,314 and so holds them all.
  double near = bench::Best(5, [&] {
    query_files(fl, t0, t0 + 999.0, &r, &n);
    ME_Free(r);
  });
  // Created after the timed runs, so that it sees the opens of the single query below and none of
  // theirs.
  bench::OpenCounter opens(dir.path());
  query_files(fl, t0, t0 + 999.0, &r, &n);
  int opened = opens.Count();
  ME_Free(r);
  printf(
      "query_files, 1,000-sample range near the end: %.3f ms, %d samples, %d of %d files "
      "opened\n",
      near * 1e3, n, opened, kFiles);
  file_list_destroy(fl);
}

void Enumerate() {
  bench::ScratchDir dir;
  constexpr int kFiles = 3650;
  bench::MakeFiles(dir.path(), kPoint, kFiles, kFiles * 100);
  file_list *fl = file_list_create(dir.path().c_str(), kPoint);
  // Clearing first makes every run rebuild the list from empty; its cost is part of the time.
  double t = bench::Best(3, [&] {
    file_list_clear(fl);
    enum_files(fl);
  });
  file_list_clear(fl);
  // The counter covers the whole process, so nothing but enum_files may read between the two
  // calls.
  long long before = bench::ReadBytes();
  enum_files(fl);
  long long read_bytes = bench::ReadBytes() - before;
  int listed = 0;
  for (file_entry *e = fl->first; e; e = e->newer) listed++;
  // Baseline: open, read 32 bytes and close each file by name, without listing or sorting.
  double b = bench::Best(3, [&] {
    char buf[32];
    // Takes the names from the list just rebuilt, which therefore has to stay filled until the
    // baseline is done.
    for (file_entry *e = fl->first; e; e = e->newer) {
      int fd = open((dir.path() + "/" + e->filename).c_str(), O_RDONLY);
      if (read(fd, buf, sizeof buf) < 0) perror("read");
      close(fd);
    }
  });
  printf("enum_files over %d files: %.1f ms, %d listed, %.1f bytes read per file\n", kFiles,
         t * 1e3, listed, static_cast<double>(read_bytes) / kFiles);
  printf("  baseline open + read 32 bytes + close per file: %.1f ms, ratio %.2f\n", b * 1e3, t / b);
  file_list_destroy(fl);
}

}  // namespace

int main() {
  Capture();
  RangeReads();
  Enumerate();
  return 0;
}
