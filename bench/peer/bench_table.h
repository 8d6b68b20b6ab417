// One figure beside its baseline, printed as a row of a Markdown table so that
// scripts/bench.sh can collect the rows of every benchmark into one table.
#pragma once

#include <cstdio>

namespace bench {

// ratio is figure / baseline; goal says which side of 1 it should be on, or "-" for none.
inline void Row(const char *figure, double value, const char *unit, const char *baseline,
                double base, const char *goal) {
  printf("| %s | %.4g %s | %s | %.4g %s | %.2f | %s |\n", figure, value, unit, baseline, base, unit,
         base != 0 ? value / base : 0.0, goal);
  fflush(stdout);
}

}  // namespace bench
