// The historian's request protocol, as both ends see it: the request words, the sizes and
// widths that bound what a request or a reply carries, and the layout of the rows that the
// processed reads answer with. Included by the historian's request handling (historian/) and
// by its client library (histclient/); it depends on nothing, so either end can include it.
#pragma once

#include <cstdint>

namespace hs {

// The words of the existing requests. A request matches a word when it begins with it.
constexpr const char *kWordInterpolate = "interpolate";
constexpr const char *kWordLength = "buffer_id_lenght";
constexpr const char *kWordRead = "buffer_id_read";
constexpr const char *kWordDestroy = "buffer_id_destroy";
constexpr const char *kWordFlush = "flush";
constexpr const char *kWordStartNewFile = "start_new_file";
constexpr const char *kWordDeleteOldFiles = "delete_old_files";
// "status": lines "name value" (points, samples recorded and refused, query buffers and their
// memory, the historian's reports that point servers dropped).
constexpr const char *kWordStatus = "status";

// Exact and processed reads. None of these begins with another word of the table, nor does
// another word begin with one of them.
//   "stored_open T0 T1 NAME"             a cursor over the stored samples with T0 <= t <= T1
//   "processed_open T0 T1 STEP NAME"     a cursor over the intervals of STEP seconds
//   "plot_open T0 T1 COLUMNS NAME"       a cursor over COLUMNS equal columns of [T0, T1]
//   "cursor_read ID FIRST COUNT"         rows FIRST .. FIRST + COUNT - 1 of a cursor
//   "cursor_destroy ID"                  releases a cursor (0: every cursor)
//   "value_at NAME T..."                 the value in force at each time
constexpr const char *kWordStoredOpen = "stored_open";
constexpr const char *kWordProcessedOpen = "processed_open";
constexpr const char *kWordPlotOpen = "plot_open";
constexpr const char *kWordCursorRead = "cursor_read";
constexpr const char *kWordCursorDestroy = "cursor_destroy";
constexpr const char *kWordValueAt = "value_at";

// The recorded points with their metadata and newest sample, in pages (historian/points_req.h):
//   "points FIRST"                       FIRST 0, then the NEXT of the page before
constexpr const char *kWordPoints = "points";

// Every reply of the query buffer requests is built in this many bytes, so a buffer_id_read
// takes at most kPageSamples samples at a time.
constexpr int32_t kReplyBufferSize = 2000;
constexpr int32_t kSampleBytes = 16;  // t, v: two little-endian IEEE 754 doubles
constexpr int32_t kPageSamples = kReplyBufferSize / kSampleBytes;
static_assert(kPageSamples == 125);
// A point name is one word of at most this many bytes: it is read into the reply buffer with
// its terminator.
constexpr int32_t kPointNameWidth = kReplyBufferSize - 1;
// A point name in a request is read with this sscanf conversion.
#define HS_NAME_CONVERSION "%1999s"

// Gaps between samples wider than this many seconds get a hold sample in a query buffer.
constexpr double kGapThreshold = 2.0;

// The cursor requests answer larger pages: a cursor_read reply carries at most this many
// bytes, which the message layer carries in pieces.
constexpr int32_t kCursorReplyBytes = 1 << 20;
// A processed read has at most this many intervals, a plot at most this many columns.
constexpr int32_t kMaxIntervals = 1000000;
constexpr int32_t kMaxColumns = 100000;
// A value_at request names at most this many times.
constexpr int32_t kMaxTimes = 4096;
// The historian keeps at most this many cursors; opening one more releases the one least
// recently used.
constexpr int32_t kMaxCursors = 256;

// Rows are little-endian IEEE 754 doubles, one after another; NaN marks "none" (no stored
// sample, no value in force). Counts are whole numbers carried as doubles.
constexpr int32_t kFieldBytes = 8;

// One row of a stored cursor: a sample as stored.
enum StoredField { kStoredT, kStoredV, kStoredFields };

// One row of a processed cursor: one interval [start, end) (the last one closed at end).
enum IntervalField {
  kIntervalStart,
  kIntervalEnd,
  kIntervalCount,   // stored samples in the interval
  kIntervalFirstT,  // the earliest of them
  kIntervalFirstV,
  kIntervalLastT,  // the latest of them
  kIntervalLastV,
  kIntervalMin,  // of the stored samples
  kIntervalMax,
  kIntervalMean,     // of the stored samples
  kIntervalTwa,      // time-weighted mean of the step curve over the time covered
  kIntervalCovered,  // seconds of the interval in which a value is in force
  kIntervalStartT,   // the sample in force at the interval's start
  kIntervalStartV,
  kIntervalFields
};

// One row of a plot cursor: one column [start, end) (the last one closed at end), with the
// extremes of the step curve over it, the values in force where it begins and ends included.
enum PlotField {
  kPlotStart,
  kPlotEnd,
  kPlotCount,  // stored samples in the column
  kPlotMin,
  kPlotMax,
  kPlotOpen,   // the value in force at the column's start
  kPlotClose,  // the value in force at its end (or at the present time, if earlier)
  kPlotFields
};

// One row of a value_at reply.
enum AtField {
  kAtTime,     // the time asked for
  kAtSampleT,  // the sample in force then
  kAtSampleV,
  kAtFields
};

constexpr int32_t RowBytes(int32_t fields) {
  return fields * kFieldBytes;
}
// Rows of each kind are never 6 bytes long: a reply of "ERROR" and its terminator is no row.
static_assert(RowBytes(kStoredFields) == kSampleBytes);
static_assert(RowBytes(kIntervalFields) == 112 && RowBytes(kPlotFields) == 56);
static_assert(RowBytes(kAtFields) * kMaxTimes <= kCursorReplyBytes);

}  // namespace hs
