// The configuration file (outside input: written by people) and the historian's "points"
// replies as the client decodes them. The input up to the first 0xff byte is a configuration;
// the rest is one page of a points reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/cf_config.h"
#include "histclient/hc_points.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view all(reinterpret_cast<const char *>(data), size);
  const size_t cut = all.find('\xff');
  const std::string_view text = all.substr(0, cut);
  cf::Config config;
  std::string error;
  if (cf::ParseConfig(text, "fuzz.toml", &config, &error)) {
    // A good file holds only names the store takes, each once.
    for (const cf::PointConfig &p : config.points) {
      std::string why;
      if (!cf::ValidRecordedName(p.recorded_name(), &why) || !(p.gap > 0)) abort();
    }
  } else if (error.empty() || error.find('\n') != std::string::npos) {
    abort();  // a refusal is one line
  }
  if (cut != std::string_view::npos) {
    int32_t count = 0, next = 0;
    std::vector<RecordedPoint> points;
    DecodePointsPage(all.substr(cut + 1), &count, &next, &points);
  }
  return 0;
}
