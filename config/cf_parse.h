// Helpers shared by the table parsers of the configuration file: where a setting is, and the
// checked reading of texts and numbers with the one-line message of a refusal. Private to
// config/.
#pragma once

#include <toml++/toml.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "config/cf_config.h"

namespace cf {

// The file being parsed and the place for the message of its first error.
struct Where {
  const std::string &path;
  std::string *error;

  // Sets *error to "PATH:LINE: SETTING: what" (LINE of `node`) and returns false.
  bool Fail(const toml::node &node, const std::string &setting, const std::string &what) const;
};

// Text for a one-line message: control bytes as \xNN, cut at 200 bytes.
std::string Printable(std::string_view text);

// The node as a table, or null after Fail.
const toml::table *RequireTable(const Where &w, const toml::node &node, const std::string &name);

// A string of at most `max` bytes without control characters.
bool ReadText(const Where &w, const toml::node &node, const std::string &setting, size_t max,
              std::string *out);
// A finite number (an integer is taken as one).
bool ReadNumber(const Where &w, const toml::node &node, const std::string &setting, double *out);
// A gap threshold: a finite number above 0.
bool ReadGap(const Where &w, const toml::node &node, const std::string &setting, double *out);

// The [forward] table (cf_forward.cc).
bool ParseForward(const Where &w, const toml::node &node, Config *c);

// The [[point]] array.
bool ParsePoints(const Where &w, const toml::node &node, Config *c);
// The [web] table (cf_web.cc).
bool ParseWeb(const Where &w, const toml::node &node, Config *c);

}  // namespace cf
