// Quoting of texts for CSV and JSON output, shared by the query client and qlweb.
#pragma once

#include <string>
#include <string_view>

// A CSV field: as it is, or quoted (quotes doubled) when it holds a comma, a quote or a line
// break.
std::string CsvField(std::string_view text);

// Text as a JSON string literal, quotes included; control characters as \u00XX.
std::string JsonString(std::string_view text);
