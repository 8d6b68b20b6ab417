// Shared pieces of the store benchmarks: a scratch directory, a clock, data files written
// directly, plain-read baselines and a count of the files a call opens.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "filestore/filedb.h"

namespace bench {

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Best of `reps` runs of f, in seconds.
template <typename F>
double Best(int reps, F f) {
  double best = 1e30;
  for (int i = 0; i < reps; i++) {
    double t = Now();
    f();
    t = Now() - t;
    if (t < best) best = t;
  }
  return best;
}

class ScratchDir {
 public:
  ScratchDir() {
    path_ = (std::filesystem::temp_directory_path() / "ql_bench_XXXXXX").string();
    if (mkdtemp(path_.data()) == nullptr) {
      perror("mkdtemp");
      exit(1);
    }
  }
  ~ScratchDir() {
    nftw(
        path_.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Writes `total` samples into `files` data files of dir for point (the last file takes the
// remainder), one sample per second from t = 1e9 on; a gap of gap_s seconds follows every
// gap_every-th sample (0: none). Returns the file names in order; *next_t is the time the next
// sample would have.
inline std::vector<std::string> MakeFiles(const std::string &dir, const char *point, int files,
                                          int64_t total, int gap_every = 0, double gap_s = 0,
                                          double *next_t = nullptr) {
  std::vector<std::string> names;
  int64_t per_file = total / files;
  std::vector<sample> buf(per_file + total % files);
  double t = 1e9;
  int64_t k = 0;
  for (int f = 0; f < files; f++) {
    int64_t here = f + 1 < files ? per_file : total - per_file * (files - 1);
    for (int64_t i = 0; i < here; i++, k++) {
      buf[i] = {t, static_cast<double>(k % 1000)};
      t += 1.0;
      if (gap_every > 0 && (k + 1) % gap_every == 0) t += gap_s;
    }
    char name[256];
    snprintf(name, sizeof name, "%s.%08d.dat", point, 20000101 + f);
    std::string path = dir + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    size_t bytes = here * sizeof(sample);
    if (fd < 0 || write(fd, buf.data(), bytes) != static_cast<ssize_t>(bytes)) {
      perror(path.c_str());
      exit(1);
    }
    close(fd);
    names.push_back(name);
  }
  if (next_t != nullptr) *next_t = t;
  return names;
}

// The baseline: plain read() of the files in blocks of `block` bytes, either into one reused
// buffer (`into_one_array` false) or one after another into a fresh page-aligned array that
// ends up holding every byte, as a result does. Returns the bytes read.
inline int64_t PlainRead(const std::string &dir, const std::vector<std::string> &names,
                         bool into_one_array, int64_t total_bytes) {
  constexpr size_t kBlock = kReadBlockSize;
  alignas(4096) static char reused[kBlock];
  char *all = nullptr;
  if (into_one_array && posix_memalign(reinterpret_cast<void **>(&all), 4096, total_bytes + kBlock))
    exit(1);
  int64_t done = 0;
  for (const std::string &n : names) {
    int fd = open((dir + "/" + n).c_str(), O_RDONLY);
    ssize_t r;
    while ((r = read(fd, into_one_array ? all + done : reused, kBlock)) > 0) done += r;
    close(fd);
  }
  free(all);
  return done;
}

// Counts the files opened in dir while it lives (inotify; repeated opens of the same file in a
// row count once).
class OpenCounter {
 public:
  explicit OpenCounter(const std::string &dir) {
    fd_ = inotify_init1(IN_NONBLOCK);
    inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~OpenCounter() { close(fd_); }
  int Count() {
    alignas(inotify_event) char buf[65536];
    int n = 0;
    ssize_t r;
    while ((r = read(fd_, buf, sizeof buf)) > 0) {
      for (char *p = buf; p < buf + r;) {
        auto *ev = reinterpret_cast<inotify_event *>(p);
        if (ev->len > 0) n++;  // a file in the directory, not the directory itself
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return n;
  }

 private:
  int fd_;
};

// Resident memory of this process in bytes: "VmRSS:" now or "VmHWM:" (its peak).
inline long long Resident(const char *key) {
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  long long kb = -1;
  while (f && fgets(line, sizeof line, f))
    if (strncmp(line, key, strlen(key)) == 0) kb = atoll(line + strlen(key));
  if (f) fclose(f);
  return kb * 1024;
}

// Makes the peak resident size start again from the current size.
inline void ResetPeak() {
  FILE *f = fopen("/proc/self/clear_refs", "w");
  if (f) {
    fputs("5", f);
    fclose(f);
  }
}

// Bytes this process has read through read-like calls so far.
inline long long ReadBytes() {
  FILE *f = fopen("/proc/self/io", "r");
  long long v = -1;
  char key[64];
  long long val;
  while (f && fscanf(f, "%63s %lld", key, &val) == 2)
    if (strcmp(key, "rchar:") == 0) v = val;
  if (f) fclose(f);
  return v;
}

}  // namespace bench
