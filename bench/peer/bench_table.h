// One figure beside its baseline, printed as a row of a Markdown table so that
// scripts/bench.sh can collect the rows of every benchmark into one table.
#pragma once

#include <cstdio>
#include <string>

namespace bench {

// Whole numbers from 100 on, three significant digits below.
inline std::string Figure(double v) {
  char text[64];
  snprintf(text, sizeof text, v >= 100 || v <= -100 ? "%.0f" : "%.3g", v);
  return text;
}

// ratio is figure / baseline; goal says which side of 1 it should be on, or "-" for none.
inline void Row(const char *figure, double value, const char *unit, const char *baseline,
                double base, const char *goal) {
  printf("| %s | %s %s | %s | %s %s | %.2f | %s |\n", figure, Figure(value).c_str(), unit, baseline,
         Figure(base).c_str(), unit, base != 0 ? value / base : 0.0, goal);
  fflush(stdout);
}

}  // namespace bench
