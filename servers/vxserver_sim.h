// The point server's simulator: moves the values of named points by itself at a fixed rate, so
// that a node has live data without a plant. A point is given as
//   NAME=KIND[,AMPLITUDE[,PERIOD[,OFFSET]]]
// with KIND one of sine, ramp, walk, step; defaults: amplitude 1, period 60 s, offset 0.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/cf_config.h"
#include "servers/vxserver_core.h"

namespace vx {

struct Motion {
  enum class Kind { kSine, kRamp, kWalk, kStep };
  std::string point;
  Kind kind = Kind::kSine;
  double amplitude = 1;
  double period = 60;  // seconds; for walk, the time over which a step of amplitude is typical
  double offset = 0;
};

// Reads one motion; false with `error` set when it is not one.
bool ParseMotion(std::string_view text, Motion *motion, std::string *error);

// Reads a motion whose name may hold one range {FROM..TO} (FROM <= TO, at most kMaxExpanded
// numbers): one motion per number, written with at least as many digits as FROM has, so
// P{001..250}=sine gives P001 to P250. Without a range, the motion itself. The motions are
// appended to *out; false with `error` (and *out unchanged) when the text is not one.
constexpr long kMaxExpanded = 1000000;
bool ParseMotions(std::string_view text, std::vector<Motion> *out, std::string *error);

// One motion for every point of the configuration `config` that belongs to `domain`, under the
// name the point server keeps (the point's recorded name): a sine across its normal range
// (amplitude 1 around 0 when it has none), the periods spread from 20 to 119 s so that the
// points do not move alike.
std::vector<Motion> MotionsOfConfig(const cf::Config &config, const std::string &domain);

class Simulator {
 public:
  Simulator(std::vector<Motion> motions, uint32_t seed);
  // Sets every simulated point to its value at time `t` (seconds since the epoch). sine, ramp
  // and step are functions of t; walk moves from the point's current value by a random step.
  void Step(PointServer *server, uint32_t seconds, uint32_t nanoseconds);
  // The value of a point that is a function of time (not walk).
  static double ValueAt(const Motion &motion, double t);

 private:
  std::vector<Motion> motions_;
  std::mt19937 random_;
  double last_ = 0;  // time of the previous step, 0 before the first
};

}  // namespace vx
