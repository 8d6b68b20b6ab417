// Small helpers the benchmark mains share: the programs of the build, durations in seconds,
// times as request words and the median of runs.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "servers/sv_launch.h"

namespace bench {

// The program `name` of the build folder `dir` ($QL_BUILD_DIR, else "."): Program("qlweb",
// "qlweb").
inline std::string Program(const std::string &dir, const std::string &name) {
  return sv::BuildDir() + "/" + dir + "/" + name;
}

inline double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A time in epoch seconds that reads back exactly.
inline std::string Epoch(double t) {
  char text[40];
  snprintf(text, sizeof text, "%.17g", t);
  return text;
}

// The middle of the runs; 0 for none.
// Ends `pid` with SIGTERM, and with SIGKILL when it has not ended within `patience`; reaps it.
inline void StopAndReap(pid_t pid, std::chrono::seconds patience) {
  kill(pid, SIGTERM);
  int status = 0;
  if (!sv::WaitExit(pid, std::chrono::steady_clock::now() + patience, &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace bench
