// The historian's store against SQLite and plain read() on the same samples: a point with
// 5,000,000 samples in 30 data files and 399 in memory, captured through add() beside SQLite's
// inserts, queried over its full range and over
// 1,000 samples near the end through interpolate, beside read() of the same bytes and SQLite's
// range query of the same rows; and the bytes each keeps on disk per sample.
// Usage: bench_peer [--quick]   (--quick: 1,000,000 samples)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "bench/peer/bench_table.h"
#include "bench/peer/sqlite_peer.h"
#include "bench/store/bench_common.h"
#include "historian/query.h"
#include "util/me_util.h"

namespace {

constexpr const char *kPoint = "Ferolt_14_0117";
constexpr int kFiles = 30;
constexpr int kInMemory = 399;
constexpr int kNearCount = 1000;
constexpr int kNearRepeats = 200;

// interpolate over [t0, t1]: the result buffer is made, measured and destroyed; returns its
// length.
int32_t Interpolate(history_set *set, double t0, double t1) {
  int32_t id = 0, n = 0;
  if (interpolate(&id, t0, t1, kPoint, set) != 0) exit(1);
  buffer_id_lenght(id, &n, set);
  buffer_id_destroy(id, set);
  return n;
}

// read() of `bytes` bytes at `offset` of one file, as a client that knows where they are.
void ReadAt(const std::string &path, off_t offset, size_t bytes, std::vector<char> *buf) {
  buf->resize(bytes);
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0 || pread(fd, buf->data(), bytes, offset) != static_cast<ssize_t>(bytes)) exit(1);
  close(fd);
}

long long DirBytes(const std::string &dir, const std::vector<std::string> &names) {
  long long bytes = 0;
  struct stat st;
  for (const std::string &n : names)
    if (stat((dir + "/" + n).c_str(), &st) == 0) bytes += st.st_size;
  return bytes;
}

}  // namespace

int main(int argc, char **argv) {
  const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
  const int64_t on_disk = quick ? 1000000 : 5000000;
  const int reps = quick ? 3 : 5;

  // The samples go through the capture path into today's data file; the newest stay in memory.
  // Times carry a fraction and values are not whole numbers, as a plant's are, so that neither
  // store can keep them as small integers.
  bench::ScratchDir dir;
  history_set set;
  history_set_init(&set, dir.path().c_str(), 200);
  add_history(&set, kPoint);
  history *h = &set.hist_list[0];
  start_new_file(h);
  const int64_t total = on_disk + kInMemory;
  std::vector<sample> all(total);
  for (int64_t i = 0; i < total; i++)
    all[i] = {1.7e9 + static_cast<double>(i) + 0.125, 20.0 + 10.0 * std::sin(i * 0.001)};
  double capture = bench::Now();
  for (const sample &s : all) add(h, s);
  capture = bench::Now() - capture;
  const std::string dir_path = h->file_list->dir;
  const int64_t stored = DirBytes(dir_path, {h->file_list->last->filename}) / kSampleSize;
  // A plant's point keeps a data file per day: the captured samples become 30 of them.
  remove((dir_path + "/" + h->file_list->last->filename).c_str());
  const int64_t per_file = stored / kFiles;
  std::vector<std::string> names;
  for (int f = 0; f < kFiles; f++) {
    char name[64];
    snprintf(name, sizeof name, "%s.%08d.dat", kPoint, 20000101 + f);
    names.push_back(name);
    const int64_t n = f + 1 < kFiles ? per_file : stored - per_file * (kFiles - 1);
    int fd = open((dir_path + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, &all[f * per_file], n * kSampleSize) != n * kSampleSize) exit(1);
    close(fd);
  }
  enum_history(h);
  const double t_end = all.back().t;

  bench::SqlitePeer sql(dir.path() + "/peer.db", 1);
  double ingest = bench::Now();
  sql.Insert(0, all.data(), total);
  ingest = bench::Now() - ingest;
  printf("bench_peer: %lld samples, %lld of them in %d data files\n", (long long)total,
         (long long)stored, kFiles);
  bench::Row("capture in process (add)", total / capture / 1e6, "M samples/s",
             "SQLite inserts, 200 rows per transaction", total / ingest / 1e6, "> 1");

  // Full range.
  int32_t got = 0;
  double full = bench::Best(reps, [&] { got = Interpolate(&set, 0, t_end); });
  if (got != total) {
    fprintf(stderr, "bench_peer: interpolate gave %d samples, expected %lld\n", got,
            (long long)total);
    return 1;
  }
  const int64_t disk_bytes = stored * kSampleSize;
  double plain = bench::Best(reps, [&] { bench::PlainRead(dir_path, names, true, disk_bytes); });
  std::vector<sample> rows;
  double sqlite_full = bench::Best(reps, [&] { rows = sql.Range(0, 0, t_end); });
  if (static_cast<int64_t>(rows.size()) != total) return 1;
  bench::Row("range query, full range (interpolate)", full * 1e3, "ms",
             "plain read() of the same bytes", plain * 1e3, "<= 1.30");
  bench::Row("range query, full range (interpolate)", full * 1e3, "ms",
             "SQLite range query of the same rows", sqlite_full * 1e3, "< 1");

  // 1,000 samples near the end, all on disk: 5,000 samples before the last on-disk one.
  const int64_t first = stored - 5000;
  const double t0 = all[first].t, t1 = all[first + kNearCount - 1].t;
  const std::string file = dir_path + "/" + names[kFiles - 1];
  const off_t offset = (first - per_file * (kFiles - 1)) * kSampleSize;
  std::vector<char> buf;
  double near = bench::Best(reps, [&] {
    for (int i = 0; i < kNearRepeats; i++) got = Interpolate(&set, t0, t1);
  });
  // The result also holds the samples just outside the range that a range read takes with it.
  if (got < kNearCount || got > kNearCount + 10) {
    fprintf(stderr, "bench_peer: near range gave %d samples\n", got);
    return 1;
  }
  double near_plain = bench::Best(reps, [&] {
    for (int i = 0; i < kNearRepeats; i++) ReadAt(file, offset, kNearCount * kSampleSize, &buf);
  });
  double near_sql = bench::Best(reps, [&] {
    for (int i = 0; i < kNearRepeats; i++) rows = sql.Range(0, t0, t1);
  });
  if (rows.size() != static_cast<size_t>(kNearCount)) return 1;
  const double per = 1e6 / kNearRepeats;
  bench::Row("range query, 1,000 samples near the end", near * per, "us",
             "open + pread() + close of the same bytes", near_plain * per, "<= 1.30");
  bench::Row("range query, 1,000 samples near the end", near * per, "us",
             "SQLite range query of the same rows", near_sql * per, "< 1");

  // Storage.
  double ours = static_cast<double>(DirBytes(dir_path, names)) / stored;
  double peer = static_cast<double>(sql.FileBytes()) / total;
  bench::Row("bytes per sample on disk", ours, "B", "SQLite file size per sample", peer, "< 1");
  history_set_release(&set);
  return 0;
}
