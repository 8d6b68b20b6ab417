// Rows of the query client's output: CSV with a header line, JSON lines, or an aligned table
// for a terminal. Rows are written as they come, so a range of any length streams through.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/qq_time.h"

enum class OutputFormat { kCsv, kJson, kTable };

// "csv", "json" or "table"; false for anything else.
bool ParseOutputFormat(std::string_view text, OutputFormat *format);

// One cell: a text, a number or a time (printed in the writer's time style).
struct Cell {
  enum Kind { kText, kNumber, kTime } kind;
  std::string text;
  double number = 0;

  static Cell Text(std::string s) { return {kText, std::move(s), 0}; }
  static Cell Number(double v) { return {kNumber, {}, v}; }
  static Cell Time(double t) { return {kTime, {}, t}; }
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

// Text as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);
