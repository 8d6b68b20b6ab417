// Benchmark of interpolate over a point with 5,000,000 samples in its data files and 399 in
// memory: full range against plain read() of the same bytes, the same with a gap after every
// 10th sample, and the peak memory of the query against the filled result.
#include <cstdio>

#include "bench/store/bench_common.h"
#include "historian/memdb.h"
#include "historian/query.h"
#include "util/me_util.h"

namespace {

constexpr const char *kPoint = "Ferolt_14_0117";
constexpr int kFiles = 30;
constexpr int64_t kOnDisk = 5000000;

struct Figures {
  double interpolate_s, query_s, plain_s, plain_reused_s;
  int32_t n_samples;
  long long peak_bytes;
};

Figures Run(int gap_every) {
  bench::ScratchDir dir;
  history_set set;
  history_set_init(&set, dir.path().c_str(), 200);
  add_history(&set, kPoint);
  history *h = &set.hist_list[0];
  double t = 0;
  std::vector<std::string> names =
      bench::MakeFiles(h->file_list->dir, kPoint, kFiles, kOnDisk, gap_every, 3.0, &t);
  enum_history(h);
  for (int i = 0; i < 399; i++, t += 1.0) add(h, sample{t, 1.0});
  double t1 = t;  // one second after the newest sample: the last value is held to the end

  Figures f{};
  f.interpolate_s = bench::Best(5, [&] {
    int32_t id = 0;
    interpolate(&id, 0, t1, kPoint, &set);
    buffer_id_destroy(id, &set);
  });
  f.query_s = bench::Best(5, [&] {
    sample *r = nullptr;
    int32_t n = 0;
    query(h, 0, t1, &r, &n);
    ME_Free(r);
  });
  int64_t bytes = kOnDisk * kSampleSize;
  f.plain_s = bench::Best(5, [&] { bench::PlainRead(h->file_list->dir, names, true, bytes); });
  f.plain_reused_s =
      bench::Best(5, [&] { bench::PlainRead(h->file_list->dir, names, false, bytes); });

  bench::ResetPeak();
  long long before = bench::Resident("VmRSS:");
  int32_t id = 0;
  interpolate(&id, 0, t1, kPoint, &set);
  f.peak_bytes = bench::Resident("VmHWM:") - before;
  buffer_id_lenght(id, &f.n_samples, &set);
  buffer_id_destroy(id, &set);
  history_set_release(&set);
  return f;
}

}  // namespace

int main() {
  Figures plain = Run(0);
  Figures gaps = Run(10);
  for (const auto &[label, f] :
       {std::pair{"no gaps", plain}, std::pair{"gap after every 10th", gaps}}) {
    printf("interpolate, %s: %.1f ms for %d filled samples (query alone %.1f ms)\n", label,
           f.interpolate_s * 1e3, f.n_samples, f.query_s * 1e3);
    printf(
        "  plain read() of the same bytes into one fresh array: %.1f ms, ratio %.2f (goal 1.3)\n",
        f.plain_s * 1e3, f.interpolate_s / f.plain_s);
    printf(
        "  plain read() of the same bytes into one reused 16,000-byte buffer: %.1f ms, "
        "ratio %.2f\n",
        f.plain_reused_s * 1e3, f.interpolate_s / f.plain_reused_s);
    double result = static_cast<double>(f.n_samples) * kSampleSize;
    printf("  peak memory of the query: %.1f MB, filled result %.1f MB, ratio %.2f (goal 2)\n",
           f.peak_bytes / 1e6, result / 1e6, f.peak_bytes / result);
  }
  printf(
      "gap filling: interpolate with gaps / without: %.2f (goal 1.10); its fill step adds %.1f "
      "ms to its query\n",
      gaps.interpolate_s / plain.interpolate_s, (gaps.interpolate_s - gaps.query_s) * 1e3);
  return 0;
}
