// The JSON forms of the query API: the envelope {"status": "success", "data": ...} or
// {"status": "error", "errorType": ..., "error": ...}, query results (matrix, vector, scalar)
// with times as seconds and values as strings, label sets, metadata and build information.
// Used by pm_api.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "prom/pm_eval.h"

namespace pm {

// A value as the API writes it: the shortest decimal that reads back exactly, "NaN", "+Inf",
// "-Inf".
std::string FormatValue(double v);
// A time in ms as seconds with up to three decimals ("1735000000.25").
std::string FormatTime(int64_t ms);

std::string SuccessBody(const nlohmann::json &data);
std::string ErrorBody(const std::string &type, const std::string &message);
// {"status": "success", "data": {"resultType": ..., "result": ...}}, written without building a
// JSON tree of the points.
std::string QueryBody(const QueryResult &result);

nlohmann::json LabelsJson(const Labels &labels);
// The metadata of each series' metric: {"name": [{"type": "gauge", "help": ..., "unit": ...}]}.
nlohmann::json MetadataJson(const std::vector<SeriesInfo> &points, const std::string &metric,
                            int64_t limit);
nlohmann::json BuildInfoJson();

}  // namespace pm
