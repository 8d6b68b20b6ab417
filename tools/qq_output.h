// Rows of the query client's output: CSV with a header line, JSON lines, or an aligned table
// for a terminal. Rows are written as they come, so a range of any length streams through.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/qq_escape.h"
#include "tools/qq_time.h"
#include "util/ut_sample.h"

enum class OutputFormat { kCsv, kJson, kTable };

// "csv", "json" or "table"; false for anything else.
bool ParseOutputFormat(std::string_view text, OutputFormat *format);

// One cell: a text, a number or a time (printed in the writer's time style), or none: an empty
// cell in CSV and a table, null in JSON.
struct Cell {
  enum Kind { kText, kNumber, kTime } kind;
  std::string text;
  double number = 0;
  bool none = false;

  static Cell Text(std::string s) { return {kText, std::move(s), 0}; }
  static Cell Number(double v) { return {kNumber, {}, v}; }
  static Cell Time(double t) { return {kTime, {}, t}; }
  static Cell None(Kind kind = kNumber) { return {kind, {}, 0, true}; }
  // A number, or none when it is NaN (the historian's "none" in processed rows).
  static Cell Maybe(double v, Kind kind = kNumber) {
    return v == v ? Cell{kind, {}, v} : None(kind);
  }
};

struct Column {
  std::string name;
  Cell::Kind kind;
};

class RowWriter {
 public:
  // Writes to `out` (not owned). CSV and table write their header line with the first row, or
  // at Finish when no row came.
  RowWriter(OutputFormat format, TimeStyle style, std::vector<Column> columns, FILE *out);
  void Row(const std::vector<Cell> &cells);
  void Finish();

 private:
  std::string Render(const Cell &cell) const;
  void Header();

  OutputFormat format_;
  TimeStyle style_;
  std::vector<Column> columns_;
  std::vector<size_t> widths_;
  FILE *out_;
  bool header_done_ = false;
};

// The columns of a range: "t" and "v".
std::vector<Column> SampleColumns();

// CSV lines of samples with epoch times, "t,v" or "POINT,t,v", written through one buffer: the
// fast form of RowWriter for exports of millions of rows. The header line is the caller's.
class SampleCsv {
 public:
  explicit SampleCsv(FILE *out) : out_(out) {}
  ~SampleCsv() { Flush(); }
  // `point`: the text of the first column (CSV-quoted already), or empty for none.
  void Write(std::span<const sample> samples, std::string_view point = {});
  void Flush();

 private:
  FILE *out_;
  std::vector<char> buf_ = std::vector<char>(1 << 16);
  size_t used_ = 0;
};
