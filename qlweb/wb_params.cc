// Parameter parsing and number forms of the API.
#include "qlweb/wb_params.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "histclient/hc_client.h"
#include "tools/qq_time.h"

namespace {

// The parts are views into `text`, which must outlive them. Empty parts are kept, so "a,,b" gives
// three and an empty text gives one empty part; the callers' own checks then see them.
std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // With <= a trailing comma still yields its empty part: for "a," start becomes 2, equal to the
  // size, and substr returns an empty view.
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const size_t end = comma == std::string_view::npos ? text.size() : comma;
    parts.push_back(text.substr(start, end - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

std::string Named(std::string_view name) {
  return "parameter \"" + std::string(name) + "\": ";
}

}  // namespace

bool ParseTimeParam(std::string_view name, std::string_view text, double now, double *t,
                    std::string *error) {
  std::string why;
  // Caught here so that an empty value, also one between two commas of a list, gets a message with
  // examples.
  if (text.empty()) {
    *error = Named(name) + "empty; give a time such as now, -1h, 1700000000 or 2026-12-22T06:30";
    return false;
  }
  if (!ParseTime(text, now, t, &why)) {
    *error = Named(name) + why;
    return false;
  }
  return true;
}

// The number is read first and whatever follows it must be a unit: "5min" reads 5, finds 60 and
// gives 300. Without a unit the scale stays 1, so the value is in seconds.
bool ParseDuration(std::string_view name, std::string_view text, double *seconds,
                   std::string *error) {
  struct Unit {
    const char *suffix;
    double seconds;
  };
  static const Unit kUnits[] = {{"ms", 1e-3}, {"s", 1},     {"min", 60},  {"m", 60},
                                {"h", 3600},  {"d", 86400}, {"w", 604800}};
  double value = 0;
  const char *begin = text.data(), *end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  double scale = 1;
  bool ok = ec == std::errc() && ptr != begin;
  if (ok && ptr != end) {
    const std::string_view suffix(ptr, static_cast<size_t>(end - ptr));
    // Text after the number is refused unless it equals a suffix as a whole, so "5mins" and "5
    // min" fail, and "m" cannot match the start of "ms" or "min" whatever the order of the table.
    ok = false;
    for (const Unit &u : kUnits) {
      if (suffix == u.suffix) scale = u.seconds, ok = true;
    }
  }
  *seconds = value * scale;
  // from_chars also accepts "inf" and "nan", and a huge number may overflow once scaled; a NaN
  // would pass the <= 0 test, hence isfinite. *seconds has been written even when the answer is
  // false.
  if (!ok || !std::isfinite(*seconds) || *seconds <= 0) {
    *error = Named(name) + "\"" + std::string(text) +
             "\" is not a positive duration; give seconds (10, 0.5) or a number with ms, s, "
             "min, h, d or w (250ms, 5min, 1d)";
    return false;
  }
  return true;
}

bool ParseCount(std::string_view name, std::string_view text, int64_t low, int64_t high, int64_t *n,
                std::string *error) {
  const char *begin = text.data(), *end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(begin, end, *n);
  // Requiring ptr == end refuses "12x" and "1.5", and ec reports a number too large for int64_t. A
  // number that is merely out of range is already in *n when this fails.
  if (ec != std::errc() || ptr != end || *n < low || *n > high) {
    *error = Named(name) + "\"" + std::string(text) + "\" is not a whole number from " +
             std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  return true;
}

bool ParsePointList(std::string_view name, std::string_view text, std::vector<std::string> *points,
                    std::string *error) {
  if (text.empty()) {
    *error = Named(name) + "no point named; give one or more point names separated by commas";
    return false;
  }
  // Stops at the first bad name; the names before it stay in `points`, so the list is of use only
  // after true.
  for (const std::string_view p : Split(text)) {
    if (!AddPointName(name, p, points, error)) return false;
  }
  return true;
}

// Repeats and the limit are judged against what `points` already holds, so they apply across
// several calls that fill the same list.
bool AddPointName(std::string_view name, std::string_view point, std::vector<std::string> *points,
                  std::string *error) {
  std::string why;
  if (!ValidPointName(point, &why)) {
    *error = Named(name) + why;
    return false;
  }
  if (std::find(points->begin(), points->end(), point) != points->end()) {
    *error = Named(name) + "point " + std::string(point) + " is named twice";
    return false;
  }
  // Testing for equality is enough while the list grows one name at a time through here; a list
  // handed in already longer would slip past it.
  if (points->size() == kMaxPointsPerRequest) {
    *error = Named(name) + "more than " + std::to_string(kMaxPointsPerRequest) +
             " points in one request";
    return false;
  }
  points->emplace_back(point);
  return true;
}

// An empty text is refused, since Split turns it into one empty part that ParseTimeParam rejects.
// Relative times all count from the same `now`.
bool ParseTimeList(std::string_view name, std::string_view text, double now,
                   std::vector<double> *times, std::string *error) {
  for (const std::string_view part : Split(text)) {
    if (times->size() == kMaxTimesPerRequest) {
      *error = Named(name) + "more than " + std::to_string(kMaxTimesPerRequest) + " times";
      return false;
    }
    double t = 0;
    if (!ParseTimeParam(name, part, now, &t, error)) return false;
    times->push_back(t);
  }
  // The order of the request is lost here: "now,-1h" comes out with the earlier time first.
  // Repeated times are kept.
  std::sort(times->begin(), times->end());
  return true;
}

std::string Number(double v) {
  if (!std::isfinite(v)) return "null";
  return FormatNumber(v);
}

bool SameToken(std::string_view presented, std::string_view expected) {
  // Every byte of the longer text is looked at, whatever matches, so the time says nothing.
  const size_t n = std::max(presented.size(), expected.size());
  // A difference in length is noted at the start, because the shorter text is padded with zeros
  // below and would otherwise equal one that ends in zero bytes.
  unsigned diff = presented.size() == expected.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    diff |= static_cast<unsigned>(a ^ b);
  }
  // An empty expected token matches nothing, not even an empty presented one.
  return diff == 0 && !expected.empty();
}
