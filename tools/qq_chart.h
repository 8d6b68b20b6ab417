// Trend charts of the query client: the gnuplot script for one or more points (each drawn from
// the historian's extremes per pixel column, kept in a data file per point) and the run of
// gnuplot that draws it. The time axis is drawn in UTC seconds and labelled in local time (or
// UTC), so a change of daylight saving time never folds it back.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "histclient/hc_reads.h"
#include "tools/qq_time.h"
#include "util/ut_sample.h"

enum class ChartKind { kPng, kSvg };

// The chart kind from the output file's extension (.png or .svg, any case).
bool ChartKindOf(std::string_view path, ChartKind *kind);

struct ChartSeries {
  std::string point;
  std::string data_file;      // lines "epoch-seconds value", see WritePlotRows
  double lo = NAN, hi = NAN;  // the extremes of its values, when known: for the value ticks
};

struct ChartPlan {
  std::string output;
  ChartKind kind = ChartKind::kPng;
  std::string title;  // empty: the points and the range
  double t0 = 0, t1 = 0;
  TimeStyle axis = TimeStyle::kLocal;  // kLocal or kUtc; kEpoch is drawn as UTC
  int width = 1280, height = 640;
  double ymin = NAN, ymax = NAN;  // NaN: from the data
  bool per_pen = false;           // one panel with its own value axis per point
  std::vector<ChartSeries> series;
};

// The smallest and largest chart, in pixels.
constexpr int kChartMinWidth = 400, kChartMinHeight = 250, kChartMaxSide = 10000;

// Tick marks of the time axis over [t0, t1]: at round times of the axis's zone (local or UTC),
// at most about `most` of them, each with its label. Labels are in the zone's time of day at the
// tick, so across a change of daylight saving time they jump while the ticks stay evenly spaced.
struct TimeTick {
  double t;
  std::string label;  // may hold a line break
};
std::vector<TimeTick> TimeTicks(double t0, double t1, TimeStyle axis, int most);

// The data lines of one series from the plot rows of the historian: the extremes of each
// column in the order the curve passes them, a blank line (a break in the line) where no value
// is in force.
void WritePlotRows(FILE *data, const std::vector<PlotRow> &rows);
// A step between value ticks (1, 2 or 5 times a power of ten) that puts at most `most` ticks
// on [lo, hi]; 0 when the span is not known.
double ValueTickStep(double lo, double hi, int most);
// The number of plot columns for a chart of this width: one per pixel.
int PlotColumns(const ChartPlan &plan);

// The SVG's <title> made the chart's title (gnuplot writes its own name there).
std::string SvgWithTitle(const std::string &svg, const std::string &title);
// The title of the chart: the plan's, else the points and the range.
std::string ChartTitle(const ChartPlan &plan);

// Texts that go into the script (titles, paths) may hold no control characters.
bool ScriptSafe(std::string_view text);
// A single-quoted gnuplot string: nothing inside is expanded; a quote is doubled.
std::string GnuplotQuote(std::string_view text);
// The whole script. The output path is made explicit ("./" before a relative one) so that
// gnuplot never takes it for a pipe to a command.
std::string ChartScript(const ChartPlan &plan);

// Runs gnuplot on the script file; false with *error (gnuplot's own messages included).
bool RunGnuplot(const std::string &script_file, std::string *error);
