// qlweb's parameter parsers on outside input: the query values of a request (cut at each
// newline into a duration, a point list, a time list, a count and a text to quote).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qlweb/wb_params.h"
#include "tools/qq_escape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);
  std::vector<std::string_view> parts;
  for (size_t start = 0; start <= input.size();) {
    const size_t nl = input.find('\n', start);
    const size_t end = nl == std::string_view::npos ? input.size() : nl;
    parts.push_back(input.substr(start, end - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  parts.resize(5);
  std::string error;
  double seconds = 0;
  if (ParseDuration("step", parts[0], &seconds, &error) && !(seconds > 0)) abort();
  std::vector<std::string> points;
  if (ParsePointList("points", parts[1], &points, &error) &&
      (points.empty() || points.size() > kMaxPointsPerRequest))
    abort();
  std::vector<double> times;
  if (ParseTimeList("t", parts[2], 1.7e9, &times, &error) && times.size() > kMaxTimesPerRequest)
    abort();
  int64_t n = 0;
  if (ParseCount("width", parts[3], 1, kMaxColumns, &n, &error) && (n < 1 || n > kMaxColumns))
    abort();
  CsvField(parts[4]);
  JsonString(parts[4]);
  if (std::isfinite(seconds) && Number(seconds) != "null" &&
      std::strtod(Number(seconds).c_str(), nullptr) != seconds)
    abort();
  return 0;
}
