// qlquery: reads a point's history from the historian of this node, draws trend charts and
// sends the maintenance requests.
//
//   qlquery range POINT [--from T] [--to T] [--format csv|json|table] [--time epoch|local|utc]
//   qlquery summary POINT... [--from T] [--to T] [--format ...] [--time ...]
//   qlquery chart POINT... [--from T] [--to T] -o FILE.png|FILE.svg [--title TEXT]
//                 [--time local|utc] [--size WxH]
//   qlquery flush | start-new-file | delete-old-files --before T [--yes]
//
// Exit status: 0 ok, 1 failed, 2 usage.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "histclient/hc_client.h"
#include "histclient/hc_ipc.h"
#include "platform/pf_node.h"
#include "tools/qq_chart.h"
#include "tools/qq_output.h"
#include "tools/qq_time.h"
#include "util/ql_version.h"

namespace {

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

// The points the historian records: its ten built-in points.
const char *const kBuiltInPoints[] = {
    "Ferolt_14_0117", "Ferolt_14_0502", "Ferolt_14_0304", "Ferolt_13_0502", "Ferolt_14_0303",
    "Ferolt_24_0117", "Ferolt_24_0502", "Ferolt_24_0304", "Ferolt_23_0502", "Ferolt_24_0303"};

// A failure that ends the command with the given exit status; the message says what to do.
struct Failure {
  int status;
  std::string message;
  bool unknown_point = false;  // the historian does not record the point
};

[[noreturn]] void Fail(int status, const std::string &message) {
  throw Failure{status, message};
}

std::string KnownPoints() {
  std::string list;
  for (const char *p : kBuiltInPoints) list += std::string(list.empty() ? "" : ", ") + p;
  return list;
}

struct Options {
  std::string node;
  std::string from = "-1h", to = "now";
  std::string format = "csv", time;
  std::vector<std::string> points;
  std::string output, title, size = "1280x640";
  std::string before;
  bool yes = false;
};

struct Range {
  double t0, t1;
};

double ReadTime(const std::string &text, const char *option, double now) {
  double t;
  std::string error;
  if (!ParseTime(text, now, &t, &error)) Fail(kUsage, std::string(option) + ": " + error);
  return t;
}

// The range of a command over points, once its point names are checked.
Range ReadRangeOptions(const Options &o) {
  for (const std::string &p : o.points) {
    std::string why;
    if (!ValidPointName(p, &why)) Fail(kUsage, why);
  }
  const double now = NowSeconds();
  Range r{ReadTime(o.from, "--from", now), ReadTime(o.to, "--to", now)};
  if (!(r.t0 < r.t1)) {
    Fail(kUsage, "--from (" + FormatTime(r.t0, TimeStyle::kLocal) + ") must lie before --to (" +
                     FormatTime(r.t1, TimeStyle::kLocal) + ")");
  }
  return r;
}

OutputFormat ReadFormat(const Options &o) {
  OutputFormat f;
  if (!ParseOutputFormat(o.format, &f)) Fail(kUsage, "--format takes csv, json or table");
  return f;
}

// Epoch seconds for machines (CSV, JSON), local time for people (table), unless --time says.
TimeStyle ReadStyle(const Options &o, OutputFormat f) {
  if (o.time.empty()) return f == OutputFormat::kTable ? TimeStyle::kLocal : TimeStyle::kEpoch;
  TimeStyle s;
  if (!ParseTimeStyle(o.time, &s)) Fail(kUsage, "--time takes epoch, local or utc");
  return s;
}

// The historian of this node, or a failure that says how to start it.
std::unique_ptr<IpcTransport> Connect() {
  auto t = std::make_unique<IpcTransport>();
  std::string error;
  const std::string node = pf::NodeDirPath();
  const std::string start = "Is the node started? Start it with: bash tools/qlnode start --node " +
                            node +
                            " (--simulate for simulated points); bash tools/qlnode status --node " +
                            node + " shows what runs";
  switch (t->Connect(&error)) {
    case IpcTransport::Connected::kOk:
      return t;
    case IpcTransport::Connected::kNoNameServer:
      Fail(kFailed, "no name server on this node (node directory " + node + ": " + error +
                        "), so no historian registered as \"quorlog\". " + start);
    case IpcTransport::Connected::kNoHistorian:
      Fail(kFailed, "no historian registered as \"quorlog\" on this node (node directory " + node +
                        "). " + start);
    case IpcTransport::Connected::kSetupFailed:
      break;
  }
  Fail(kFailed, "cannot set up the client on node directory " + node + ": " + error);
}

// The failure of a request, with what to do about it.
[[noreturn]] void RequestFailed(const Outcome &o, const std::string &what) {
  switch (o.code) {
    case Outcome::kRefused:
      Fail(kFailed, "the historian answered ERROR to " + what +
                        "; its messages are in quorlog.log in the node directory");
    case Outcome::kUnreachable:
      Fail(kFailed,
           what + ": " + o.detail + ". Is the historian still running? (bash tools/qlnode status)");
    case Outcome::kBadReply:
    case Outcome::kBadArgument:
    case Outcome::kOk:
      break;
  }
  Fail(kFailed, what + ": " + o.detail);
}

// Shows how far a long read has come when standard error is a terminal.
class Progress {
 public:
  explicit Progress(std::string point)
      : point_(std::move(point)), tty_(isatty(STDERR_FILENO) == 1), start_(Clock::now()) {}
  ~Progress() {
    if (shown_) fputs("\r\033[K", stderr);
  }
  void Total(int32_t total) { total_ = total; }
  void Done(int32_t done) {
    if (!tty_ || total_ <= 0) return;
    const auto now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(200)) {
      return;
    }
    last_ = now;
    shown_ = true;
    fprintf(stderr, "\r\033[Kqlquery: %s: %d of %d samples (%d%%)", point_.c_str(), done, total_,
            static_cast<int>(100.0 * done / total_));
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::string point_;
  bool tty_;
  Clock::time_point start_, last_;
  int32_t total_ = 0;
  bool shown_ = false;
};

// Reads one point's range page by page, giving every sample to `each`. The historian adds the
// samples around the range that give its values at the start and the end: the last one before
// it and, when the range ends inside the data, the first one after it. Returns the number of
// samples that tell a value inside the range (t up to t1); a lone sample after the range tells
// none and is not given to `each`.
int32_t Stream(HistorianClient *client, const std::string &point, const Range &r,
               const std::function<void(const sample &)> &each) {
  Progress progress(point);
  int32_t known = 0;
  const RangeResult result = ReadRange(
      client, point, r.t0, r.t1, [&](int32_t n) { progress.Total(n); },
      [&](std::span<const sample> page, int32_t done) {
        for (const sample &s : page) {
          if (s.t > r.t1 && known == 0) break;  // samples come in time order
          if (s.t <= r.t1) ++known;
          each(s);
        }
        progress.Done(done);
        return known > 0;  // a first page wholly after the range: so is the rest
      });
  if (result.outcome.code == Outcome::kRefused && result.id == 0) {
    throw Failure{
        kFailed,
        "the historian does not record the point \"" + point + "\". It records: " + KnownPoints(),
        true};
  }
  if (!result.outcome.ok()) RequestFailed(result.outcome, "reading " + point);
  return known;
}

std::string NoSamples(const std::string &point, const Range &r) {
  return "no samples of " + point + " from " + FormatTime(r.t0, TimeStyle::kLocal) + " to " +
         FormatTime(r.t1, TimeStyle::kLocal) +
         ". Try a wider range (for example --from -1d), or check that the point changes "
         "(vxpoint read " +
         point + ")";
}

// What range and summary share: the points and options checked, then the historian found.
struct Listing {
  explicit Listing(const Options &o)
      : range(ReadRangeOptions(o)),
        format(ReadFormat(o)),
        style(ReadStyle(o, format)),
        transport(Connect()),
        client(transport.get()) {}

  Range range;
  OutputFormat format;
  TimeStyle style;
  std::unique_ptr<IpcTransport> transport;
  HistorianClient client;
};

int RunRange(const Options &o) {
  Listing l(o);
  const Range &r = l.range;
  HistorianClient &client = l.client;
  RowWriter out(l.format, l.style, SampleColumns(), stdout);
  const int32_t n = Stream(&client, o.points[0], r, [&](const sample &s) {
    out.Row({Cell::Time(s.t), Cell::Number(s.v)});
  });
  if (n == 0) Fail(kFailed, NoSamples(o.points[0], r));
  out.Finish();
  return kOk;
}

int RunSummary(const Options &o) {
  Listing l(o);
  const Range &r = l.range;
  HistorianClient &client = l.client;
  RowWriter out(l.format, l.style,
                {{"point", Cell::kText},
                 {"count", Cell::kNumber},
                 {"first_t", Cell::kTime},
                 {"first_v", Cell::kNumber},
                 {"last_t", Cell::kTime},
                 {"last_v", Cell::kNumber},
                 {"min", Cell::kNumber},
                 {"max", Cell::kNumber}},
                stdout);
  int status = kOk;
  for (const std::string &point : o.points) {
    sample first{}, last{};
    double lo = 0, hi = 0;
    int32_t seen = 0;
    try {
      Stream(&client, point, r, [&](const sample &s) {
        if (seen++ == 0) {
          first = s;
          lo = hi = s.v;
        }
        last = s;
        lo = std::min(lo, s.v);
        hi = std::max(hi, s.v);
      });
    } catch (const Failure &failure) {
      // One point the historian does not record does not hide the others.
      if (!failure.unknown_point) throw;
      fprintf(stderr, "qlquery: %s\n", failure.message.c_str());
      status = kFailed;
      continue;
    }
    if (seen == 0) {
      fprintf(stderr, "qlquery: %s\n", NoSamples(point, r).c_str());
      status = kFailed;
      out.Row({Cell::Text(point), Cell::Number(0), Cell::Text(""), Cell::Text(""), Cell::Text(""),
               Cell::Text(""), Cell::Text(""), Cell::Text("")});
      continue;
    }
    out.Row({Cell::Text(point), Cell::Number(seen), Cell::Time(first.t), Cell::Number(first.v),
             Cell::Time(last.t), Cell::Number(last.v), Cell::Number(lo), Cell::Number(hi)});
  }
  out.Finish();
  return status;
}

// A private directory for the chart's data files and script, removed with the object.
class TempDir {
 public:
  TempDir() {
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qlquery-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      Fail(kFailed, "cannot make a temporary directory: " + std::string(strerror(errno)));
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

int RunChart(const Options &o) {
  const Range r = ReadRangeOptions(o);
  ChartPlan plan;
  if (!ChartKindOf(o.output, &plan.kind)) {
    Fail(kUsage, "-o takes a file name ending in .png or .svg");
  }
  if (!ScriptSafe(o.output) || !ScriptSafe(o.title)) {
    Fail(kUsage, "the output name and the title may hold no control characters");
  }
  plan.output = o.output;
  plan.title = o.title;
  char tail = 0;
  if (sscanf(o.size.c_str(), "%dx%d%c", &plan.width, &plan.height, &tail) != 2 ||
      plan.width < 200 || plan.height < 150 || plan.width > 10000 || plan.height > 10000) {
    Fail(kUsage, "--size takes WIDTHxHEIGHT in pixels, from 200x150 to 10000x10000");
  }
  plan.t0 = r.t0;
  plan.t1 = r.t1;
  plan.axis = TimeStyle::kLocal;
  if (!o.time.empty() && (!ParseTimeStyle(o.time, &plan.axis) || plan.axis == TimeStyle::kEpoch)) {
    Fail(kUsage, "--time of a chart takes local or utc");
  }
  auto transport = Connect();
  HistorianClient client(transport.get());
  TempDir dir;
  int32_t total = 0;
  for (size_t i = 0; i < o.points.size(); ++i) {
    const std::string file = dir.path() + "/series" + std::to_string(i) + ".dat";
    FILE *data = fopen(file.c_str(), "w");
    if (data == nullptr) Fail(kFailed, "cannot write " + file + ": " + strerror(errno));
    int32_t n = 0;
    try {
      n = Stream(&client, o.points[i], r,
                 [&](const sample &s) { WriteChartSample(data, s, plan.axis); });
    } catch (...) {
      fclose(data);
      throw;
    }
    if (fclose(data) != 0) Fail(kFailed, "cannot write " + file + ": " + strerror(errno));
    if (n == 0) {
      fprintf(stderr, "qlquery: %s; it is left out of the chart\n",
              NoSamples(o.points[i], r).c_str());
      continue;
    }
    total += n;
    plan.series.push_back({o.points[i], file});
  }
  if (plan.series.empty()) Fail(kFailed, "nothing to draw: no point has samples in the range");
  const std::string script = dir.path() + "/chart.gp";
  FILE *f = fopen(script.c_str(), "w");
  if (f == nullptr) Fail(kFailed, "cannot write " + script + ": " + strerror(errno));
  const std::string text = ChartScript(plan);
  const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
  if (fclose(f) != 0 || !written) Fail(kFailed, "cannot write " + script);
  std::string error;
  if (!RunGnuplot(script, &error)) Fail(kFailed, error);
  std::error_code ec;
  if (std::filesystem::file_size(o.output, ec) == 0 || ec) {
    Fail(kFailed, "gnuplot wrote no chart to " + o.output);
  }
  fprintf(stderr, "qlquery: wrote %s: %zu point(s), %d samples\n", o.output.c_str(),
          plan.series.size(), total);
  return kOk;
}

int RunMaintenance(const std::string &what, const std::function<Outcome(HistorianClient *)> &call) {
  auto transport = Connect();
  HistorianClient client(transport.get());
  const Outcome o = call(&client);
  if (!o.ok()) RequestFailed(o, what);
  printf("EOK\n");
  return kOk;
}

// The historian refuses a second start on one day: today's files exist and go on, which is
// what was asked for. A file that could not be started is in the historian's log.
int RunStartNewFile() {
  auto transport = Connect();
  HistorianClient client(transport.get());
  const Outcome o = client.StartNewFile();
  if (o.code == Outcome::kRefused) {
    printf("today's data files exist already: recording goes on in them (no new file started)\n");
    return kOk;
  }
  if (!o.ok()) RequestFailed(o, "start_new_file");
  printf("EOK\n");
  return kOk;
}

int RunDeleteOldFiles(const Options &o) {
  const double now = NowSeconds();
  const double cutoff = ReadTime(o.before, "--before", now);
  if (!o.yes) {
    fprintf(stderr,
            "Delete every data file of every point whose samples all lie before %s?\n"
            "%sThis cannot be undone. Type yes to go on: ",
            FormatTime(cutoff, TimeStyle::kLocal).c_str(),
            cutoff > now - 86400
                ? "The cut-off lies within the last day: older files go, the current ones stay.\n"
                : "");
    fflush(stderr);
    char answer[32] = "";
    if (fgets(answer, sizeof answer, stdin) == nullptr ||
        (strcmp(answer, "yes\n") != 0 && strcmp(answer, "y\n") != 0 && strcmp(answer, "yes") != 0 &&
         strcmp(answer, "y") != 0)) {
      Fail(kFailed, "nothing deleted (not confirmed; --yes confirms without asking)");
    }
  }
  return RunMaintenance("delete_old_files",
                        [&](HistorianClient *c) { return c->DeleteOldFiles(cutoff); });
}

void RangeOptions(CLI::App *sub, Options *o) {
  sub->add_option("--from", o->from, "range start (default -1h)");
  sub->add_option("--to", o->to, "range end (default now)");
}

void TableOptions(CLI::App *sub, Options *o) {
  sub->add_option("--format", o->format,
                  "csv (default, with a header line), json (one object "
                  "per line) or table");
  sub->add_option("--time", o->time,
                  "times printed as epoch, local or utc (default: epoch, local for a table)");
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  CLI::App app{std::string("qlquery: the history of the historian's points, charts and "
                           "maintenance.\nTimes: ") +
               kTimeForms + ".\nExit status: 0 ok, 1 failed, 2 usage."};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("qlquery (quorlog) ") + QL_VERSION);
  app.add_option("--node", o.node, "node directory (default: QUORLOG_NODE_DIR or its default)");

  CLI::App *range = app.add_subcommand("range", "print one point's samples over a range");
  range->add_option("POINT", o.points, "the point")->required()->expected(1);
  RangeOptions(range, &o);
  TableOptions(range, &o);

  CLI::App *summary =
      app.add_subcommand("summary", "first and last sample, count, min and max per point");
  summary->add_option("POINT", o.points, "the points")->required();
  RangeOptions(summary, &o);
  TableOptions(summary, &o);

  CLI::App *chart = app.add_subcommand("chart", "draw a trend chart of points (PNG or SVG)");
  chart->add_option("POINT", o.points, "the points")->required();
  RangeOptions(chart, &o);
  chart->add_option("-o,--output", o.output, "the chart file, .png or .svg")->required();
  chart->add_option("--title", o.title, "the title (default: the points and the range)");
  chart->add_option("--time", o.time, "time axis in local (default) or utc");
  chart->add_option("--size", o.size, "width x height in pixels (default 1280x640)");

  CLI::App *flush = app.add_subcommand("flush", "write every point's samples in memory to disk");
  CLI::App *start = app.add_subcommand("start-new-file", "start today's data file of every point");
  CLI::App *del = app.add_subcommand("delete-old-files",
                                     "delete data files whose samples all lie before a time");
  del->add_option("--before", o.before, "the cut-off time")->required();
  del->add_flag("--yes", o.yes, "do not ask for confirmation");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    const int shown = app.exit(e);
    return shown == 0 ? kOk : kUsage;
  }
  if (!o.node.empty()) setenv(pf::kNodeDirVariable, o.node.c_str(), 1);

  try {
    if (range->parsed()) return RunRange(o);
    if (summary->parsed()) return RunSummary(o);
    if (chart->parsed()) return RunChart(o);
    if (flush->parsed())
      return RunMaintenance("flush", [](HistorianClient *c) { return c->Flush(); });
    if (start->parsed()) {
      return RunStartNewFile();
    }
    if (del->parsed()) return RunDeleteOldFiles(o);
  } catch (const Failure &f) {
    fprintf(stderr, "qlquery: %s\n", f.message.c_str());
    if (f.status == kUsage) fprintf(stderr, "Run qlquery --help for the forms of the commands.\n");
    return f.status;
  }
  return kUsage;
}
