// The query parameters of qlweb's API, read and checked before anything is asked of the
// historian: times, durations, point lists, counts and the output choices. Each parser returns
// false with a message that names the parameter and the forms it takes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Bounds on what one request may ask for.
constexpr size_t kMaxPointsPerRequest = 32;
constexpr size_t kMaxTimesPerRequest = 1000;
constexpr int64_t kMaxIntervals = 100000;
constexpr int64_t kMaxColumns = 10000;
constexpr size_t kMaxQueryLength = 4096;

// A time as qlquery takes it (epoch seconds, ISO 8601, relative to now).
bool ParseTimeParam(std::string_view name, std::string_view text, double now, double *t,
                    std::string *error);
// A positive duration: seconds ("10", "0.5") or a number with a unit ("250ms", "10s",
// "5min", "2h", "1d", "1w").
bool ParseDuration(std::string_view name, std::string_view text, double *seconds,
                   std::string *error);
// A whole number in [low, high].
bool ParseCount(std::string_view name, std::string_view text, int64_t low, int64_t high, int64_t *n,
                std::string *error);
// A comma-separated list of point names, each valid for the historian, 1 to
// kMaxPointsPerRequest of them, without repeats.
bool ParsePointList(std::string_view name, std::string_view text, std::vector<std::string> *points,
                    std::string *error);
// One point name whole (it may hold a comma), added to `points` as ParsePointList adds each.
bool AddPointName(std::string_view name, std::string_view point, std::vector<std::string> *points,
                  std::string *error);
// A comma-separated list of times, ascending after sorting, at most kMaxTimesPerRequest.
bool ParseTimeList(std::string_view name, std::string_view text, double now,
                   std::vector<double> *times, std::string *error);

// qlquery's FormatNumber (the shortest text that reads back as exactly `v`, plain digits for
// times: "1700000000.25", "12.5", "1e-07"), with "null" for what is not finite in JSON.
std::string Number(double v);

// Constant-time comparison of a presented token with the configured one.
bool SameToken(std::string_view presented, std::string_view expected);
