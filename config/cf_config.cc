// The configuration file: TOML through toml++, checked table by table.
//
//  1. No exception leaves this file: toml++ reports syntax errors by throwing, which is caught
//     here and turned into the one-line message.
//  2. A configuration is handed out whole or not at all: parsing fills a local Config that
//     replaces the caller's only when every table was good.
//  3. Every key of every table is known to one parser; the first unknown one is an error, so a
//     misspelt setting never goes unnoticed.
#include "config/cf_config.h"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/cf_parse.h"

namespace cf {

const char *const kBuiltInPoints[10] = {
    "Ferolt_14_0117", "Ferolt_14_0502", "Ferolt_14_0304", "Ferolt_13_0502", "Ferolt_14_0303",
    "Ferolt_24_0117", "Ferolt_24_0502", "Ferolt_24_0304", "Ferolt_23_0502", "Ferolt_24_0303",
};

namespace {

bool ParseHistorian(const Where &w, const toml::node &node, Config *c) {
  const toml::table *t = RequireTable(w, node, "historian");
  if (t == nullptr) return false;
  for (auto &&[key, value] : *t) {
    const std::string k(key.str());
    if (k == "histories") {
      if (!ReadText(w, value, "historian.histories", 4095, &c->historian.histories)) return false;
      if (c->historian.histories.empty()) return w.Fail(value, "historian.histories", "is empty");
    } else if (k == "gap") {
      if (!ReadGap(w, value, "historian.gap", &c->historian.gap)) return false;
    } else if (k == "future_tolerance" || k == "query_memory") {
      double v = 0;
      if (!ReadNumber(w, value, "historian." + k, &v)) return false;
      if (k == "future_tolerance" && !(v >= 0)) {
        return w.Fail(value, "historian." + k, "must be a number of seconds, 0 or more");
      }
      if (k == "query_memory" && !(v >= 1)) {
        return w.Fail(value, "historian." + k, "must be a number of bytes above 0");
      }
      (k == "future_tolerance" ? c->historian.future_tolerance : c->historian.query_memory) = v;
    } else if (k == "day_rollover") {
      const auto *b = value.as_boolean();
      if (b == nullptr) return w.Fail(value, "historian." + k, "must be true or false");
      c->historian.day_rollover = b->get();
    } else {
      return w.Fail(value, "historian." + k, "is not a setting of [historian]");
    }
  }
  return true;
}

bool ParseNode(const Where &w, const toml::node &node, Config *c) {
  const toml::table *t = RequireTable(w, node, "node");
  if (t == nullptr) return false;
  for (auto &&[key, value] : *t) {
    const std::string k(key.str());
    if (k == "dir") {
      if (!ReadText(w, value, "node.dir", 4095, &c->node.dir)) return false;
      if (c->node.dir.empty()) return w.Fail(value, "node.dir", "is empty");
    } else {
      return w.Fail(value, "node." + k, "is not a setting of [node]");
    }
  }
  return true;
}

// The top-level tables, each with its parser. [historian] comes before [[point]] so that its
// gap is known when the points take it as their default.
struct Table {
  const char *name;
  bool (*parse)(const Where &w, const toml::node &node, Config *c);
};
constexpr Table kTables[] = {
    {"historian", ParseHistorian}, {"node", ParseNode},    {"web", ParseWeb},
    {"forward", ParseForward},     {"point", ParsePoints},
};

bool ParseRoot(const Where &w, const toml::table &root, Config *c) {
  for (auto &&[key, value] : root) {
    bool known = false;
    for (const Table &t : kTables) known = known || key.str() == t.name;
    if (!known) {
      return w.Fail(value, std::string(key.str()),
                    "is not a table of this file (tables: [historian], [node], [web], [forward], "
                    "[[point]])");
    }
  }
  for (const Table &t : kTables) {
    if (const toml::node *n = root.get(t.name); n != nullptr && !t.parse(w, *n, c)) return false;
  }
  if (!root.contains("point")) c->points = BuiltInConfig().points;
  return true;
}

}  // namespace

std::string PointConfig::recorded_name() const {
  return domain == kHistorianDomain ? name : domain + ":" + name;
}

bool PointConfig::operator==(const PointConfig &o) const {
  return name == o.name && domain == o.domain && description == o.description && unit == o.unit &&
         low == o.low && high == o.high && gap == o.gap;
}

Config BuiltInConfig() {
  Config c;
  for (const char *name : kBuiltInPoints) {
    PointConfig p;
    p.name = name;
    p.domain = kHistorianDomain;
    c.points.push_back(p);
  }
  return c;
}

bool ParseConfig(std::string_view text, const std::string &path, Config *config,
                 std::string *error) {
  Config c;
  c.path = path;
  const Where w{path, error};
  try {
    const toml::table root = toml::parse(text, path);
    if (!ParseRoot(w, root, &c)) return false;
  } catch (const toml::parse_error &e) {
    *error = Printable(path) + ":" + std::to_string(e.source().begin.line) +
             ": not TOML: " + Printable(e.description());
    return false;
  }
  *config = std::move(c);
  return true;
}

bool LoadConfig(const std::string &path, Config *config, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  struct stat st;
  if (!in || stat(path.c_str(), &st) != 0) {
    *error = Printable(path) + ": cannot read: " + strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = Printable(path) + ": cannot read: not a regular file";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    *error = Printable(path) + ": cannot read: " + strerror(errno);
    return false;
  }
  return ParseConfig(text.str(), path, config, error);
}

std::string ChooseConfigPath(const std::string &given, const std::string &default_path) {
  if (!given.empty()) return given;
  struct stat st;
  if (stat(default_path.c_str(), &st) == 0) return default_path;
  return "";
}

}  // namespace cf
