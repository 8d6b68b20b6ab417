// Reading and writing times for the query client.
#include "tools/qq_time.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

const char *const kTimeForms =
    "epoch seconds (1735689600), ISO 8601 local or UTC (2026-12-22T06:30, "
    "2026-12-22 06:30:15, 2026-12-22T05:30:00Z, 2026-12-22T06:30+01:00) or relative to now "
    "(now, -15min, -2h, -1d)";

namespace {

// Times are read and printed from the epoch to the end of year 9999.
constexpr double kLatest = 253402300800.0;

// The upper bound is the first second of year 10000 in UTC and is itself excluded. NaN fails both
// comparisons and so is refused as well.
bool Representable(double t) {
  return t >= 0 && t < kLatest;
}

// A cursor over the text being read.
struct Reader {
  // A view, not a copy: the text must outlive the reader.
  std::string_view s;
  size_t i = 0;

  bool End() const { return i == s.size(); }
  // The zero at the end lets callers test for a character without checking End first, as it
  // matches none of the digits or signs they look for.
  char Peek() const { return End() ? '\0' : s[i]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++i;
    return true;
  }
  // Exactly `n` digits.
  bool Digits(int n, int *out) {
    // On failure the cursor stays behind the digits already taken; callers give up on the text
    // then and do not try again from there.
    int v = 0;
    for (int k = 0; k < n; ++k) {
      const char c = Peek();
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
      ++i;
    }
    *out = v;
    return true;
  }
  // A decimal number with an optional fraction ("15", "1.5", ".5"); no sign.
  bool Number(double *out) {
    const size_t start = i;
    while (Peek() >= '0' && Peek() <= '9') ++i;
    if (Take('.')) {
      while (Peek() >= '0' && Peek() <= '9') ++i;
    }
    // The characters are collected by hand first, so that from_chars sees no sign, exponent, "inf"
    // or "nan": for "1e5" just the 1 is taken and the e is left for the caller.
    const std::string_view text = s.substr(start, i - start);
    if (text.empty() || text == ".") return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
  }
};

bool LeapYear(int y) {
  // 2000 and 2024 are leap years, 1900 and 2100 are not.
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, as it indexes the table; ParseIso checks the month before it calls this.
int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// Seconds of a unit word of a relative time; 0 when it is none.
double UnitSeconds(std::string_view u) {
  static const struct {
    const char *name;
    double seconds;
  } kUnits[] = {{"s", 1},         {"sec", 1},     {"secs", 1},     {"second", 1},  {"seconds", 1},
                {"m", 60},        {"min", 60},    {"mins", 60},    {"minute", 60}, {"minutes", 60},
                {"h", 3600},      {"hr", 3600},   {"hrs", 3600},   {"hour", 3600}, {"hours", 3600},
                {"d", 86400},     {"day", 86400}, {"days", 86400}, {"w", 604800},  {"week", 604800},
                {"weeks", 604800}};
  for (const auto &unit : kUnits) {
    if (u == unit.name) return unit.seconds;
  }
  return 0;
}

// "now", "now-15min", "-15min", "+2h": true when the text has this form (then *t is set).
bool ParseRelative(std::string_view text, double now, double *t) {
  // For "-15min" the sign is -1, the amount 15 and the unit 60, giving now - 900. Blanks are not
  // skipped, and a number without a unit is refused.
  Reader r{text};
  const bool has_now = text.substr(0, 3) == "now";
  if (has_now) r.i = 3;
  if (r.End()) {
    if (!has_now) return false;
    *t = now;
    return true;
  }
  double sign;
  if (r.Take('-')) {
    sign = -1;
  } else if (r.Take('+')) {
    sign = 1;
  } else {
    return false;
  }
  double amount;
  if (!r.Number(&amount)) return false;
  const double unit = UnitSeconds(text.substr(r.i));
  if (unit == 0) return false;
  *t = now + sign * amount * unit;
  return true;
}

// "1735689600" or "1735689600.25".
bool ParseEpoch(std::string_view text, double *t) {
  Reader r{text};
  double v;
  // Requiring the end of the text is what leaves dates to ParseIso: "2026-12-22" stops at the
  // first dash. A bare "2026" does pass, as 2026 seconds after the epoch.
  if (!r.Number(&v) || !r.End() || !std::isfinite(v)) return false;
  *t = v;
  return true;
}

// YYYY-MM-DD[(T| )HH:MM[:SS[.fraction]]][Z|(+|-)HH[:MM]]
bool ParseIso(std::string_view text, double *t) {
  Reader r{text};
  int year, month, day, hour = 0, minute = 0, second = 0;
  double fraction = 0;
  if (!r.Digits(4, &year) || !r.Take('-') || !r.Digits(2, &month) || !r.Take('-') ||
      !r.Digits(2, &day)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  if (r.Take('T') || r.Take(' ')) {
    if (!r.Digits(2, &hour) || !r.Take(':') || !r.Digits(2, &minute)) return false;
    if (r.Take(':')) {
      if (!r.Digits(2, &second)) return false;
      if (r.Peek() == '.' || r.Peek() == ',') {
        const size_t start = r.i;
        ++r.i;
        while (r.Peek() >= '0' && r.Peek() <= '9') ++r.i;
        if (r.i == start + 1) return false;
        // The fraction may follow a point or a comma; it is rebuilt with a point, so ",5" and ".5"
        // both give 0.5.
        std::string digits = "0." + std::string(text.substr(start + 1, r.i - start - 1));
        fraction = std::strtod(digits.c_str(), nullptr);
      }
    }
    // Neither 24:00 nor a leap second written as :60 is accepted.
    if (hour > 23 || minute > 59 || second > 59) return false;
  }
  bool utc = false;
  long offset = 0;
  if (r.Take('Z')) {
    utc = true;
  } else if (r.Peek() == '+' || r.Peek() == '-') {
    const long sign = r.Peek() == '-' ? -1 : 1;
    ++r.i;
    int oh, om = 0;
    if (!r.Digits(2, &oh)) return false;
    if (r.Take(':')) {
      // The offset's minutes may follow a colon, follow directly or be absent: +01:00, +0100 and
      // +01 mean the same.
      if (!r.Digits(2, &om)) return false;
    } else if (!r.End() && !r.Digits(2, &om)) {
      return false;
    }
    if (oh > 23 || om > 59) return false;
    utc = true;
    offset = sign * (oh * 3600L + om * 60L);
  }
  // Refuses trailing text, such as anything after a Z.
  if (!r.End()) return false;

  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  time_t seconds;
  if (utc) {
    // The offset is subtracted because local time east of UTC is ahead: 06:30+01:00 is 05:30 UTC.
    // timegm reads the fields as UTC whatever the machine's zone is.
    seconds = timegm(&tm) - offset;
  } else {
    tm.tm_isdst = -1;  // the zone's rule for that date decides
    seconds = mktime(&tm);
    // mktime returns -1 for failure, but -1 is also the second before the epoch, for example
    // 1970-01-01T00:59:59 one hour east of UTC. Around those years it is taken as a time, and
    // ParseTime then refuses it as lying before 1970.
    if (seconds == static_cast<time_t>(-1) && !(year == 1969 || year == 1970)) return false;
  }
  *t = static_cast<double>(seconds) + fraction;
  return true;
}

}  // namespace

bool ParseTime(std::string_view text, double now, double *t, std::string *error) {
  double v;
  // The first form that matches decides. The range is checked afterwards, so a relative time that
  // reaches back before 1970 gets the range message, not the one about unreadable text. *t is
  // written only on success.
  if (!ParseRelative(text, now, &v) && !ParseEpoch(text, &v) && !ParseIso(text, &v)) {
    *error = "cannot read the time \"" + std::string(text) + "\": write " + kTimeForms;
    return false;
  }
  if (!Representable(v)) {
    *error = "the time \"" + std::string(text) + "\" lies before 1970 or after 9999";
    return false;
  }
  *t = v;
  return true;
}

bool ParseTimeStyle(std::string_view text, TimeStyle *style) {
  if (text == "epoch") {
    *style = TimeStyle::kEpoch;
  } else if (text == "local") {
    *style = TimeStyle::kLocal;
  } else if (text == "utc") {
    *style = TimeStyle::kUtc;
  } else {
    return false;
  }
  return true;
}

char *AppendNumber(char *out, double v) {
  // Writes no terminating zero; callers use the returned end. A NaN prints the same whatever its
  // sign.
  if (std::isnan(v)) return std::copy_n("nan", 3, out);
  if (std::isinf(v)) return v > 0 ? std::copy_n("inf", 3, out) : std::copy_n("-inf", 4, out);
  // Plain digits where they stay short; the exponent form only for the very large and small.
  const double a = std::fabs(v);
  // Zero needs its own test because it lies below kPlainMin. The longest plain form, a sign,
  // "0.0000" and 17 digits, takes 24 characters and so fits in kNumberChars.
  const bool plain = a == 0 || (a >= kPlainMin && a < kPlainMax);
  return std::to_chars(out, out + kNumberChars, v,
                       plain ? std::chars_format::fixed : std::chars_format::general)
      .ptr;
}

char *AppendEpoch(char *out, double t) {
  // Every time of a history (after 1970, before the year 3e13) comes out in plain digits.
  return AppendNumber(out, t);
}

std::string FormatNumber(double v) {
  char text[kNumberChars];
  return std::string(text, AppendNumber(text, v));
}

long UtcOffsetAt(double t) {
  if (!Representable(t)) return 0;
  // floor picks the second that contains t, so a fraction cannot move the lookup past a change of
  // daylight saving time.
  const time_t seconds = static_cast<time_t>(std::floor(t));
  struct tm tm {};
  if (localtime_r(&seconds, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

std::string FormatTime(double t, TimeStyle style) {
  // A time outside the printable range falls back to plain seconds in every style, which also
  // keeps NaN and infinity away from the conversion to time_t below.
  if (style == TimeStyle::kEpoch || !Representable(t)) {
    char text[kNumberChars];
    return std::string(text, AppendEpoch(text, t));
  }
  // Whole milliseconds first, so that 59.9996 s reads as the next second, not as "60.000".
  const double ms_total = std::round(t * 1000.0);
  const double whole = std::floor(ms_total / 1000.0);
  // The remainder lies between 0 and 999, because whole is the floor of the same rounded count.
  const int ms = static_cast<int>(ms_total - whole * 1000.0);
  const time_t seconds = static_cast<time_t>(whole);
  struct tm tm {};
  if (style == TimeStyle::kUtc ? gmtime_r(&seconds, &tm) == nullptr
                               : localtime_r(&seconds, &tm) == nullptr) {
    return FormatNumber(t);
  }
  char text[64];
  const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(text, n);
  snprintf(text, sizeof text, ".%03d", ms);
  out += text;
  if (style == TimeStyle::kUtc) return out + "Z";
  const long off = tm.tm_gmtoff;
  // The sign is split off first, since / and % on a negative number would put a minus into both
  // parts: -12600 gives a = 12600 and prints as -03:30.
  const long a = off < 0 ? -off : off;
  snprintf(text, sizeof text, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  return out + text;
}

double NowSeconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // At present-day times a double resolves about a quarter of a microsecond, so the last
  // nanosecond digits are lost.
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}
