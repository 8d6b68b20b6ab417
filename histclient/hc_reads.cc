// Exact and processed reads through cursors.
#include "histclient/hc_reads.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int32_t kSamplesPerPage = hs::kCursorReplyBytes / kSampleSize;
constexpr int32_t kIntervalsPerPage = hs::kCursorReplyBytes / hs::RowBytes(hs::kIntervalFields);
constexpr int32_t kPlotRowsPerPage = hs::kCursorReplyBytes / hs::RowBytes(hs::kPlotFields);

// Destroys the cursor of `point` whatever happened, and reports the first failure; a refusal on
// the open cursor is a failed read.
Outcome Finish(HistorianClient *client, const std::string &point, int32_t id,
               const Outcome &so_far) {
  const Outcome destroyed = client->CursorDestroy(id);
  return RefusedAfterOpen(point, so_far.ok() ? destroyed : so_far);
}

IntervalRow ToInterval(const double *f) {
  return {
      f[hs::kIntervalStart],  f[hs::kIntervalEnd],    static_cast<int64_t>(f[hs::kIntervalCount]),
      f[hs::kIntervalFirstT], f[hs::kIntervalFirstV], f[hs::kIntervalLastT],
      f[hs::kIntervalLastV],  f[hs::kIntervalMin],    f[hs::kIntervalMax],
      f[hs::kIntervalMean],   f[hs::kIntervalTwa],    f[hs::kIntervalCovered],
      f[hs::kIntervalStartT], f[hs::kIntervalStartV]};
}

// Reads the rows of one processed cursor, at most `keep` of them, to on_rows. *stopped: on_rows
// asked to stop.
Outcome IntervalCursor(HistorianClient *client, int32_t id, int64_t keep,
                       const std::function<bool(std::span<const IntervalRow>)> &on_rows,
                       bool *stopped) {
  std::vector<double> fields;
  std::vector<IntervalRow> rows;
  for (int64_t done = 0; done < keep;) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(kIntervalsPerPage, keep - done));
    fields.clear();
    const Outcome o =
        client->CursorRead(id, static_cast<int32_t>(done), want, hs::kIntervalFields, &fields);
    if (!o.ok()) return o;
    rows.clear();
    for (size_t at = 0; at < fields.size(); at += hs::kIntervalFields)
      rows.push_back(ToInterval(&fields[at]));
    done += static_cast<int64_t>(rows.size());
    if (!rows.empty() && !on_rows(rows)) {
      *stopped = true;
      return {};
    }
    if (static_cast<int32_t>(rows.size()) < want) break;
  }
  return {};
}

}  // namespace

Outcome ReadStored(HistorianClient *client, const std::string &point, double t0, double t1,
                   const std::function<bool(std::span<const sample>)> &on_page, int64_t *count) {
  if (count != nullptr) *count = 0;
  int32_t id = 0;
  // stored_open is refused only for a point the historian does not record (or a range that is
  // no range): nothing to tell apart.
  Outcome o = client->StoredOpen(t0, t1, point, &id);
  if (!o.ok()) return o;
  std::vector<sample> page;
  page.reserve(kSamplesPerPage);
  int64_t done = 0;
  for (;;) {
    page.clear();
    // The historian counts samples in 32 bits per request; the cursor itself goes on past that.
    const auto first = static_cast<int32_t>(std::min<int64_t>(done, INT32_MAX));
    if (first != done) {
      o = {Outcome::kBadArgument, "more than 2147483647 samples in one read"};
      break;
    }
    o = client->CursorSamples(id, first, kSamplesPerPage, &page);
    if (!o.ok()) break;
    done += static_cast<int64_t>(page.size());
    if (count != nullptr) *count = done;
    if (!page.empty() && !on_page(page)) break;
    if (static_cast<int32_t>(page.size()) < kSamplesPerPage) break;
  }
  return Finish(client, point, id, o);
}

Outcome ReadIntervals(HistorianClient *client, const std::string &point, double t0, double t1,
                      double step,
                      const std::function<bool(std::span<const IntervalRow>)> &on_rows) {
  if (!(step > 0) || !std::isfinite(step) || !(t0 <= t1) || !std::isfinite(t0) ||
      !std::isfinite(t1)) {
    return {Outcome::kBadArgument, "the step must be above 0 and the range not reversed"};
  }
  // A longer read goes in parts of kMaxIntervals intervals: each part asks for one interval
  // more than it keeps, so that its last kept interval stays open at its end, as it is in one
  // read.
  const int64_t per_part = hs::kMaxIntervals - 1;
  for (int64_t first = 0;; first += per_part) {
    const double from = t0 + static_cast<double>(first) * step;
    const double part_end = from + static_cast<double>(per_part) * step;
    const bool last = !(part_end < t1);
    const double to = last ? t1 : std::min(t1, from + static_cast<double>(per_part + 1) * step);
    int32_t id = 0;
    Outcome o = client->ProcessedOpen(from, to, step, point, &id);
    // Once a first part was read, the point is recorded.
    if (!o.ok()) return first == 0 ? ExplainRefusal(client, point, o) : RefusedAfterOpen(point, o);
    bool stopped = false;
    o = IntervalCursor(client, id, last ? INT64_MAX : per_part, on_rows, &stopped);
    o = Finish(client, point, id, o);
    if (!o.ok() || stopped || last) return o;
  }
}

Outcome ReadPlot(HistorianClient *client, const std::string &point, double t0, double t1,
                 int32_t columns, std::vector<PlotRow> *rows) {
  // Arguments the historian would refuse, refused here: its refusal then is about the point.
  if (!(t0 < t1) || !std::isfinite(t1 - t0) || columns < 1 || columns > hs::kMaxColumns) {
    return {Outcome::kBadArgument, "a plot needs a range that is not empty and 1 to " +
                                       std::to_string(hs::kMaxColumns) + " columns"};
  }
  int32_t id = 0;
  Outcome o = client->PlotOpen(t0, t1, columns, point, &id);
  if (!o.ok()) return ExplainRefusal(client, point, o);
  std::vector<double> fields;
  for (int32_t done = 0;;) {
    fields.clear();
    o = client->CursorRead(id, done, kPlotRowsPerPage, hs::kPlotFields, &fields);
    if (!o.ok()) break;
    for (size_t at = 0; at < fields.size(); at += hs::kPlotFields) {
      const double *f = &fields[at];
      rows->push_back({f[hs::kPlotStart], f[hs::kPlotEnd], static_cast<int64_t>(f[hs::kPlotCount]),
                       f[hs::kPlotMin], f[hs::kPlotMax], f[hs::kPlotOpen], f[hs::kPlotClose]});
    }
    const auto got = static_cast<int32_t>(fields.size() / hs::kPlotFields);
    done += got;
    if (got < kPlotRowsPerPage) break;
  }
  return Finish(client, point, id, o);
}

Outcome ValuesAt(HistorianClient *client, const std::string &point, std::span<const double> times,
                 std::vector<AtRow> *rows) {
  for (const double t : times) {
    if (!std::isfinite(t)) return {Outcome::kBadArgument, "a time is no finite number"};
  }
  std::vector<double> fields;
  for (size_t at = 0; at < times.size(); at += hs::kMaxTimes) {
    const size_t n = std::min<size_t>(hs::kMaxTimes, times.size() - at);
    fields.clear();
    const Outcome o = client->ValueAt(point, times.subspan(at, n), &fields);
    if (!o.ok()) return at == 0 ? ExplainRefusal(client, point, o) : RefusedAfterOpen(point, o);
    for (size_t i = 0; i + hs::kAtFields <= fields.size(); i += hs::kAtFields)
      rows->push_back(
          {fields[i + hs::kAtTime], fields[i + hs::kAtSampleT], fields[i + hs::kAtSampleV]});
  }
  return {};
}

Outcome ExplainRefusal(HistorianClient *client, const std::string &point, const Outcome &o) {
  if (o.code != Outcome::kRefused) return o;
  int32_t id = 0;
  const Outcome probe = client->StoredOpen(0, 0, point, &id);
  if (probe.code == Outcome::kRefused) return o;
  if (!probe.ok()) return probe;
  client->CursorDestroy(id);
  return {Outcome::kReadFailed, "the historian records " + point +
                                    " and refused to read it (a data file it cannot read, or "
                                    "too little memory): its log says why"};
}

Outcome RefusedAfterOpen(const std::string &point, const Outcome &o) {
  if (o.code != Outcome::kRefused) return o;
  return {Outcome::kReadFailed, "the historian refused to go on reading " + point +
                                    " (a data file it cannot read, or a cursor it released): "
                                    "its log says why"};
}
