// The query API's outside text: PromQL expressions, series selectors, durations and metric
// names. Every input gets an expression or an error, never both, and numbers evaluate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "prom/pm_name.h"
#include "prom/pm_promql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const pm::ParseResult q = pm::ParseQuery(text);
  if ((q.expr == nullptr) == q.error.empty()) abort();
  if (q.expr != nullptr && q.expr->IsScalar()) pm::EvalScalar(*q.expr);
  const pm::ParseResult s = pm::ParseSelector(text);
  if ((s.expr == nullptr) == s.error.empty()) abort();
  int64_t ms = 0;
  pm::ParseDuration(text, &ms);
  std::string point;
  if (pm::PointOfMetric(text, &point) && pm::MetricName(point) != text) abort();
  if (!text.empty() && !pm::PointOfMetric(pm::MetricName(text), &point)) abort();
  if (!text.empty() && point != text) abort();
  return 0;
}
