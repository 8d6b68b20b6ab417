// Metric names of points.
//
// 1. MetricName is injective: PointOfMetric(MetricName(p)) == p for every non-empty p.
// 2. PointOfMetric accepts only the canonical form, so MetricName(PointOfMetric(m)) == m: no two
//    metric names stand for one point.
#include "prom/pm_name.h"

namespace pm {
namespace {

constexpr char kEscape = ':';
constexpr char kHex[] = "0123456789ABCDEF";

bool IsLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
// Whether byte `c` at position `pos` stays as it is.
bool Kept(unsigned char c, size_t pos) {
  return IsLetter(c) || (pos > 0 && IsDigit(c));
}
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not canonical
}

}  // namespace

std::string MetricName(std::string_view point) {
  std::string out;
  out.reserve(point.size());
  for (size_t i = 0; i < point.size(); ++i) {
    const auto c = static_cast<unsigned char>(point[i]);
    if (Kept(c, i)) {
      out += static_cast<char>(c);
    } else {
      out += kEscape;
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool PointOfMetric(std::string_view metric, std::string *point) {
  std::string out;
  for (size_t i = 0; i < metric.size(); ++i) {
    const auto c = static_cast<unsigned char>(metric[i]);
    if (c != kEscape) {
      if (!Kept(c, out.size())) return false;
      out += static_cast<char>(c);
      continue;
    }
    if (i + 2 >= metric.size()) return false;  // an escape cut short
    const int hi = HexValue(metric[i + 1]), lo = HexValue(metric[i + 2]);
    if (hi < 0 || lo < 0) return false;
    const auto byte = static_cast<unsigned char>(hi * 16 + lo);
    if (Kept(byte, out.size())) return false;  // escaped where it need not be
    out += static_cast<char>(byte);
    i += 2;
  }
  if (out.empty()) return false;
  *point = std::move(out);
  return true;
}

}  // namespace pm
