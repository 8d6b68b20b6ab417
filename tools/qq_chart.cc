// Chart scripts and the gnuplot run.
#include "tools/qq_chart.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

extern char **environ;

namespace {

// Line colours that stay apart on screen and in print; the eighth repeats the first.
const char *const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e",
                                "#9467bd", "#8c564b", "#e377c2", "#17becf"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Tick labels that fit the span of the range.
const char *TickFormat(double span) {
  if (span <= 15 * 60) return "%H:%M:%S";
  if (span <= 2 * 86400) return "%H:%M";
  if (span <= 60 * 86400) return "%d %b\\n%H:%M";
  return "%Y-%m-%d";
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

double AxisTime(double t, TimeStyle axis) {
  return axis == TimeStyle::kLocal ? t + static_cast<double>(UtcOffsetAt(t)) : t;
}

void WriteChartSample(FILE *data, const sample &s, TimeStyle axis) {
  fprintf(data, "%s %s\n", FormatNumber(AxisTime(s.t, axis)).c_str(), FormatNumber(s.v).c_str());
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

std::string ChartScript(const ChartPlan &plan) {
  const TimeStyle axis = plan.axis == TimeStyle::kLocal ? TimeStyle::kLocal : TimeStyle::kUtc;
  std::string title = plan.title;
  if (title.empty()) {
    if (plan.series.size() <= 3) {
      for (size_t i = 0; i < plan.series.size(); ++i) {
        title += (i ? ", " : "") + plan.series[i].point;
      }
    } else {
      title = std::to_string(plan.series.size()) + " points";
    }
    title += ": " + Readable(plan.t0, axis) + " to " + Readable(plan.t1, axis) +
             (axis == TimeStyle::kLocal ? " local time" : " UTC");
  }
  const std::string output =
      plan.output.empty() || plan.output[0] == '/' ? plan.output : "./" + plan.output;

  std::string s;
  char line[256];
  if (plan.kind == ChartKind::kPng) {
    snprintf(line, sizeof line,
             "set terminal pngcairo size %d,%d enhanced font 'Sans,11' background '#ffffff'\n",
             plan.width, plan.height);
  } else {
    snprintf(line, sizeof line,
             "set terminal svg size %d,%d dynamic enhanced font 'Sans,11' background "
             "'#ffffff'\n",
             plan.width, plan.height);
  }
  s += line;
  s += "set encoding utf8\n";
  s += "set output " + GnuplotQuote(output) + "\n";
  s += "set title " + GnuplotQuote(title) + " noenhanced font ',14'\n";
  s += "set xdata time\nset timefmt '%s'\n";
  s += std::string("set format x '") + TickFormat(plan.t1 - plan.t0) + "'\n";
  snprintf(line, sizeof line, "set xrange [%.17g:%.17g]\n", AxisTime(plan.t0, axis),
           AxisTime(plan.t1, axis));
  s += line;
  s += "set xlabel " + GnuplotQuote(AxisName(axis, plan.t0, plan.t1)) + " noenhanced\n";
  s += "set ylabel 'value' noenhanced\n";
  s += "set offsets 0, 0, graph 0.05, graph 0.05\n";
  s += "set style line 100 lc rgb '#d4d4d4' lw 1 dt solid\n";
  s += "set grid xtics ytics ls 100, ls 100\n";
  s += "set border 3 lc rgb '#404040'\nset tics nomirror out\nset xtics rotate by 0\n";
  s += "set key outside right top vertical Left reverse noenhanced samplen 3 spacing 1.3\n";
  s += "set lmargin 12\n";
  const size_t colours = sizeof kColours / sizeof kColours[0];
  for (size_t i = 0; i < colours; ++i) {
    snprintf(line, sizeof line, "set linetype %zu lc rgb '%s' lw 2\n", i + 1, kColours[i]);
    s += line;
  }
  snprintf(line, sizeof line, "set linetype cycle %zu\n", colours);
  s += line;
  s += "plot ";
  for (size_t i = 0; i < plan.series.size(); ++i) {
    // The historian's series is already a step curve (hold samples across gaps): lines between
    // its samples draw it as it is.
    s += (i ? ", \\\n     " : "") + GnuplotQuote(plan.series[i].data_file) +
         " using ($1):($2) with lines lt " + std::to_string(i + 1) + " title " +
         GnuplotQuote(plan.series[i].point);
  }
  s += "\n";
  return s;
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
