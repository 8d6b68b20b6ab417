// Trend charts of the query client: the gnuplot script for one or more points' samples (kept in
// data files, one per point, written page by page) and the run of gnuplot that draws it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/qq_time.h"
#include "util/ut_sample.h"

enum class ChartKind { kPng, kSvg };

// The chart kind from the output file's extension (.png or .svg, any case).
bool ChartKindOf(std::string_view path, ChartKind *kind);

struct ChartSeries {
  std::string point;
  std::string data_file;  // lines "axis-time value", see AxisTime
};

struct ChartPlan {
  std::string output;
  ChartKind kind = ChartKind::kPng;
  std::string title;  // empty: the points and the range
  double t0 = 0, t1 = 0;
  TimeStyle axis = TimeStyle::kLocal;  // kLocal or kUtc; kEpoch is drawn as UTC
  int width = 1280, height = 640;
  std::vector<ChartSeries> series;
};

// The time gnuplot is given for t: gnuplot shows times as UTC, so local time is shifted by the
// zone's offset at t.
double AxisTime(double t, TimeStyle axis);
// One data line of a series.
void WriteChartSample(FILE *data, const sample &s, TimeStyle axis);

// Texts that go into the script (titles, paths) may hold no control characters.
bool ScriptSafe(std::string_view text);
// A single-quoted gnuplot string: nothing inside is expanded; a quote is doubled.
std::string GnuplotQuote(std::string_view text);
// The whole script. The output path is made explicit ("./" before a relative one) so that
// gnuplot never takes it for a pipe to a command.
std::string ChartScript(const ChartPlan &plan);

// Runs gnuplot on the script file; false with *error (gnuplot's own messages included).
bool RunGnuplot(const std::string &script_file, std::string *error);
