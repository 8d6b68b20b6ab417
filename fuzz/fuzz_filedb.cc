// Data files as found on disk: any bytes, in two files of one point. The file list is rebuilt,
// a range read over it, and the result gap-filled, as an interpolation would; the range read that
// fills as it goes must agree.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "filestore/filedb.h"
#include "historian/query.h"
#include "util/me_util.h"

namespace {

void Write(const std::string &dir, const char *name, const uint8_t *data, size_t size) {
  int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 17) return 0;
  double t0, t1;
  memcpy(&t0, data, 8);
  memcpy(&t1, data + 8, 8);
  size_t split = data[16] * (size - 17) / 255;
  // A fresh directory per input, so nothing carries over from one input to the next.
  std::string dir = (std::filesystem::temp_directory_path() / "ql_fuzz_filedb_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) abort();
  Write(dir, "P.20240101.dat", data + 17, split);
  Write(dir, "P.20240102.dat", data + 17 + split, size - 17 - split);

  file_list *fl = file_list_create(dir.c_str(), "P");
  enum_files(fl);
  query_buf qb{};
  int32_t past_end = query_files(fl, t0, t1, &qb.samples, &qb.n_samples);
  int32_t gaps = 0, n = 0;
  buffer_count_gaps(&qb, t1, kGapThreshold, &gaps);
  auto *filled = static_cast<sample *>(ME_Malloc((qb.n_samples + gaps) * kSampleSize));
  if (filled != nullptr) {
    buffer_fill_gaps(&qb, t1, kGapThreshold, filled, &n);
    if (n != qb.n_samples + gaps) abort();
    // The range read that fills as it goes gives the same bytes, less the hold at the end.
    sample *r = nullptr;
    int32_t n_r = -1;
    if (query_files_filled(fl, t0, t1, kGapThreshold, &r, &n_r) != past_end) abort();
    int32_t end_hold = (n > 0 && t1 > qb.samples[qb.n_samples - 1].t) ? 1 : 0;
    if (n_r != n - end_hold || (n_r > 0 && memcmp(r, filled, n_r * kSampleSize) != 0)) abort();
    ME_Free(r);
  }
  ME_Free(filled);
  ME_Free(qb.samples);
  delete_old_files(fl, t0);
  file_list_destroy(fl);
  std::filesystem::remove_all(dir);
  return 0;
}
