// Times as people write them and as qlquery prints them: epoch seconds, ISO 8601 in local time
// or UTC, and times relative to now. Used by the query client's commands and its output.
#pragma once

#include <string>
#include <string_view>

enum class TimeStyle { kEpoch, kLocal, kUtc };

// Reads a time: epoch seconds ("1735689600", "1735689600.25"); ISO 8601 dates and times,
// local unless they end in Z or an offset ("2026-12-22", "2026-12-22T06:30",
// "2026-12-22 06:30:15.5", "2026-12-22T05:30:00Z", "2026-12-22T06:30+01:00"); or relative to
// `now` ("now", "-15min", "-2h", "-1d", "now-90s", "+1w"). True with *t in seconds since the
// epoch; false with *error saying what was wrong and which forms are understood.
bool ParseTime(std::string_view text, double now, double *t, std::string *error);

// "epoch", "local" or "utc"; false for anything else.
bool ParseTimeStyle(std::string_view text, TimeStyle *style);

// Epoch seconds in the shortest form that reads back exactly, never with an exponent
// ("1700000000", "1700000000.25"); ISO 8601 with milliseconds,
// "2026-12-22T06:30:15.500+01:00" (local) or "2026-12-22T05:30:15.500Z" (UTC).
std::string FormatTime(double t, TimeStyle style);

// A double in the shortest form that reads back exactly: plain digits from 1e-5 up to 1e21
// ("12.5", "2000000", "0.00001"), else with an exponent ("1e-07", "1e+300"); "nan", "inf".
std::string FormatNumber(double v);

// The same forms written at out (room for kNumberChars), for writers of many rows; each
// returns the end of what it wrote.
constexpr int kNumberChars = 40;
constexpr double kPlainMin = 1e-5, kPlainMax = 1e21;
char *AppendNumber(char *out, double v);
char *AppendEpoch(char *out, double t);

// Seconds east of UTC of the local time at t (0 for UTC).
long UtcOffsetAt(double t);

// The current time in seconds since the epoch.
double NowSeconds();

// What ParseTime understands, for error messages and --help.
extern const char *const kTimeForms;
