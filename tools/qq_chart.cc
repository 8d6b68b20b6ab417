// Chart scripts and the gnuplot run.
#include "tools/qq_chart.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iterator>

extern char **environ;

namespace {

// Line colours that stay apart on screen and in print; pens 9 to 16 take them again dashed.
const char *const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e",
                                "#9467bd", "#8c564b", "#e377c2", "#17becf"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Tick labels that fit the span of the range; "\n" is a line break in gnuplot's double quotes.
const char *TickFormat(double span) {
  if (span <= 15 * 60) return "%H:%M:%S";
  if (span <= 2 * 86400) return "%H:%M";
  if (span <= 60 * 86400) return "%d %b\n%H:%M";
  return "%Y-%m-%d";
}

// Steps between ticks: below a day, round times of day; from a day on, midnights.
constexpr double kTickSteps[] = {1,       2,       5,        10,      15,     30,     60,
                                 120,     300,     600,      900,     1800,   3600,   7200,
                                 10800,   21600,   43200,    86400,   172800, 604800, 1209600,
                                 2419200, 7257600, 14515200, 31449600};
constexpr double kDay = 86400;

bool ZoneTime(double t, TimeStyle axis, struct tm *tm) {
  const auto seconds = static_cast<time_t>(std::floor(t));
  return axis == TimeStyle::kUtc ? gmtime_r(&seconds, tm) != nullptr
                                 : localtime_r(&seconds, tm) != nullptr;
}

std::string Label(double t, TimeStyle axis, const char *format) {
  struct tm tm {};
  if (!ZoneTime(t, axis, &tm)) return {};
  char text[64];
  const size_t n = strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}

// The midnight of the zone that begins the day after `days` days from the day of t.
double Midnight(double t, TimeStyle axis, int days) {
  struct tm tm {};
  if (!ZoneTime(t, axis, &tm)) return NAN;
  tm.tm_mday += days;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<double>(axis == TimeStyle::kUtc ? timegm(&tm) : mktime(&tm));
}

// "time (local, UTC+01:00), 2026-12-22": the zone, and the dates when the tick labels show
// none.
std::string AxisName(TimeStyle axis, double t0, double t1) {
  std::string name = "time (UTC)";
  if (axis == TimeStyle::kLocal) {
    const long off = UtcOffsetAt(t0);
    const long a = off < 0 ? -off : off;
    char text[64];
    snprintf(text, sizeof text, "time (local, UTC%c%02ld:%02ld)", off < 0 ? '-' : '+', a / 3600,
             a % 3600 / 60);
    name = text;
    if (UtcOffsetAt(t1) != off) name += " with a change of daylight saving time";
  }
  if (t1 - t0 > 2 * 86400) return name;
  const TimeStyle style = axis == TimeStyle::kLocal ? TimeStyle::kLocal : TimeStyle::kUtc;
  const std::string d0 = FormatTime(t0, style).substr(0, 10),
                    d1 = FormatTime(t1, style).substr(0, 10);
  return name + ", " + d0 + (d1 != d0 ? " to " + d1 : "");
}

// "2026-12-22 06:30:00" in the axis's time.
std::string Readable(double t, TimeStyle axis) {
  std::string s = FormatTime(t, axis == TimeStyle::kLocal ? TimeStyle::kLocal : TimeStyle::kUtc);
  return s.substr(0, 10) + " " + s.substr(11, 8);
}

// A double-quoted gnuplot string of a tick label: only our own digits, names and line breaks.
std::string TickQuote(const std::string &label) {
  std::string out = "\"";
  for (const char c : label) {
    if (c == '\n') {
      out += "\\n";
    } else if (c != '"' && c != '\\') {
      out += c;
    }
  }
  return out + "\"";
}

std::string XTics(const ChartPlan &plan, TimeStyle axis, bool labels) {
  std::string s = "set xtics (";
  const std::vector<TimeTick> ticks =
      TimeTicks(plan.t0, plan.t1, axis, std::max(2, plan.width / 120));
  char at[40];
  for (size_t i = 0; i < ticks.size(); ++i) {
    snprintf(at, sizeof at, " %.17g", ticks[i].t);
    s += (i ? ", " : "") + (labels ? TickQuote(ticks[i].label) : std::string("\"\"")) + at;
  }
  return s + ")\n";
}

std::string Range(double lo, double hi) {
  char text[96];
  const std::string a = std::isnan(lo) ? "*" : FormatNumber(lo),
                    b = std::isnan(hi) ? "*" : FormatNumber(hi);
  snprintf(text, sizeof text, "set yrange [%s:%s]\n", a.c_str(), b.c_str());
  return text;
}

std::string XmlEscape(const std::string &text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The value ticks of a panel `pixels` high over [lo, hi] (the explicit limits first): about
// one per 35 pixels, so that small charts stay readable.
std::string YTics(const ChartPlan &plan, double lo, double hi, int pixels) {
  if (!std::isnan(plan.ymin)) lo = plan.ymin;
  if (!std::isnan(plan.ymax)) hi = plan.ymax;
  const double step = ValueTickStep(lo, hi, std::max(2, pixels / 35));
  if (step == 0) return "set ytics autofreq\n";
  return "set ytics " + FormatNumber(step) + "\n";
}

// A title font that fits the title into the width of the chart.
int TitleFont(const std::string &title, int width, int font) {
  const int fits = static_cast<int>(1.3 * width / std::max<size_t>(title.size(), 1));
  return std::clamp(fits, 6, font + 3);
}

}  // namespace

bool ChartKindOf(std::string_view path, ChartKind *kind) {
  const std::string p = Lower(path);
  const auto ends = [&](const char *ext) {
    const size_t n = strlen(ext);
    return p.size() > n && p.compare(p.size() - n, n, ext) == 0;
  };
  if (ends(".png")) {
    *kind = ChartKind::kPng;
  } else if (ends(".svg")) {
    *kind = ChartKind::kSvg;
  } else {
    return false;
  }
  return true;
}

std::vector<TimeTick> TimeTicks(double t0, double t1, TimeStyle axis, int most) {
  std::vector<TimeTick> ticks;
  if (!(t1 > t0) || most < 1) return ticks;
  const double span = t1 - t0;
  double step = kTickSteps[std::size(kTickSteps) - 1];
  for (const double s : kTickSteps) {
    if (span / s <= most) {
      step = s;
      break;
    }
  }
  const char *format = TickFormat(span);
  if (step >= kDay) {
    const int days = static_cast<int>(step / kDay);
    // From the first midnight at or after t0.
    const int first = Midnight(t0, axis, 0) >= t0 ? 0 : 1;
    for (int d = first; ticks.size() < 1000; d += days) {
      const double t = Midnight(t0, axis, d);
      if (std::isnan(t) || t > t1) break;
      ticks.push_back({t, Label(t, axis, format)});
    }
    return ticks;
  }
  // Round times of day of the zone at the range's start; evenly spaced in UTC from there.
  const double offset = axis == TimeStyle::kUtc ? 0 : static_cast<double>(UtcOffsetAt(t0));
  const double first = std::ceil((t0 + offset) / step) * step - offset;
  for (double t = first; t <= t1 && ticks.size() < 1000; t += step)
    ticks.push_back({t, Label(t, axis, format)});
  return ticks;
}

void WritePlotRows(FILE *data, const std::vector<PlotRow> &rows) {
  char line[2 * kNumberChars + 4];
  const auto point = [&](double t, double v) {
    char *p = AppendEpoch(line, t);
    *p++ = ' ';
    p = AppendNumber(p, v);
    *p++ = '\n';
    fwrite(line, 1, static_cast<size_t>(p - line), data);
  };
  bool open_line = false;
  for (const PlotRow &r : rows) {
    if (std::isnan(r.min)) {
      if (open_line) fputc('\n', data);  // no value in force: the line breaks
      open_line = false;
      continue;
    }
    const double mid = r.start + (r.end - r.start) / 2;
    // The curve comes in at open and leaves at close: pass the extremes in the order that
    // needs no extra stroke.
    const bool rising = std::isnan(r.open) || r.close >= r.open;
    if (!std::isnan(r.open)) point(r.start, r.open);
    point(mid, rising ? r.min : r.max);
    if (r.max != r.min) point(mid, rising ? r.max : r.min);
    point(r.end, r.close);
    open_line = true;
  }
}

double ValueTickStep(double lo, double hi, int most) {
  if (!(hi > lo) || !std::isfinite(hi - lo) || most < 1) return 0;
  const double raw = (hi - lo) / most;
  double step = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    if (step * m >= raw) return step * m;
  }
  return step * 10;
}

int PlotColumns(const ChartPlan &plan) {
  return std::clamp(plan.width, 1, 100000);
}

std::string SvgWithTitle(const std::string &svg, const std::string &title) {
  const size_t at = svg.find("<title>");
  const size_t end = at == std::string::npos ? at : svg.find("</title>", at);
  if (end == std::string::npos) return svg;
  return svg.substr(0, at + 7) + XmlEscape(title) + svg.substr(end);
}

bool ScriptSafe(std::string_view text) {
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

std::string GnuplotQuote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string ChartTitle(const ChartPlan &plan) {
  const TimeStyle axis = plan.axis == TimeStyle::kLocal ? TimeStyle::kLocal : TimeStyle::kUtc;
  if (!plan.title.empty()) return plan.title;
  std::string title;
  if (plan.series.size() <= 3) {
    for (size_t i = 0; i < plan.series.size(); ++i) title += (i ? ", " : "") + plan.series[i].point;
  } else {
    title = std::to_string(plan.series.size()) + " points";
  }
  return title + ": " + Readable(plan.t0, axis) + " to " + Readable(plan.t1, axis) +
         (axis == TimeStyle::kLocal ? " local time" : " UTC");
}

std::string ChartScript(const ChartPlan &plan) {
  const TimeStyle axis = plan.axis == TimeStyle::kLocal ? TimeStyle::kLocal : TimeStyle::kUtc;
  const std::string title = ChartTitle(plan);
  const std::string output =
      plan.output.empty() || plan.output[0] == '/' ? plan.output : "./" + plan.output;
  // Text stays readable on small charts: the font shrinks with the size, down to 8 points.
  const int font = std::clamp(std::min(plan.width / 110, plan.height / 55), 8, 11);
  const bool small = plan.width < 800;

  std::string s;
  char line[256];
  if (plan.kind == ChartKind::kPng) {
    snprintf(line, sizeof line,
             "set terminal pngcairo size %d,%d enhanced font 'Sans,%d' background '#ffffff'\n",
             plan.width, plan.height, font);
  } else {
    snprintf(line, sizeof line,
             "set terminal svg size %d,%d dynamic enhanced font 'Sans,%d' background "
             "'#ffffff'\n",
             plan.width, plan.height, font);
  }
  s += line;
  s += "set encoding utf8\n";
  s += "set output " + GnuplotQuote(output) + "\n";
  // The x axis is seconds since the epoch (UTC); the tick labels name the zone's times.
  snprintf(line, sizeof line, "set xrange [%.17g:%.17g]\n", plan.t0, plan.t1);
  s += line;
  s += Range(plan.ymin, plan.ymax);
  s += "set offsets 0, 0, graph 0.05, graph 0.05\n";
  s += "set style line 100 lc rgb '#d4d4d4' lw 1 dt solid\n";
  s += "set grid xtics ytics ls 100, ls 100\n";
  s += "set border 3 lc rgb '#404040'\nset tics nomirror out\nset xtics rotate by 0\n";
  s += small ? "set key inside left top vertical Left reverse noenhanced samplen 2 opaque\n"
             : "set key outside right top vertical Left reverse noenhanced samplen 3 spacing 1.3\n";
  s += small ? "set lmargin 9\n" : "set lmargin 12\n";
  const size_t colours = sizeof kColours / sizeof kColours[0];
  for (size_t i = 0; i < 2 * colours; ++i) {
    snprintf(line, sizeof line, "set linetype %zu lc rgb '%s' lw %s dt %s\n", i + 1,
             kColours[i % colours], small ? "1.5" : "2", i < colours ? "solid" : "2");
    s += line;
  }
  snprintf(line, sizeof line, "set linetype cycle %zu\n", 2 * colours);
  s += line;
  // Tick labels of two lines push the axis name down a line, or it covers their second line.
  const bool two_line_ticks = strchr(TickFormat(plan.t1 - plan.t0), '\n') != nullptr;
  const std::string xlabel = "set xlabel " + GnuplotQuote(AxisName(axis, plan.t0, plan.t1)) +
                             " noenhanced" + (two_line_ticks ? " offset 0,-0.6" : "") + "\n";
  const auto series = [&](size_t i, bool titled) {
    // The rows pass every column's extremes: lines between them draw the step curve.
    return GnuplotQuote(plan.series[i].data_file) + " using 1:2 with lines lt " +
           std::to_string(i + 1) +
           (titled ? " title " + GnuplotQuote(plan.series[i].point) : std::string(" notitle"));
  };
  const int title_font = TitleFont(title, plan.width, font);
  if (!plan.per_pen || plan.series.size() < 2) {
    double lo = NAN, hi = NAN;
    for (const ChartSeries &c : plan.series) {
      lo = std::isnan(lo) ? c.lo : std::min(lo, c.lo);
      hi = std::isnan(hi) ? c.hi : std::max(hi, c.hi);
    }
    s += YTics(plan, lo, hi, plan.height - 120);
    s += "set title " + GnuplotQuote(title) + " noenhanced font '," + std::to_string(title_font) +
         "'\n";
    if (two_line_ticks) s += "set bmargin 4.5\n";
    s += XTics(plan, axis, true) + xlabel;
    s += "set ylabel 'value' noenhanced\n";
    s += "plot ";
    for (size_t i = 0; i < plan.series.size(); ++i) s += (i ? ", \\\n     " : "") + series(i, true);
    return s + "\n";
  }
  // One panel per point, each with its own value axis, the time axis labelled under the last.
  snprintf(line, sizeof line, "set multiplot layout %zu,1 title %s noenhanced font ',%d'\n",
           plan.series.size(), GnuplotQuote(title).c_str(), title_font);
  s += line;
  s += "unset key\nset tmargin 1\nset bmargin 1\n";
  for (size_t i = 0; i < plan.series.size(); ++i) {
    const bool last = i + 1 == plan.series.size();
    if (last) s += (two_line_ticks ? "set bmargin 5\n" : "set bmargin 4\n") + xlabel;
    s += XTics(plan, axis, last);
    s += YTics(plan, plan.series[i].lo, plan.series[i].hi,
               (plan.height - 100) / static_cast<int>(plan.series.size()));
    s += "set ylabel " + GnuplotQuote(plan.series[i].point) + " noenhanced tc lt " +
         std::to_string(i + 1) + "\n";
    s += "plot " + series(i, false) + "\n";
  }
  return s + "unset multiplot\n";
}

bool RunGnuplot(const std::string &script_file, std::string *error) {
  // gnuplot's messages go to a file beside the script, for the error report.
  const std::string messages = script_file + ".log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, messages.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  char program[] = "gnuplot";
  std::string script = script_file;
  char *argv[] = {program, script.data(), nullptr};
  pid_t pid;
  const int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = rc == ENOENT ? "gnuplot is not installed: install the package gnuplot-nox "
                            "(bash scripts/deps.sh)"
                          : std::string("cannot start gnuplot: ") + strerror(rc);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::string text;
  if (FILE *f = fopen(messages.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 4000) text.append(buf, n);
    fclose(f);
  }
  *error = "gnuplot failed" + (text.empty() ? std::string() : ":\n" + text);
  return false;
}
