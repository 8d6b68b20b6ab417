// qlquery: reads a point's history from the historian of this node, draws trend charts and
// sends the maintenance requests.
//
//   qlquery range POINT [--from T] [--to T] [--bounds | --as-served] [--format csv|json|table]
//                 [--time epoch|local|utc]
//   qlquery export POINT... [--step DURATION [--agg twa|mean|min|max|first|last|count|start]]
//   qlquery intervals POINT... --step DURATION
//   qlquery at POINT TIME...
//   qlquery summary POINT... [--from T] [--to T] [--format ...] [--time ...]
//   qlquery chart POINT... [--from T] [--to T] -o FILE.png|FILE.svg|- [--title TEXT]
//                 [--time local|utc] [--size WxH] [--ymin Y] [--ymax Y] [--axes shared|per-pen]
//   qlquery points [--format csv|json|table] [--time epoch|local|utc]
//   qlquery flush | start-new-file | delete-old-files --before T [--yes]
//
// Exit status: 0 ok, 1 failed, 2 usage.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "histclient/hc_client.h"
#include "histclient/hc_ipc.h"
#include "histclient/hc_reads.h"
#include "platform/pf_node.h"
#include "tools/qq_chart.h"
#include "tools/qq_output.h"
#include "tools/qq_points.h"
#include "tools/qq_time.h"
#include "util/ql_version.h"
#include "util/ut_log.h"

namespace {

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

// A failure that ends the command with the given exit status; the message says what to do.
struct Failure {
  int status;
  std::string message;
  bool unknown_point = false;  // the historian does not record the point
};

[[noreturn]] void Fail(int status, const std::string &message) {
  throw Failure{status, message};
}

struct Options {
  std::string node;
  std::string from = "-1h", to = "now";
  std::string format = "csv", time;
  std::vector<std::string> points;
  std::string output, title, size = "1280x640";
  std::string before;
  bool yes = false;
  bool bounds = false, as_served = false;
  std::string step, agg = "twa";
  std::vector<std::string> times;
  std::string point;  // the point of `at`
  std::string ymin, ymax, axes = "shared";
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

// The historian the command talks to, for the list of its points in a message.
Transport *Historian = nullptr;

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
      Historian = t.get();
      return t;
    case IpcTransport::Connected::kNoNameServer:
      Fail(kFailed, "no name server on this node (none answers in the node directory " + node +
                        ": " + error + "), so no historian registered as \"quorlog\". " + start);
    case IpcTransport::Connected::kNoHistorian:
      Fail(kFailed, "no historian registered as \"quorlog\" on this node (node directory " + node +
                        "). " + start);
    case IpcTransport::Connected::kNoNodeDir:
      Fail(kFailed, "the node directory " + node + " does not exist, so no node runs there. " +
                        "Start one with: bash tools/qlnode start --node " + node +
                        " (or give --node DIR or QUORLOG_NODE_DIR)");
    case IpcTransport::Connected::kSetupFailed:
      break;
  }
  Fail(kFailed, "cannot set up the client on node directory " + node + ": " + error);
}

// The first points the historian records, for a message about a point it does not record.
std::string KnownPoints() {
  constexpr size_t kShown = 10;
  std::string list;
  size_t shown = 0;
  int32_t count = 0;
  const auto each = [&](const RecordedPoint &p) {
    list += (shown++ == 0 ? "" : ", ") + p.name;
    return shown < kShown;
  };
  if (Historian == nullptr || !ReadPoints(Historian, each, &count).ok() || shown == 0) {
    return "qlquery points lists the points it records";
  }
  if (static_cast<size_t>(count) > shown) {
    list += " and " + std::to_string(count - static_cast<int32_t>(shown)) +
            " more (qlquery points lists them all)";
  }
  return "It records: " + list;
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
    case Outcome::kReadFailed:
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
    throw Failure{kFailed,
                  "the historian does not record the point \"" + point + "\". " + KnownPoints(),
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

// The historian's gap-filled series as it serves it (the query buffer of "interpolate").
int RunRangeAsServed(const Options &o) {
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

// A read the historian refused for a point: it does not record the point, or says why.
[[noreturn]] void PointFailed(const Outcome &o, const std::string &point) {
  if (o.code == Outcome::kRefused) {
    throw Failure{kFailed,
                  "the historian does not record the point \"" + point + "\". " + KnownPoints() +
                      " (if it does, its reason is in quorlog.log in the node directory)",
                  true};
  }
  RequestFailed(o, "reading " + point);
}

// The stored samples of one point in the range, to `page`; the number of them.
int64_t StoredSamples(HistorianClient *client, const std::string &point, const Range &r,
                      const std::function<void(std::span<const sample>)> &page) {
  Progress progress(point);
  int64_t n = 0;
  const Outcome o = ReadStored(
      client, point, r.t0, r.t1,
      [&](std::span<const sample> p) {
        page(p);
        n += static_cast<int64_t>(p.size());
        progress.Done(static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)));
        return true;
      },
      &n);
  if (!o.ok()) PointFailed(o, point);
  return n;
}

// The values in force at the given times (NaN t, v where none is).
std::vector<AtRow> InForce(HistorianClient *client, const std::string &point,
                           const std::vector<double> &times) {
  std::vector<AtRow> rows;
  const Outcome o = ValuesAt(client, point, times, &rows);
  if (!o.ok()) PointFailed(o, point);
  return rows;
}

// The stored samples with from <= t <= to; with --bounds also the values in force at from and
// at to, marked "bound".
int RunRange(const Options &o) {
  // One point; taken as a list so that a mistyped option is named instead of counted as one.
  if (o.points.size() != 1)
    Fail(kUsage, "range takes one point: export takes several (rows point,t,v)");
  if (o.bounds && o.as_served) Fail(kUsage, "--bounds and --as-served do not go together");
  if (o.as_served) return RunRangeAsServed(o);
  Listing l(o);
  const Range &r = l.range;
  const std::string &point = o.points[0];
  const bool json = l.format == OutputFormat::kJson;
  std::vector<AtRow> bounds;
  if (o.bounds) bounds = InForce(&l.client, point, {r.t0, r.t1});
  int64_t n = 0;
  if (l.format == OutputFormat::kCsv && l.style == TimeStyle::kEpoch && !o.bounds) {
    fputs("t,v\n", stdout);
    SampleCsv csv(stdout);
    n = StoredSamples(&l.client, point, r, [&](std::span<const sample> p) { csv.Write(p); });
  } else {
    std::vector<Column> columns = SampleColumns();
    if (json) columns.insert(columns.begin(), {"point", Cell::kText});
    if (json || o.bounds) columns.push_back({"kind", Cell::kText});
    RowWriter out(l.format, l.style, columns, stdout);
    const auto row = [&](double t, double v, const char *kind) {
      std::vector<Cell> cells = {Cell::Time(t), Cell::Number(v)};
      if (json) cells.insert(cells.begin(), Cell::Text(point));
      if (json || o.bounds) cells.push_back(Cell::Text(kind));
      out.Row(cells);
    };
    // A bound is printed at its time with the value of the sample in force then.
    if (!bounds.empty() && bounds[0].sample_t == bounds[0].sample_t)
      row(r.t0, bounds[0].sample_v, "bound");
    n = StoredSamples(&l.client, point, r, [&](std::span<const sample> p) {
      for (const sample &s : p) row(s.t, s.v, "stored");
    });
    if (bounds.size() == 2 && bounds[1].sample_t == bounds[1].sample_t)
      row(r.t1, bounds[1].sample_v, "bound");
    out.Finish();
  }
  fflush(stdout);
  if (n == 0) Fail(kFailed, NoSamples(point, r));
  return kOk;
}

// A duration: seconds ("10", "0.5") or with a unit ("10s", "5min", "1h", "1d", "1w").
double ReadStep(const std::string &text) {
  double step = 0;
  std::string error;
  char *end = nullptr;
  step = strtod(text.c_str(), &end);
  if (text.empty() || end == nullptr || *end != '\0') {
    if (text.empty() || text[0] == '+' || text[0] == '-' ||
        !ParseTime("+" + text, 0, &step, &error))
      step = 0;
  }
  if (!(step > 0) || !std::isfinite(step))
    Fail(kUsage, "--step takes a duration above 0: seconds (10, 0.5) or 10s, 5min, 1h, 1d, 1w");
  return step;
}

// A step that the range's times can tell apart: finer than the spacing of the numbers near the
// range's ends, the intervals would all begin at the same time, and their rows would never end.
void CheckStepFitsRange(double step, const Range &r) {
  const double far = std::max(std::fabs(r.t0), std::fabs(r.t1));
  const double finest = std::nextafter(far, INFINITY) - far;
  if (!(step >= finest)) {
    char text[160];
    snprintf(text, sizeof text,
             "--step %g s is finer than the times of this range can tell apart: at least %g s",
             step, finest);
    Fail(kUsage, text);
  }
}

// The interval fields by name, as --agg and the columns of `intervals` call them.
struct Field {
  const char *name;
  Cell::Kind kind;
  double IntervalRow::*member;
};
const Field kFields[] = {
    {"start", Cell::kTime, &IntervalRow::start},
    {"end", Cell::kTime, &IntervalRow::end},
    {"count", Cell::kNumber, nullptr},
    {"first_t", Cell::kTime, &IntervalRow::first_t},
    {"first", Cell::kNumber, &IntervalRow::first_v},
    {"last_t", Cell::kTime, &IntervalRow::last_t},
    {"last", Cell::kNumber, &IntervalRow::last_v},
    {"min", Cell::kNumber, &IntervalRow::min},
    {"max", Cell::kNumber, &IntervalRow::max},
    {"mean", Cell::kNumber, &IntervalRow::mean},
    {"twa", Cell::kNumber, &IntervalRow::twa},
    {"covered", Cell::kNumber, &IntervalRow::covered},
    {"start_t", Cell::kTime, &IntervalRow::start_t},
    {"start_v", Cell::kNumber, &IntervalRow::start_v},
};

Cell FieldCell(const Field &f, const IntervalRow &row) {
  if (f.member == nullptr) return Cell::Number(static_cast<double>(row.count));
  return Cell::Maybe(row.*(f.member), f.kind);
}

// What --agg picks from an interval: "start" is the value in force at its start.
const Field &ReadAgg(const std::string &agg) {
  const std::string name = agg == "start" ? "start_v" : agg;
  for (const Field &f : kFields)
    if (name == f.name && f.kind == Cell::kNumber) return f;
  Fail(kUsage, "--agg takes twa, mean, min, max, first, last, count or start");
}

// Processed rows of each point over the range in blocks of kWideBlock intervals, handed to
// `block` together (rows[i] for points[i]), so that several points line up row by row without
// any of them being held whole.
constexpr int64_t kWideBlock = 10000;
void AlignedIntervals(
    HistorianClient *client, const std::vector<std::string> &points, const Range &r, double step,
    const std::function<void(const std::vector<std::vector<IntervalRow>> &)> &block) {
  CheckStepFitsRange(step, r);
  std::vector<std::vector<IntervalRow>> rows(points.size());
  for (int64_t first = 0;; first += kWideBlock) {
    const double from = r.t0 + static_cast<double>(first) * step;
    const bool last = !(from + static_cast<double>(kWideBlock) * step < r.t1);
    // One interval more than kept, so that the last kept one stays open at its end.
    const double to =
        last ? r.t1 : std::min(r.t1, from + static_cast<double>(kWideBlock + 1) * step);
    for (size_t i = 0; i < points.size(); ++i) {
      rows[i].clear();
      const Outcome o =
          ReadIntervals(client, points[i], from, to, step, [&](std::span<const IntervalRow> got) {
            for (const IntervalRow &row : got) {
              if (!last && static_cast<int64_t>(rows[i].size()) == kWideBlock) return false;
              rows[i].push_back(row);
            }
            return true;
          });
      if (!o.ok()) PointFailed(o, points[i]);
    }
    block(rows);
    if (last) return;
  }
}

// Raw: "point,t,v" rows of every point in turn. With --step: one row per interval, a column per
// point with the interval's --agg value (empty where the interval has none).
int RunExport(const Options &o) {
  Listing l(o);
  const Range &r = l.range;
  int status = kOk;
  if (o.step.empty()) {
    const bool fast = l.format == OutputFormat::kCsv && l.style == TimeStyle::kEpoch;
    const bool json = l.format == OutputFormat::kJson;
    std::vector<Column> columns = SampleColumns();
    columns.insert(columns.begin(), {"point", Cell::kText});
    if (json) columns.push_back({"kind", Cell::kText});
    if (fast) fputs("point,t,v\n", stdout);
    RowWriter out(l.format, l.style, columns, fast ? nullptr : stdout);
    for (const std::string &point : o.points) {
      int64_t n = 0;
      if (fast) {
        SampleCsv csv(stdout);
        const std::string field = CsvField(point);
        n = StoredSamples(&l.client, point, r,
                          [&](std::span<const sample> p) { csv.Write(p, field); });
      } else {
        n = StoredSamples(&l.client, point, r, [&](std::span<const sample> p) {
          for (const sample &s : p) {
            std::vector<Cell> cells = {Cell::Text(point), Cell::Time(s.t), Cell::Number(s.v)};
            if (json) cells.push_back(Cell::Text("stored"));
            out.Row(cells);
          }
        });
      }
      if (n == 0) {
        fflush(stdout);
        fprintf(stderr, "qlquery: %s\n", NoSamples(point, r).c_str());
        status = kFailed;
      }
    }
    if (!fast) out.Finish();
    fflush(stdout);
    return status;
  }
  const double step = ReadStep(o.step);
  const Field &agg = ReadAgg(o.agg);
  std::vector<Column> columns = {{"t", Cell::kTime}};
  for (const std::string &p : o.points) columns.push_back({p, Cell::kNumber});
  RowWriter out(l.format, l.style, columns, stdout);
  AlignedIntervals(&l.client, o.points, r, step, [&](const auto &rows) {
    for (size_t k = 0; k < rows[0].size(); ++k) {
      std::vector<Cell> cells = {Cell::Time(rows[0][k].start)};
      for (const auto &point_rows : rows)
        cells.push_back(k < point_rows.size() ? FieldCell(agg, point_rows[k]) : Cell::None());
      out.Row(cells);
    }
  });
  out.Finish();
  return status;
}

// Every field of the intervals of each point.
int RunIntervals(const Options &o) {
  Listing l(o);
  const double step = ReadStep(o.step);
  std::vector<Column> columns = {{"point", Cell::kText}};
  for (const Field &f : kFields) columns.push_back({f.name, f.kind});
  RowWriter out(l.format, l.style, columns, stdout);
  for (const std::string &point : o.points) {
    AlignedIntervals(&l.client, {point}, l.range, step, [&](const auto &rows) {
      for (const IntervalRow &row : rows[0]) {
        std::vector<Cell> cells = {Cell::Text(point)};
        for (const Field &f : kFields) cells.push_back(FieldCell(f, row));
        out.Row(cells);
      }
    });
  }
  out.Finish();
  return kOk;
}

// The value in force at each time: the sample with the greatest t at or before it.
int RunAt(const Options &o) {
  std::string why;
  if (!ValidPointName(o.points[0], &why)) Fail(kUsage, why);
  const OutputFormat format = ReadFormat(o);
  const TimeStyle style = ReadStyle(o, format);
  const double now = NowSeconds();
  std::vector<double> times;
  for (const std::string &t : o.times) times.push_back(ReadTime(t, "TIME", now));
  auto transport = Connect();
  HistorianClient client(transport.get());
  RowWriter out(format, style,
                {{"point", Cell::kText},
                 {"time", Cell::kTime},
                 {"v", Cell::kNumber},
                 {"sample_t", Cell::kTime}},
                stdout);
  for (const AtRow &row : InForce(&client, o.points[0], times)) {
    out.Row({Cell::Text(o.points[0]), Cell::Time(row.time), Cell::Maybe(row.sample_v),
             Cell::Maybe(row.sample_t, Cell::kTime)});
  }
  out.Finish();
  return kOk;
}

// Per point: the stored samples in the range (count, first, last, min, max, mean), the
// time-weighted mean of the step curve and the time it covers.
int RunSummary(const Options &o) {
  Listing l(o);
  const Range &r = l.range;
  RowWriter out(l.format, l.style,
                {{"point", Cell::kText},
                 {"count", Cell::kNumber},
                 {"first_t", Cell::kTime},
                 {"first_v", Cell::kNumber},
                 {"last_t", Cell::kTime},
                 {"last_v", Cell::kNumber},
                 {"min", Cell::kNumber},
                 {"max", Cell::kNumber},
                 {"mean", Cell::kNumber},
                 {"twa", Cell::kNumber},
                 {"covered_s", Cell::kNumber}},
                stdout);
  int status = kOk;
  for (const std::string &point : o.points) {
    std::vector<IntervalRow> rows;
    const Outcome got = ReadIntervals(&l.client, point, r.t0, r.t1, r.t1 - r.t0,
                                      [&](std::span<const IntervalRow> p) {
                                        rows.insert(rows.end(), p.begin(), p.end());
                                        return true;
                                      });
    if (!got.ok()) {
      try {
        PointFailed(got, point);
      } catch (const Failure &failure) {
        // One point the historian does not record does not hide the others.
        if (!failure.unknown_point) throw;
        fprintf(stderr, "qlquery: %s\n", failure.message.c_str());
        status = kFailed;
        continue;
      }
    }
    if (rows.size() != 1) Fail(kFailed, "the historian gave no summary of " + point);
    const IntervalRow &s = rows[0];
    if (s.count == 0) {
      fprintf(stderr, "qlquery: no data: %s\n", NoSamples(point, r).c_str());
      status = kFailed;
      out.Row({Cell::Text(point), Cell::Number(0), Cell::Text("no data"), Cell::None(),
               Cell::None(), Cell::None(), Cell::None(), Cell::None(), Cell::None(),
               Cell::Maybe(s.twa), Cell::Number(s.covered)});
      continue;
    }
    out.Row({Cell::Text(point), Cell::Number(static_cast<double>(s.count)), Cell::Time(s.first_t),
             Cell::Number(s.first_v), Cell::Time(s.last_t), Cell::Number(s.last_v),
             Cell::Number(s.min), Cell::Number(s.max), Cell::Maybe(s.mean), Cell::Maybe(s.twa),
             Cell::Number(s.covered)});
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

// A --ymin or --ymax: a number, or NaN when not given.
double ReadLimit(const std::string &text, const char *option) {
  if (text.empty()) return NAN;
  char *end = nullptr;
  const double v = strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v))
    Fail(kUsage, std::string(option) + " takes a number");
  return v;
}

// Copies a file to standard output.
void CopyToStdout(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) Fail(kFailed, "gnuplot wrote no chart");
  char buf[1 << 16];
  size_t n;
  bool ok = true;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) ok &= fwrite(buf, 1, n, stdout) == n;
  fclose(f);
  if (fflush(stdout) != 0 || !ok) Fail(kFailed, "cannot write the chart to standard output");
}

int RunChart(const Options &o) {
  const Range r = ReadRangeOptions(o);
  ChartPlan plan;
  const bool to_stdout = o.output == "-";
  if (!to_stdout && !ChartKindOf(o.output, &plan.kind)) {
    Fail(kUsage, "-o takes a file name ending in .png or .svg, or - for a PNG on standard output");
  }
  if (!ScriptSafe(o.output) || !ScriptSafe(o.title)) {
    Fail(kUsage, "the output name and the title may hold no control characters");
  }
  plan.title = o.title;
  char tail = 0;
  if (sscanf(o.size.c_str(), "%dx%d%c", &plan.width, &plan.height, &tail) != 2 ||
      plan.width < kChartMinWidth || plan.height < kChartMinHeight || plan.width > kChartMaxSide ||
      plan.height > kChartMaxSide) {
    Fail(kUsage, "--size takes WIDTHxHEIGHT in pixels, from " + std::to_string(kChartMinWidth) +
                     "x" + std::to_string(kChartMinHeight) + " to 10000x10000");
  }
  plan.ymin = ReadLimit(o.ymin, "--ymin");
  plan.ymax = ReadLimit(o.ymax, "--ymax");
  if (plan.ymin >= plan.ymax) Fail(kUsage, "--ymin must lie below --ymax");
  if (o.axes != "shared" && o.axes != "per-pen") Fail(kUsage, "--axes takes shared or per-pen");
  plan.per_pen = o.axes == "per-pen";
  plan.t0 = r.t0;
  plan.t1 = r.t1;
  plan.axis = TimeStyle::kLocal;
  if (!o.time.empty() && (!ParseTimeStyle(o.time, &plan.axis) || plan.axis == TimeStyle::kEpoch)) {
    Fail(kUsage, "--time of a chart takes local or utc");
  }
  auto transport = Connect();
  HistorianClient client(transport.get());
  TempDir dir;
  plan.output = to_stdout ? dir.path() + "/chart.png" : o.output;
  int64_t total = 0;
  for (size_t i = 0; i < o.points.size(); ++i) {
    // The extremes of each pixel column, computed by the historian next to the data.
    std::vector<PlotRow> rows;
    const Outcome got = ReadPlot(&client, o.points[i], r.t0, r.t1, PlotColumns(plan), &rows);
    if (!got.ok()) PointFailed(got, o.points[i]);
    int64_t n = 0, shown = 0;
    double lo = NAN, hi = NAN;
    for (const PlotRow &row : rows) {
      n += row.count;
      if (std::isnan(row.min)) continue;
      shown++;
      lo = std::isnan(lo) ? row.min : std::min(lo, row.min);
      hi = std::isnan(hi) ? row.max : std::max(hi, row.max);
    }
    if (shown == 0) {
      fprintf(stderr, "qlquery: %s; it is left out of the chart\n",
              NoSamples(o.points[i], r).c_str());
      continue;
    }
    const std::string file = dir.path() + "/series" + std::to_string(i) + ".dat";
    FILE *data = fopen(file.c_str(), "w");
    if (data == nullptr) Fail(kFailed, "cannot write " + file + ": " + strerror(errno));
    WritePlotRows(data, rows);
    if (fclose(data) != 0) Fail(kFailed, "cannot write " + file + ": " + strerror(errno));
    total += n;
    plan.series.push_back({o.points[i], file, lo, hi});
  }
  if (plan.series.empty()) Fail(kFailed, "nothing to draw: no point has a value in the range");
  const std::string script = dir.path() + "/chart.gp";
  FILE *f = fopen(script.c_str(), "w");
  if (f == nullptr) Fail(kFailed, "cannot write " + script + ": " + strerror(errno));
  const std::string text = ChartScript(plan);
  const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
  if (fclose(f) != 0 || !written) Fail(kFailed, "cannot write " + script);
  std::string error;
  if (!RunGnuplot(script, &error)) Fail(kFailed, error);
  std::error_code ec;
  if (std::filesystem::file_size(plan.output, ec) == 0 || ec) {
    Fail(kFailed, "gnuplot wrote no chart to " + o.output);
  }
  if (plan.kind == ChartKind::kSvg) {
    // gnuplot names itself in the SVG's title; the chart's own title goes there.
    std::ifstream in(plan.output, std::ios::binary);
    const std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(plan.output, std::ios::binary | std::ios::trunc)
        << SvgWithTitle(svg, ChartTitle(plan));
  }
  if (to_stdout) CopyToStdout(plan.output);
  fprintf(stderr, "qlquery: wrote %s: %zu point(s), %lld stored samples\n",
          to_stdout ? "the chart to standard output" : o.output.c_str(), plan.series.size(),
          static_cast<long long>(total));
  return kOk;
}

int RunPoints(const Options &o) {
  const OutputFormat format = ReadFormat(o);
  RowWriter out(format, ReadStyle(o, format), PointColumns(), stdout);
  auto transport = Connect();
  int32_t count = 0;
  const auto each = [&](const RecordedPoint &p) {
    out.Row(PointRow(p));
    return true;
  };
  const Outcome r = ReadPoints(transport.get(), each, &count);
  if (!r.ok()) RequestFailed(r, "points");
  out.Finish();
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

// The first word that names no command, when the command line has one where its command
// belongs; empty otherwise. Options of the whole program (--node DIR) come before it.
std::string UnknownCommand(CLI::App &app, int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--node") {
      ++i;
      continue;
    }
    if (a.empty() || a[0] == '-') continue;
    for (const CLI::App *sub : app.get_subcommands({})) {
      if (sub->get_name() == a) return {};
    }
    return a;
  }
  return {};
}

std::string Commands(CLI::App &app) {
  std::string list;
  for (const CLI::App *sub : app.get_subcommands({}))
    list += (list.empty() ? "" : ", ") + sub->get_name();
  return list;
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

  CLI::App *range = app.add_subcommand(
      "range", "print one point's stored samples with from <= t <= to (rows t,v)");
  range->add_option("POINT", o.points, "the point")->required();
  RangeOptions(range, &o);
  TableOptions(range, &o);
  range->add_flag("--bounds", o.bounds,
                  "add the values in force at --from and --to, printed at those times, kind "
                  "\"bound\"");
  range->add_flag("--as-served", o.as_served,
                  "print the historian's gap-filled series as it serves it: the sample before "
                  "the range, hold samples across gaps over 2 s, the last value carried to --to");

  CLI::App *exp = app.add_subcommand(
      "export",
      "stored samples of points (rows point,t,v), or with --step one row per interval "
      "and a column per point");
  exp->add_option("POINT", o.points, "the points")->required();
  RangeOptions(exp, &o);
  TableOptions(exp, &o);
  exp->add_option("--step", o.step, "interval length: seconds, or 10s, 5min, 1h, 1d, 1w");
  exp->add_option("--agg", o.agg,
                  "with --step, each cell: twa (time-weighted mean, default), mean, min, max, "
                  "first, last, count or start (the value in force at the interval's start)");

  CLI::App *intervals = app.add_subcommand(
      "intervals", "count, first, last, min, max, mean, time-weighted mean per interval");
  intervals->add_option("POINT", o.points, "the points")->required();
  RangeOptions(intervals, &o);
  TableOptions(intervals, &o);
  intervals->add_option("--step", o.step, "interval length: seconds, or 10s, 5min, 1h, 1d, 1w")
      ->required();

  CLI::App *at = app.add_subcommand("at", "the value in force at each time");
  at->add_option("POINT", o.point, "the point")->required();
  at->add_option("TIME", o.times, "the times")->required();
  TableOptions(at, &o);

  CLI::App *summary =
      app.add_subcommand("summary", "first and last sample, count, min and max per point");
  summary->add_option("POINT", o.points, "the points")->required();
  RangeOptions(summary, &o);
  TableOptions(summary, &o);

  CLI::App *chart = app.add_subcommand("chart", "draw a trend chart of points (PNG or SVG)");
  chart->add_option("POINT", o.points, "the points")->required();
  RangeOptions(chart, &o);
  chart
      ->add_option("-o,--output", o.output,
                   "the chart file, .png or .svg; - writes a PNG to standard output")
      ->required();
  chart->add_option("--title", o.title, "the title (default: the points and the range)");
  chart->add_option("--time", o.time, "time axis in local (default) or utc");
  chart->add_option("--size", o.size, "width x height in pixels (default 1280x640)");
  chart->add_option("--ymin", o.ymin, "the value axis starts here (default: the data's)");
  chart->add_option("--ymax", o.ymax, "the value axis ends here (default: the data's)");
  chart->add_option("--axes", o.axes, "shared (default): one value axis; per-pen: one per point");

  CLI::App *points = app.add_subcommand(
      "points", "the recorded points: domain, description, unit, range, gap, newest sample");
  TableOptions(points, &o);

  CLI::App *flush = app.add_subcommand("flush", "write every point's samples in memory to disk");
  CLI::App *start = app.add_subcommand("start-new-file", "start today's data file of every point");
  CLI::App *del = app.add_subcommand("delete-old-files",
                                     "delete data files whose samples all lie before a time");
  del->add_option("--before", o.before, "the cut-off time")->required();
  del->add_flag("--yes", o.yes, "do not ask for confirmation");

  if (const std::string unknown = UnknownCommand(app, argc, argv); !unknown.empty()) {
    fprintf(stderr, "qlquery: unknown command %s. Commands: %s. Run qlquery --help.\n",
            unknown.c_str(), Commands(app).c_str());
    return kUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    const int shown = app.exit(e);
    return shown == 0 ? kOk : kUsage;
  }
  UT_LogInitJournalOnly();  // run by a unit or timer, its messages reach the journal leveled
  if (!o.node.empty()) setenv(pf::kNodeDirVariable, o.node.c_str(), 1);

  const auto run = [&]() -> int {
    if (range->parsed()) return RunRange(o);
    if (exp->parsed()) return RunExport(o);
    if (intervals->parsed()) return RunIntervals(o);
    if (at->parsed()) {
      o.points = {o.point};
      return RunAt(o);
    }
    if (summary->parsed()) return RunSummary(o);
    if (chart->parsed()) return RunChart(o);
    if (points->parsed()) return RunPoints(o);
    if (flush->parsed())
      return RunMaintenance("flush", [](HistorianClient *c) { return c->Flush(); });
    if (start->parsed()) return RunStartNewFile();
    if (del->parsed()) return RunDeleteOldFiles(o);
    return kUsage;
  };
  try {
    const int status = run();
    // What was printed must have reached standard output: a full disk or a closed pipe is
    // a failed command, not an answer cut short without a word.
    if (fflush(stdout) != 0 || ferror(stdout)) {
      Fail(kFailed, std::string("cannot write the output: ") +
                        (errno != 0 ? strerror(errno) : "write error"));
    }
    return status;
  } catch (const Failure &f) {
    fprintf(stderr, "qlquery: %s\n", f.message.c_str());
    if (f.status == kUsage) fprintf(stderr, "Run qlquery --help for the forms of the commands.\n");
    return f.status;
  }
}
