// Helpers for tests of the file store and the historian: a fresh temporary directory per test
// and reading and writing raw data files.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "filestore/filedb.h"
#include "tests/support/ts_temp_dir.h"

namespace store_test {

// A fresh temporary directory per test, removed with its files.
using TempDir = ts::TempDir;

inline std::vector<sample> Ramp(double t_first, int n, double step = 1.0) {
  std::vector<sample> out;
  for (int i = 0; i < n; i++) out.push_back({t_first + i * step, 1000.0 + i});
  return out;
}

inline void WriteBytes(const std::string &path, const void *data, size_t size, bool append) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);
}

inline void WriteSamples(const std::string &path, const std::vector<sample> &s,
                         bool append = false) {
  WriteBytes(path, s.data(), s.size() * sizeof(sample), append);
}

inline std::vector<sample> ReadSamples(const std::string &path) {
  std::vector<sample> out;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  sample s;
  while (fread(&s, sizeof s, 1, f) == 1) out.push_back(s);
  fclose(f);
  return out;
}

inline off_t FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

inline std::vector<std::string> Names(const file_list *fl) {
  std::vector<std::string> out;
  for (const file_entry *e = fl->first; e != nullptr; e = e->newer) out.push_back(e->filename);
  return out;
}

// Sample times, ranges of whole seconds and their concatenation, for expected results.
inline std::vector<double> Times(const std::vector<sample> &s) {
  std::vector<double> t;
  for (const sample &x : s) t.push_back(x.t);
  return t;
}

inline std::vector<double> Span(double from, double to) {
  std::vector<double> t;
  for (double x = from; x <= to; x += 1.0) t.push_back(x);
  return t;
}

inline std::vector<double> Cat(std::vector<double> a, const std::vector<double> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The hold rule written plainly, to check the fast fills against: in front of each sample more
// than threshold after the one before it (prev for the first, when given), that one's value at
// the later time.
inline std::vector<sample> Filled(const std::vector<sample> &in, double threshold,
                                  const sample *prev = nullptr) {
  std::vector<sample> out;
  for (size_t i = 0; i < in.size(); i++) {
    const sample *before = i > 0 ? &in[i - 1] : prev;
    if (before != nullptr && in[i].t - before->t > threshold) out.push_back({in[i].t, before->v});
    out.push_back(in[i]);
  }
  return out;
}

inline mode_t Umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// A file size limit for this process (writes past it fail with EFBIG instead of raising
// SIGXFSZ): it cuts a write short in the middle of a sample, as a full disk would.
class SizeLimit {
 public:
  explicit SizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~SizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_;
  sighandler_t old_handler_;
};

}  // namespace store_test

inline bool operator==(const sample &a, const sample &b) {
  return a.t == b.t && a.v == b.v;
}
inline void PrintTo(const sample &s, std::ostream *os) {
  *os << "(" << s.t << ", " << s.v << ")";
}
