// Benchmark of interpolate over a point with 5,000,000 samples in its data files and 399 in
// memory: full range against plain read() of the same bytes, the same with a gap after every
// 10th sample, and the peak memory of the query against the filled result. The two points and
// the plain reads are measured in turns, so that a load on the machine hits every figure alike;
// each figure is given as the best and the median of its turns.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/store/bench_common.h"
#include "historian/memdb.h"
#include "historian/query.h"
#include "util/me_util.h"

namespace {

constexpr const char *kPoint = "Ferolt_14_0117";
constexpr int kFiles = 30;
constexpr int64_t kOnDisk = 5000000;
constexpr int kTurns = 11;

// One point's data files and history, with a gap after every gap_every-th sample (0: none).
struct Point {
  bench::ScratchDir dir;
  history_set set{};
  history *h = nullptr;
  std::vector<std::string> names;
  double t1 = 0;

  explicit Point(int gap_every) {
    history_set_init(&set, dir.path().c_str(), 200);
    add_history(&set, kPoint);
    h = &set.hist_list[0];
    double t = 0;
    names = bench::MakeFiles(h->file_list->dir, kPoint, kFiles, kOnDisk, gap_every, 3.0, &t);
    enum_history(h);
    for (int i = 0; i < 399; i++, t += 1.0) add(h, sample{t, 1.0});
    t1 = t;  // one second after the newest sample: the last value is held to the end
  }
  ~Point() { history_set_release(&set); }

  void Interpolate() {
    int32_t id = 0;
    interpolate(&id, 0, t1, kPoint, &set);
    buffer_id_destroy(id, &set);
  }
  void Query() {
    sample *r = nullptr;
    int32_t n = 0;
    query(h, 0, t1, &r, &n);
    ME_Free(r);
  }
  void PlainRead() { bench::PlainRead(h->file_list->dir, names, true, kOnDisk * kSampleSize); }
  void PlainReadReused() {
    bench::PlainRead(h->file_list->dir, names, false, kOnDisk * kSampleSize);
  }
  // Peak resident growth of one interpolate and the filled samples it kept.
  void Peak(long long *bytes, int32_t *n) {
    bench::ResetPeak();
    long long before = bench::Resident("VmRSS:");
    int32_t id = 0;
    interpolate(&id, 0, t1, kPoint, &set);
    *bytes = bench::Resident("VmHWM:") - before;
    buffer_id_lenght(id, n, &set);
    buffer_id_destroy(id, &set);
  }
};

// Times of one operation over the turns.
struct Times {
  std::vector<double> s;
  template <typename F>
  void Add(F f) {
    double t = bench::Now();
    f();
    s.push_back(bench::Now() - t);
  }
  double Best() const { return *std::min_element(s.begin(), s.end()); }
  double Median() const {
    std::vector<double> v = s;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  }
};

struct Figures {
  Times interpolate, query, plain, plain_reused;
  long long peak_bytes = 0;
  int32_t n_samples = 0;
};

}  // namespace

int main() {
  const char *labels[2] = {"no gaps", "gap after every 10th"};
  std::unique_ptr<Point> points[2] = {std::make_unique<Point>(0), std::make_unique<Point>(10)};
  Figures f[2];
  // Also the ratio of the two interpolates within each turn, so that slow phases of the machine
  // fall on both sides.
  Times turn_ratio;
  for (int turn = 0; turn < kTurns; turn++) {
    double before[2];
    for (int p = 0; p < 2; p++) {
      f[p].interpolate.Add([&] { points[p]->Interpolate(); });
      before[p] = f[p].interpolate.s.back();
      f[p].query.Add([&] { points[p]->Query(); });
      f[p].plain.Add([&] { points[p]->PlainRead(); });
      f[p].plain_reused.Add([&] { points[p]->PlainReadReused(); });
    }
    turn_ratio.s.push_back(before[1] / before[0]);
  }
  for (int p = 0; p < 2; p++) points[p]->Peak(&f[p].peak_bytes, &f[p].n_samples);

  printf("%d turns; figures as best / median\n", kTurns);
  for (int p = 0; p < 2; p++) {
    const Figures &x = f[p];
    printf("interpolate, %s: %.1f / %.1f ms for %d filled samples (query alone %.1f / %.1f ms)\n",
           labels[p], x.interpolate.Best() * 1e3, x.interpolate.Median() * 1e3, x.n_samples,
           x.query.Best() * 1e3, x.query.Median() * 1e3);
    printf(
        "  plain read() of the same bytes into one fresh array: %.1f / %.1f ms, ratio %.2f / "
        "%.2f (goal 1.3)\n",
        x.plain.Best() * 1e3, x.plain.Median() * 1e3, x.interpolate.Best() / x.plain.Best(),
        x.interpolate.Median() / x.plain.Median());
    printf(
        "  plain read() of the same bytes into one reused 16,000-byte buffer: %.1f / %.1f ms, "
        "ratio %.2f / %.2f\n",
        x.plain_reused.Best() * 1e3, x.plain_reused.Median() * 1e3,
        x.interpolate.Best() / x.plain_reused.Best(),
        x.interpolate.Median() / x.plain_reused.Median());
    double result = static_cast<double>(x.n_samples) * kSampleSize;
    printf("  peak memory of the query: %.1f MB, filled result %.1f MB, ratio %.2f (goal 2)\n",
           x.peak_bytes / 1e6, result / 1e6, x.peak_bytes / result);
  }
  printf(
      "gap filling: interpolate with gaps / without: %.2f / %.2f (goal 1.10); median of the "
      "turns' own ratios %.2f; its fill step adds %.1f ms (medians) to its query\n",
      f[1].interpolate.Best() / f[0].interpolate.Best(),
      f[1].interpolate.Median() / f[0].interpolate.Median(), turn_ratio.Median(),
      (f[1].interpolate.Median() - f[1].query.Median()) * 1e3);
  return 0;
}
