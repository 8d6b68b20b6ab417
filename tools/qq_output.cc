// Output formats of the query client.
#include "tools/qq_output.h"

#include <algorithm>
#include <cmath>

namespace {

// Column widths of a table, wide enough for any value of the kind.
size_t KindWidth(Cell::Kind kind, TimeStyle style) {
  switch (kind) {
    case Cell::kTime:
      // 29 is the length of a local time with milliseconds and offset, such as
      // 2026-12-22T06:30:15.500+01:00; UTC times are shorter and share the width.
      return style == TimeStyle::kEpoch ? 20 : 29;
    case Cell::kNumber:
      return 16;
    case Cell::kText:
      return 16;
  }
  return 16;
}

}  // namespace

void SampleCsv::Write(std::span<const sample> samples, std::string_view point) {
  // The longest possible line: the point, two numbers of at most kNumberChars, two commas and the
  // line break. The formatting below does no bounds checks of its own and relies on this.
  const size_t line = point.size() + 2 * kNumberChars + 3;
  // Grows the buffer for a very long point text; resize keeps lines that are still waiting from an
  // earlier call.
  if (buf_.size() < 2 * line) buf_.resize(2 * line);
  for (const sample &s : samples) {
    // Flushes before a line that might not fit, so a line is never cut between two writes to the
    // buffer.
    if (used_ + line > buf_.size()) Flush();
    char *p = buf_.data() + used_;
    if (!point.empty()) {
      p = std::copy(point.begin(), point.end(), p);
      *p++ = ',';
    }
    p = AppendEpoch(p, s.t);
    *p++ = ',';
    p = AppendNumber(p, s.v);
    *p++ = '\n';
    used_ = static_cast<size_t>(p - buf_.data());
  }
}

void SampleCsv::Flush() {
  // Hands the bytes to the stream but does not flush the stream itself. The destructor calls this
  // too, so the FILE must still be open when the object goes away.
  if (used_ > 0) fwrite(buf_.data(), 1, used_, out_);
  used_ = 0;
}

bool ParseOutputFormat(std::string_view text, OutputFormat *format) {
  if (text == "csv") {
    *format = OutputFormat::kCsv;
  } else if (text == "json") {
    *format = OutputFormat::kJson;
  } else if (text == "table") {
    *format = OutputFormat::kTable;
  } else {
    return false;
  }
  return true;
}

std::vector<Column> SampleColumns() {
  return {{"t", Cell::kTime}, {"v", Cell::kNumber}};
}

RowWriter::RowWriter(OutputFormat format, TimeStyle style, std::vector<Column> columns, FILE *out)
    : format_(format), style_(style), columns_(std::move(columns)), out_(out) {
  // Loops over the member, because the parameter has been moved from by now.
  for (const Column &c : columns_)
    widths_.push_back(std::max(c.name.size(), KindWidth(c.kind, style)));
}

std::string RowWriter::Render(const Cell &cell) const {
  // An empty text serves CSV and tables; Row writes null for JSON before it would get here.
  if (cell.none) return {};
  switch (cell.kind) {
    case Cell::kText:
      return cell.text;
    case Cell::kNumber:
      // A table is read by people: ten significant digits; CSV and JSON keep every digit.
      if (format_ == OutputFormat::kTable && std::isfinite(cell.number)) {
        char text[32];
        // 1234567.891234 shows as 1234567.891.
        snprintf(text, sizeof text, "%.10g", cell.number);
        return text;
      }
      return FormatNumber(cell.number);
    case Cell::kTime:
      return FormatTime(cell.number, style_);
  }
  return {};
}

void RowWriter::Header() {
  // Row calls this for every row and Finish once more, so the flag is what keeps the header to a
  // single appearance.
  if (header_done_) return;
  header_done_ = true;
  if (format_ == OutputFormat::kJson) return;
  std::string line, rule;
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (format_ == OutputFormat::kCsv) {
      line += (i ? "," : "") + CsvField(columns_[i].name);
      continue;
    }
    const size_t w = widths_[i];
    const std::string &name = columns_[i].name;
    // Numbers are right-aligned under a right-aligned name; times and texts left-aligned.
    const bool right = columns_[i].kind == Cell::kNumber;
    // The min keeps the unsigned subtraction from wrapping to a huge padding if a name were longer
    // than its column.
    std::string padded = right ? std::string(w - std::min(w, name.size()), ' ') + name
                               : name + std::string(w - std::min(w, name.size()), ' ');
    line += (i ? "  " : "") + padded;
    rule += (i ? "  " : "") + std::string(w, '-');
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  fprintf(out_, "%s\n", line.c_str());
  if (format_ == OutputFormat::kTable) fprintf(out_, "%s\n", rule.c_str());
}

void RowWriter::Row(const std::vector<Cell> &cells) {
  Header();
  std::string line;
  if (format_ == OutputFormat::kJson) {
    line = "{";
    // Stops at the shorter of the two lists: surplus cells are dropped, and missing ones leave
    // their keys out of the object.
    for (size_t i = 0; i < columns_.size() && i < cells.size(); ++i) {
      const Cell &c = cells[i];
      line += (i ? "," : "") + JsonString(columns_[i].name) + ":";
      if (c.none) {
        line += "null";
      } else if (c.kind == Cell::kText || (c.kind == Cell::kTime && style_ != TimeStyle::kEpoch)) {
        line += JsonString(Render(c));
      } else {
        // JSON has no NaN or infinity.
        line += std::isfinite(c.number) ? FormatNumber(c.number) : "null";
      }
    }
    line += "}";
  } else {
    for (size_t i = 0; i < columns_.size() && i < cells.size(); ++i) {
      const std::string text = Render(cells[i]);
      if (format_ == OutputFormat::kCsv) {
        line += (i ? "," : "") + CsvField(text);
        continue;
      }
      const size_t w = widths_[i];
      // A text wider than its column gets no padding and pushes the rest of its line to the right;
      // it is not cut. For instance, -1.234567891e-300 has 17 characters in a column of 16.
      const size_t pad = w - std::min(w, text.size());
      line += (i ? "  " : "");
      line += cells[i].kind == Cell::kNumber ? std::string(pad, ' ') + text
                                             : text + std::string(pad, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
  }
  fprintf(out_, "%s\n", line.c_str());
}

void RowWriter::Finish() {
  // Gives an empty result its header line; after a row this does nothing.
  Header();
  fflush(out_);
}
