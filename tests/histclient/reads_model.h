// The rules of the exact and processed reads written plainly, to check the historian's answers
// against: no index, no chunks, no streaming; the samples sorted by time where the rules say
// "in time order".
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "util/ut_sample.h"

namespace model {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// The stored samples with t0 <= t <= t1, in stored order.
inline std::vector<sample> Exact(const std::vector<sample> &stored, double t0, double t1) {
  std::vector<sample> out;
  for (const sample &s : stored)
    if (s.t >= t0 && s.t <= t1) out.push_back(s);
  return out;
}

inline std::vector<sample> ByTime(std::vector<sample> s) {
  std::stable_sort(s.begin(), s.end(), [](const sample &a, const sample &b) { return a.t < b.t; });
  return s;
}

// The sample in force at x: the greatest t <= x, the last of equal times; none past now when
// nothing lies after x. `sorted`: the stored samples ByTime.
inline std::optional<sample> InForce(const std::vector<sample> &sorted, double x, double now) {
  std::optional<sample> best;
  bool after = false;
  for (const sample &s : sorted) {
    if (s.t <= x)
      best = s;
    else
      after = true;
  }
  if (best && x > now && x > best->t && !after) return std::nullopt;
  return best;
}

struct Interval {
  double start, end;
  int64_t count = 0;
  std::optional<sample> first, last;
  double min = kNone, max = kNone, mean = kNone, twa = kNone, covered = 0;
  std::optional<sample> in_force;
};

// Intervals [t0 + k step, t0 + (k + 1) step), the last one ending at t1 and closed there.
inline std::vector<Interval> Intervals(const std::vector<sample> &stored, double t0, double t1,
                                       double step, double now) {
  int64_t n = std::max<int64_t>(1, static_cast<int64_t>(std::ceil((t1 - t0) / step)));
  while (n > 1 && t0 + (n - 1) * step >= t1) n--;
  const std::vector<sample> sorted = ByTime(stored);
  std::vector<Interval> out;
  for (int64_t k = 0; k < n; k++) {
    Interval iv;
    iv.start = k == 0 ? t0 : t0 + k * step;
    iv.end = k == n - 1 ? t1 : t0 + (k + 1) * step;
    const bool last = k == n - 1;
    // Only the samples near the interval matter: those from the one before it on.
    const auto by_t = [](const sample &a, double t) { return a.t < t; };
    auto from = std::lower_bound(sorted.begin(), sorted.end(), iv.start, by_t);
    if (from != sorted.begin()) --from;
    auto to = std::lower_bound(from, sorted.end(), iv.end, by_t);
    while (to != sorted.end() && to->t <= iv.end) ++to;
    double sum = 0;
    for (auto it = from; it != to; ++it) {
      const sample &s = *it;
      if (s.t < iv.start || s.t > iv.end || (!last && s.t == iv.end)) continue;
      if (iv.count == 0) iv.first = s, iv.min = iv.max = s.v;
      iv.last = s;
      iv.min = std::min(iv.min, s.v);
      iv.max = std::max(iv.max, s.v);
      sum += s.v;
      iv.count++;
    }
    if (iv.count > 0) iv.mean = sum / iv.count;
    // The step curve: each sample's value up to the next one's time, the last one's to now.
    double integral = 0;
    for (auto it = from; it != to; ++it) {
      const double begin = it->t;
      const double end = it + 1 != sorted.end() ? (it + 1)->t : std::max(now, begin);
      const double len = std::min(iv.end, end) - std::max(iv.start, begin);
      if (len > 0) {
        iv.covered += len;
        integral += it->v * len;
      }
    }
    if (iv.covered > 0) iv.twa = integral / iv.covered;
    // In force at the start: InForce, with the search narrowed by bisection.
    const auto after = std::upper_bound(sorted.begin(), sorted.end(), iv.start,
                                        [](double t, const sample &a) { return t < a.t; });
    if (after != sorted.begin()) {
      const sample &best = after[-1];
      if (!(iv.start > now && iv.start > best.t && after == sorted.end())) iv.in_force = best;
    }
    out.push_back(iv);
  }
  return out;
}

}  // namespace model
