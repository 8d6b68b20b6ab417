// Exact and processed reads of the historian, for any client: the stored samples of a range
// (however many), aggregates per interval, the extremes per column of a chart and the values in
// force at given times. Each opens a cursor in the historian, reads it in pages and destroys it,
// so nothing is held whole on either side; the rules of the rows are those of the historian
// (historian/processed.h). A field that is NaN means "none": no stored sample, no value in
// force.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "histclient/hc_client.h"

// Every read below answers kRefused only for a point the historian does not record, and
// kReadFailed (with the point in the detail) for a read of a point it records that it refused:
// a data file it cannot read, a cursor it released, too little memory. Samples or rows handed
// out before a kReadFailed are a part of the answer only.

// The stored samples of one point with t0 <= t <= t1, in the order stored (time order unless the
// clock went back), page by page to on_page, which may stop the read by returning false.
// *count (may be null) gets the number of samples delivered.
Outcome ReadStored(HistorianClient *client, const std::string &point, double t0, double t1,
                   const std::function<bool(std::span<const sample> page)> &on_page,
                   int64_t *count = nullptr);

// One interval [start, end) of a processed read; the last one of a read is closed at its end.
struct IntervalRow {
  double start, end;
  int64_t count;            // stored samples in the interval
  double first_t, first_v;  // the earliest of them
  double last_t, last_v;    // the latest of them
  double min, max, mean;    // of their values
  double twa;               // time-weighted mean of the step curve over the time covered
  double covered;           // seconds of the interval in which a value is in force
  double start_t, start_v;  // the sample in force at the interval's start
};

// Intervals of step seconds over [t0, t1], computed in the historian, in pages to on_rows
// (which may stop by returning false). Reads of more than hs::kMaxIntervals intervals are asked
// for in parts.
Outcome ReadIntervals(HistorianClient *client, const std::string &point, double t0, double t1,
                      double step,
                      const std::function<bool(std::span<const IntervalRow> rows)> &on_rows);

// One column of a chart: the extremes of the step curve over [start, end), the values in force
// where it starts and ends included.
struct PlotRow {
  double start, end;
  int64_t count;
  double min, max;
  double open, close;  // in force at the start; at the end (or at the present time)
};

// `columns` equal columns over [t0, t1] (t0 < t1, 1 to hs::kMaxColumns columns).
Outcome ReadPlot(HistorianClient *client, const std::string &point, double t0, double t1,
                 int32_t columns, std::vector<PlotRow> *rows);

// The sample in force at a time: NaN t and v when none is.
struct AtRow {
  double time;
  double sample_t, sample_v;
};

// The value in force at each of `times` (any number: asked for hs::kMaxTimes at a time).
Outcome ValuesAt(HistorianClient *client, const std::string &point, std::span<const double> times,
                 std::vector<AtRow> *rows);

// What a refusal of a request that opens a read of `point` means (stored_open, processed_open,
// plot_open, value_at, interpolate). The historian refuses them alike for a point it does not
// record and for a read that fails; a stored_open of an empty range, which it refuses only for
// a point it does not record, tells the two apart. kRefused (not recorded) or kReadFailed for a
// refusal; any other outcome, and a failure of the probe itself, comes back as it is.
Outcome ExplainRefusal(HistorianClient *client, const std::string &point, const Outcome &o);
// A refusal of a request on a cursor or query buffer that was opened for `point` (cursor_read,
// cursor_destroy, buffer_id_lenght, buffer_id_read, buffer_id_destroy): a failed read of a
// recorded point, kReadFailed. Any other outcome comes back as it is.
Outcome RefusedAfterOpen(const std::string &point, const Outcome &o);
