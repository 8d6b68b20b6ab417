// The JSON forms of the query API.
#include "prom/pm_json.h"

#include <charconv>
#include <cmath>

#include "prom/pm_name.h"

namespace pm {
namespace {

// The version of the query API this server follows, for clients that choose features by it.
constexpr const char *kApiVersion = "2.42.0";

// The time is a bare JSON number and the value a quoted string, since JSON has no number for NaN
// or the infinities: 1500 ms with value 2 gives [1.5,"2"].
void AppendPoint(const PointValue &p, std::string *out) {
  *out += '[';
  *out += FormatTime(p.t_ms);
  *out += ",\"";
  *out += FormatValue(p.v);
  *out += "\"]";
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed form writes out every leading zero: -5e-324 takes a sign, "0.", 323 zeros and one digit,
  // 327 characters. The buffer must hold that, as the error code of to_chars is not looked at.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string FormatTime(int64_t ms) {
  // ms / 1000 has at most 16 significant digits here, so its shortest form is the decimal.
  return FormatValue(static_cast<double>(ms) / 1000.0);
}

std::string SuccessBody(const nlohmann::json &data) {
  nlohmann::json j = {{"status", "success"}, {"data", data}};
  // By default dump throws on invalid UTF-8; with replace, the bad bytes become U+FFFD and the
  // body is still written.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ErrorBody(const std::string &type, const std::string &message) {
  nlohmann::json j = {{"status", "error"}, {"errorType", type}, {"error", message}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Joins the text by hand, so points go straight into the string without a JSON tree; only the
// labels, which may need escaping, pass through the library.
std::string QueryBody(const QueryResult &result) {
  std::string out = "{\"status\":\"success\",\"data\":{\"resultType\":";
  if (result.type == QueryResult::kScalar) {
    out += "\"scalar\",\"result\":";
    AppendPoint(result.scalar, &out);
    out += "}}";
    return out;
  }
  const bool matrix = result.type == QueryResult::kMatrix;
  out += matrix ? "\"matrix\",\"result\":[" : "\"vector\",\"result\":[";
  bool first_series = true;
  for (const Series &s : result.series) {
    if (!first_series) out += ',';
    first_series = false;
    out += "{\"metric\":";
    out += LabelsJson(s.labels).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (matrix) {
      out += ",\"values\":[";
      for (size_t i = 0; i < s.points.size(); ++i) {
        if (i > 0) out += ',';
        AppendPoint(s.points[i], &out);
      }
      out += "]}";
    } else {
      out += ",\"value\":";
      // Needs at least one point in the series; Evaluator::Eval keeps this by leaving out series
      // without points.
      AppendPoint(s.points.front(), &out);
      out += '}';
    }
  }
  out += "]}}";
  return out;
}

nlohmann::json LabelsJson(const Labels &labels) {
  // Starts as an object so that no labels, as in a range query of a number, gives {} and not null.
  nlohmann::json j = nlohmann::json::object();
  for (const auto &[name, value] : labels) j[name] = value;
  return j;
}

nlohmann::json MetadataJson(const std::vector<SeriesInfo> &points, const std::string &metric,
                            int64_t limit) {
  nlohmann::json j = nlohmann::json::object();
  for (const SeriesInfo &p : points) {
    const std::string name = MetricName(p.point);
    if (!metric.empty() && name != metric) continue;
    // Counts distinct names already written: a negative limit means no bound, 0 gives {}.
    if (limit >= 0 && static_cast<int64_t>(j.size()) >= limit) break;
    // Points that share a metric name share one entry, and the last one written stays.
    j[name] =
        nlohmann::json::array({{{"type", "gauge"}, {"help", p.description}, {"unit", p.unit}}});
  }
  return j;
}

nlohmann::json BuildInfoJson() {
  return {{"version", kApiVersion}, {"revision", "quorlog"}, {"branch", "quorlog"},
          {"buildUser", "quorlog"}, {"buildDate", ""},       {"goVersion", "none"}};
}

}  // namespace pm
