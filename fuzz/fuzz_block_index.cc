// A data file of a few thousand samples whose steps in time come from the input (even, uneven,
// none, gaps, back in time, no time at all), and a range whose ends lie at, just before or just
// after sample times. The range is read twice over one list, the second time with the block
// index the first read built; both must equal a read over a fresh list, plain and gap-filled.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "filestore/filedb.h"
#include "util/me_util.h"

namespace {

struct Read {
  std::vector<sample> s;
  int32_t flag;
};

Read RangeOf(file_list *fl, double t0, double t1, bool filled) {
  sample *r = nullptr;
  int32_t n = -1;
  Read out;
  out.flag = filled ? query_files_filled(fl, t0, t1, 2.0, &r, &n) : query_files(fl, t0, t1, &r, &n);
  out.s.assign(r, r + n);
  ME_Free(r);
  return out;
}

bool Same(const Read &a, const Read &b) {
  return a.flag == b.flag && a.s.size() == b.s.size() &&
         (a.s.empty() || memcmp(a.s.data(), b.s.data(), a.s.size() * sizeof(sample)) == 0);
}

file_list *Listed(const std::string &dir, const char *name, const std::vector<sample> &s) {
  file_list *fl = file_list_create(dir.c_str(), "P");
  file_entry *e = file_list_append(fl, name);
  e->beg_pt = s.front();
  e->end_pt = s.back();
  return fl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Bytes 0-1: the sample count; 2-3 and 4-5: the samples the range starts and ends at, 6 and 7
  // how far from their times; then one step kind per sample, repeated.
  if (size < 9) return 0;
  const int count = 1000 + (data[0] | data[1] << 8) % 4000;
  static const double kSteps[] = {1.0, 1.0, 1.0, 0.5, 0.01, 0.0, 1.9, 2.0, 2.5, 30.0, -5.0, NAN};
  std::vector<sample> s;
  double t = 100;
  for (int i = 0; i < count; i++) {
    double step = kSteps[data[8 + i % (size - 8)] % (sizeof kSteps / sizeof kSteps[0])];
    bool untimed = std::isnan(step);
    s.push_back({untimed ? NAN : t, 0.5 * i});
    if (!untimed) t += step;
  }
  if (std::isnan(s.front().t) || std::isnan(s.back().t)) return 0;
  static const double kNudge[] = {0, -1e-3, 1e-3, -0.5, 0.5};
  auto end = [&](int at, uint8_t nudge) {
    const sample &x = s[at % count];
    return (std::isnan(x.t) ? 100.0 : x.t) + kNudge[nudge % 5];
  };
  double t0 = end(data[2] | data[3] << 8, data[6]);
  double t1 = end(data[4] | data[5] << 8, data[7]);

  std::string dir = (std::filesystem::temp_directory_path() / "ql_fuzz_index_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) abort();
  const char *name = "P.20240101.dat";
  int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const ssize_t bytes = static_cast<ssize_t>(s.size() * sizeof(sample));
  if (fd < 0 || write(fd, s.data(), bytes) != bytes) abort();
  close(fd);

  file_list *indexed = Listed(dir, name, s);
  for (bool filled : {false, true}) {
    file_list *fresh = Listed(dir, name, s);
    Read want = RangeOf(fresh, t0, t1, filled);
    file_list_destroy(fresh);
    // The first plain read builds the index; every later read uses it.
    if (!Same(RangeOf(indexed, t0, t1, filled), want)) abort();
    if (!Same(RangeOf(indexed, t0, t1, filled), want)) abort();
  }
  file_list_destroy(indexed);
  std::filesystem::remove_all(dir);
  return 0;
}
