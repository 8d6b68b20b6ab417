// The [[point]] array of the configuration file: the plant's points with their metadata.
//
//  1. Every point has a name and a domain; its recorded name is unique in the file.
//  2. A recorded name is safe as a directory and file name of the store and travels as one
//     word in every protocol: no white space, control bytes or '/', not "." or "..".
#include <string_view>
#include <unordered_map>

#include "config/cf_parse.h"

namespace cf {

namespace {

// Turns the array of point tables into Config::points and holds the rules for names. ParsePoints
// walks the entries, ParsePoint fills one PointConfig from its table, and the new list replaces
// the old one only when every entry has passed. PlainName serves names, domains and whole recorded
// names, each with its own limit and wording. The historian's gap must be in the Config before the
// points are parsed, because it is copied into them as their default.
bool PlainName(std::string_view name, size_t max, const char *what, std::string *why) {
  if (name.empty()) {
    *why = std::string(what) + " is empty";
    return false;
  }
  if (name.size() > max) {
    *why = std::string(what) + " is longer than " + std::to_string(max) + " bytes";
    return false;
  }
  for (const char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      *why = std::string(what) + (u == ' ' ? " holds a space" : " holds a control character");
      return false;
    }
    if (c == '/') {
      *why = std::string(what) + " holds a '/'";
      return false;
    }
  }
  if (name == "." || name == "..") {
    *why = std::string(what) + " is \".\" or \"..\"";
    return false;
  }
  return true;
}

bool ReadName(const Where &w, const toml::node &node, const std::string &setting, size_t max,
              const char *what, std::string *out) {
  const auto *s = node.as_string();
  if (s == nullptr) return w.Fail(node, setting, "must be a string (in double quotes)");
  std::string why;
  if (!PlainName(s->get(), max, what, &why)) return w.Fail(node, setting, why);
  // Tested here and not in PlainName, which must accept "DOMAIN:NAME". A colon inside either part
  // would let two points share a recorded name: domain "a" with name "b:c" and domain "a:b" with
  // name "c" both give "a:b:c".
  if (s->get().find(':') != std::string::npos) {
    return w.Fail(node, setting,
                  std::string(what) + " holds a ':' (the domain goes in the domain setting)");
  }
  *out = s->get();
  return true;
}

bool ParsePoint(const Where &w, const toml::table &t, double default_gap, PointConfig *p) {
  p->line = static_cast<int>(t.source().begin.line);
  // Set before the loop, so that a gap key overrides it wherever it stands in the table.
  p->gap = default_gap;
  for (auto &&[key, value] : t) {
    const std::string k(key.str());
    const std::string setting = "point." + k;
    bool ok = true;
    if (k == "name") {
      ok = ReadName(w, value, setting, kMaxRecordedName, "the name", &p->name);
    } else if (k == "domain") {
      ok = ReadName(w, value, setting, kMaxDomain, "the domain", &p->domain);
    } else if (k == "description") {
      ok = ReadText(w, value, setting, kMaxDescription, &p->description);
    } else if (k == "unit") {
      ok = ReadText(w, value, setting, kMaxUnit, &p->unit);
    } else if (k == "low" || k == "high") {
      double v = 0;
      ok = ReadNumber(w, value, setting, &v);
      (k == "low" ? p->low : p->high) = v;
    } else if (k == "gap") {
      ok = ReadGap(w, value, setting, &p->gap);
    } else {
      return w.Fail(value, setting,
                    "is not a setting of a point (name, domain, description, unit, low, high, "
                    "gap)");
    }
    if (!ok) return false;
  }
  // ReadName refuses an empty text, so an empty field here means that the key was absent.
  if (p->name.empty()) return w.Fail(t, "point.name", "is missing");
  if (p->domain.empty()) return w.Fail(t, "point.domain", "is missing (for example \"default\")");
  const std::string recorded = p->recorded_name();
  // The name alone was held to 128 bytes, but the domain and ':' count too. With the 5-byte domain
  // "plant", a name of 122 bytes makes 128 and passes; one of 123 makes 129 and fails.
  if (recorded.size() > kMaxRecordedName) {
    return w.Fail(t, "point.name",
                  "\"" + recorded + "\" is longer than " + std::to_string(kMaxRecordedName) +
                      " bytes with its domain");
  }
  // Compared after the loop, when both ends are known whatever their order in the table. Equal
  // ends fail, and a point with only one end passes. The "low" key exists in the branch below,
  // since p->low is set from nothing else.
  if (p->low && p->high && !(*p->low < *p->high)) {
    return w.Fail(*t.get("low"), "point.low", "must lie below point.high");
  }
  return true;
}

}  // namespace

bool ValidRecordedName(std::string_view name, std::string *why) {
  return PlainName(name, kMaxRecordedName, "the point name", why);
}

bool ParsePoints(const Where &w, const toml::node &node, Config *c) {
  const toml::array *a = node.as_array();
  if (a == nullptr) return w.Fail(node, "point", "must be an array of tables ([[point]])");
  std::vector<PointConfig> points;
  points.reserve(a->size());
  std::unordered_map<std::string, int> lines;  // recorded name -> line of its point
  lines.reserve(a->size());
  for (const toml::node &entry : *a) {
    const toml::table *t = entry.as_table();
    if (t == nullptr) return w.Fail(entry, "point", "must be a table ([[point]])");
    PointConfig p;
    if (!ParsePoint(w, *t, c->historian.gap, &p)) return false;
    auto [it, added] = lines.emplace(p.recorded_name(), p.line);
    if (!added) {
      return w.Fail(*t, "point.name",
                    "\"" + p.recorded_name() + "\" is configured twice (first on line " +
                        std::to_string(it->second) + ")");
    }
    points.push_back(std::move(p));
  }
  c->points = std::move(points);
  return true;
}

}  // namespace cf
