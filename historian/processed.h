// Processed reads of a stored series, computed next to the data: aggregates per interval and
// the value in force at given times. Used by the cursor requests (historian/reads.cc).
//
// The rules, in time order (samples ordered by t; among equal times the one stored last
// counts last):
//  - The value in force at time x is that of the sample with the greatest t <= x. Past the
//    present time nothing is carried: when x is later than the snapshot's time and than that
//    sample, and no sample lies after x, no value is in force.
//  - The step curve holds each sample's value from its t to the next sample's t; the last
//    sample's value holds to the present time (not past it).
//  - An interval [start, end) (the last one closed at end) counts the stored samples in it:
//    count, the earliest and the latest, min, max and mean of their values; it integrates the
//    step curve over the part of it that the curve covers: the time covered and the
//    time-weighted mean; and it names the sample in force at its start.
#pragma once

#include <cstdint>
#include <vector>

#include "historian/protocol.h"
#include "historian/stored.h"

// The intervals of [t0, t1] of step seconds: interval k starts at t0 + k * step and ends where
// the next one starts, the last at t1. At least one.
struct interval_plan {
  double t0, t1, step;
  int32_t n;
  double start(int32_t k) const { return k == 0 ? t0 : t0 + k * step; }
  double end(int32_t k) const { return k == n - 1 ? t1 : t0 + (k + 1) * step; }
};

// The plan for [t0, t1] by step; false when t0 > t1, step is not above 0 or the intervals
// would be more than limit.
bool interval_plan_make(double t0, double t1, double step, int32_t limit, interval_plan *plan);

// Appends one row of hs::kIntervalFields doubles per interval of plan to *rows. 0; -1 when a
// data file cannot be read, or when times go back in a range of more than kSortLimit samples
// (nothing is appended then; *why says which).
constexpr int64_t kSortLimit = 5000000;
int32_t processed_rows(const stored_series *series, const interval_plan &plan,
                       std::vector<double> *rows, const char **why);

// Turns interval rows into plot rows (hs::kPlotFields doubles each).
void plot_rows(const std::vector<double> &intervals, std::vector<double> *rows);

// The value in force at time x: 1 with the sample, 0 when none is, -1 on a read error.
int32_t value_in_force(const stored_series *series, double x, sample *in_force);
