// The simulator of the point server.
#include "servers/vxserver_sim.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "util/ut_misc.h"

namespace vx {
namespace {

// Turns motion texts or configured points into motions, then moves those points on a server at
// each step. ParseMotions expands a range of names and leaves the motion text to ParseMotion,
// which reads its numbers with ParseNumber. Simulator keeps the motions, a random generator and
// the time of the previous step. Sine, ramp and step values follow from the time alone, while a
// walk starts from the value the server holds.
bool ParseNumber(std::string_view text, double *out) {
  const std::string s(text);
  char *end = nullptr;
  const double v = strtod(s.c_str(), &end);
  // A number must use up the whole text, so "5x" fails, and the finite test refuses "nan", "inf"
  // and an overflow such as "1e999".
  if (s.empty() || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseMotion(std::string_view text, Motion *motion, std::string *error) {
  // The last '=' separates name and motion, so a name may contain one itself: "A=B=sine" moves the
  // point A=B.
  const size_t eq = text.rfind('=');
  if (eq == std::string_view::npos) {
    *error = "expected NAME=KIND[,AMPLITUDE[,PERIOD[,OFFSET]]]";
    return false;
  }
  Motion s;
  s.point = std::string(text.substr(0, eq));
  if (!ValidPointName(s.point)) {
    *error = "bad point name";
    return false;
  }
  std::vector<std::string_view> parts;
  // Empty pieces are kept, so "sine,,30" fails as a bad number instead of taking the default
  // amplitude.
  for (std::string_view rest = text.substr(eq + 1);;) {
    const size_t comma = rest.find(',');
    parts.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  const std::string_view kind = parts[0];
  if (kind == "sine") {
    s.kind = Motion::Kind::kSine;
  } else if (kind == "ramp") {
    s.kind = Motion::Kind::kRamp;
  } else if (kind == "walk") {
    s.kind = Motion::Kind::kWalk;
  } else if (kind == "step") {
    s.kind = Motion::Kind::kStep;
  } else {
    *error = "unknown kind (sine, ramp, walk or step)";
    return false;
  }
  double *fields[] = {&s.amplitude, &s.period, &s.offset};
  // The kind and three numbers make at most 4 parts, which keeps the index i - 1 below within
  // fields.
  if (parts.size() > 4) {
    *error = "too many numbers";
    return false;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    if (!ParseNumber(parts[i], fields[i - 1])) {
      *error = "bad number";
      return false;
    }
  }
  // ValueAt and the walk both divide by the period.
  if (!(s.period > 0)) {
    *error = "the period must be above 0";
    return false;
  }
  *motion = std::move(s);
  return true;
}

bool ParseMotions(std::string_view text, std::vector<Motion> *out, std::string *error) {
  const size_t eq = text.rfind('=');
  // Only a brace before the last '=' opens a range. Without any '=' the whole text is searched,
  // and ParseMotion reports the error.
  const size_t open = text.substr(0, eq).find('{');
  if (eq == std::string_view::npos || open == std::string_view::npos) {
    Motion m;
    if (!ParseMotion(text, &m, error)) return false;
    out->push_back(std::move(m));
    return true;
  }
  const size_t dots = text.find("..", open);
  const size_t close = text.find('}', open);
  long from = 0, to = 0;
  // The position tests come first because the substr lengths after them rely on their order. Both
  // ends lie between 0 and 1000000000, so to - from cannot overflow; {0..999999} is the widest
  // range from 0.
  if (dots == std::string_view::npos || close == std::string_view::npos || close > eq ||
      dots > close ||
      !UT_ParseLong(std::string(text.substr(open + 1, dots - open - 1)).c_str(), 0,
                    kMaxExpanded * 1000, &from) ||
      !UT_ParseLong(std::string(text.substr(dots + 2, close - dots - 2)).c_str(), 0,
                    kMaxExpanded * 1000, &to) ||
      from > to || to - from >= kMaxExpanded) {
    *error = "a range in a name is {FROM..TO}, FROM <= TO, at most " +
             std::to_string(kMaxExpanded) + " numbers";
    return false;
  }
  // The digits of FROM set the least width: {098..101} gives 098, 099, 100, 101, and {8..11} gives
  // 8, 9, 10, 11.
  const int width = static_cast<int>(dots - open - 1);
  const std::string head(text.substr(0, open));
  const std::string rest(text.substr(close + 1));                  // name tail and motion
  const std::string tail(text.substr(close + 1, eq - close - 1));  // name tail
  // The motion is read once with the first name; the others differ only in their names.
  Motion first;
  char number[32];
  snprintf(number, sizeof number, "%0*ld", width, from);
  // Nothing has been appended yet, so a failure here leaves *out as it was.
  if (!ParseMotion(head + number + rest, &first, error)) return false;
  const size_t start = out->size();
  out->reserve(start + static_cast<size_t>(to - from + 1));
  for (long n = from; n <= to; ++n) {
    snprintf(number, sizeof number, "%0*ld", width, n);
    Motion m = first;
    m.point = head + number + tail;
    out->push_back(std::move(m));
  }
  return true;
}

std::vector<Motion> MotionsOfConfig(const cf::Config &config, const std::string &domain) {
  constexpr double kShortestPeriod = 20;
  constexpr int kPeriods = 100;
  std::vector<Motion> motions;
  for (const cf::PointConfig &p : config.points) {
    if (p.domain != domain) continue;
    Motion m;
    m.point = p.recorded_name();
    m.kind = Motion::Kind::kSine;
    // Limits 10 and 50 give offset 30 and amplitude 20, a sine that just touches both. With one
    // limit missing the defaults stay.
    if (p.low && p.high) {
      m.offset = (*p.low + *p.high) / 2;
      m.amplitude = (*p.high - *p.low) / 2;
    }
    // The size counts the points taken so far in this domain: the first gets 20 s, the hundredth
    // 119 s, the next 20 s again.
    m.period = kShortestPeriod + static_cast<double>(motions.size() % kPeriods);
    motions.push_back(std::move(m));
  }
  return motions;
}

Simulator::Simulator(std::vector<Motion> motions, uint32_t seed)
    : motions_(std::move(motions)), random_(seed) {}

double Simulator::ValueAt(const Motion &s, double t) {
  const double phase = std::fmod(t, s.period) / s.period;  // 0 <= phase < 1
  switch (s.kind) {
    case Motion::Kind::kSine:
      return s.offset + s.amplitude * std::sin(2 * std::numbers::pi * phase);
    case Motion::Kind::kRamp:
      return s.offset + s.amplitude * phase;
    case Motion::Kind::kStep:
      // Even periods hold the offset, odd ones add the amplitude: with period 60, t = 90 lies in
      // period 1 and is high, t = 130 in period 2 and is low.
      return s.offset + (std::fmod(std::floor(t / s.period), 2) != 0 ? s.amplitude : 0);
    case Motion::Kind::kWalk:
      break;
  }
  return s.offset;
}

void Simulator::Step(PointServer *server, uint32_t seconds, uint32_t nanoseconds) {
  const double t = seconds + nanoseconds * 1e-9;
  // On the first step, or when the clock stands still or goes back, no time counts as passed and a
  // walk keeps its value.
  const double dt = last_ > 0 && t > last_ ? t - last_ : 0;
  last_ = t;
  std::normal_distribution<double> normal(0, 1);
  for (const Motion &s : motions_) {
    double v;
    if (s.kind == Motion::Kind::kWalk) {
      const Point *p = server->Find(s.point);
      // A walk starts at its offset when the point is missing or not real. Otherwise it goes on
      // from the server's value, including one that a client wrote.
      const double from = p != nullptr && p->type == kReal ? p->real : s.offset;
      // A Brownian step: its spread grows with the square root of the time passed.
      v = from + s.amplitude * std::sqrt(dt / s.period) * normal(random_);
    } else {
      v = ValueAt(s, t);
    }
    server->SetReal(s.point, v, seconds, nanoseconds);
  }
}

}  // namespace vx
