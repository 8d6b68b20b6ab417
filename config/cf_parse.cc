// Checked reading of single settings.
#include "config/cf_parse.h"

#include <cmath>
#include <cstdio>

namespace cf {

// Turns single TOML nodes into checked C++ values, or into one line of error text. The readers
// test the node's type, then its value, and write *out only when both pass, so a refused setting
// leaves the caller's variable as it was. Where::Fail returns false, which lets a reader report
// and return in one statement. It sends its texts through Printable, whose escapes keep a line
// break in a quoted key from splitting the message.
std::string Printable(std::string_view text) {
  constexpr size_t kLongest = 400;
  std::string out;
  for (const char c : text.substr(0, kLongest)) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  if (text.size() > kLongest) out += "...";
  return out;
}

bool Where::Fail(const toml::node &node, const std::string &setting,
                 const std::string &what) const {
  *error = Printable(path) + ":" + std::to_string(node.source().begin.line) + ": " +
           Printable(setting) + ": " + Printable(what);
  return false;
}

const toml::table *RequireTable(const Where &w, const toml::node &node, const std::string &name) {
  const toml::table *t = node.as_table();
  if (t == nullptr) w.Fail(node, name, "must be a table ([" + name + "])");
  return t;
}

bool ReadText(const Where &w, const toml::node &node, const std::string &setting, size_t max,
              std::string *out) {
  const auto *s = node.as_string();
  if (s == nullptr) return w.Fail(node, setting, "must be a string (in double quotes)");
  const std::string &text = s->get();
  if (text.size() > max) {
    return w.Fail(node, setting, "is longer than " + std::to_string(max) + " bytes");
  }
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return w.Fail(node, setting, "holds a control character");
  }
  *out = text;
  return true;
}

bool ReadNumber(const Where &w, const toml::node &node, const std::string &setting, double *out) {
  double v;
  // toml++ keeps integers and floats as separate node types, so both are tried: 2 is the one, 2.5
  // the other.
  if (const auto *i = node.as_integer()) {
    v = static_cast<double>(i->get());
  } else if (const auto *f = node.as_floating_point()) {
    v = f->get();
  } else {
    return w.Fail(node, setting, "must be a number");
  }
  // TOML can write inf and nan as floats; with them refused here, callers can compare the result
  // without a NaN case.
  if (!std::isfinite(v)) return w.Fail(node, setting, "must be a finite number");
  *out = v;
  return true;
}

bool ReadGap(const Where &w, const toml::node &node, const std::string &setting, double *out) {
  double v = 0;  // ReadNumber sets it when it succeeds; g++ -O3 cannot see that
  if (!ReadNumber(w, node, setting, &v)) {
    // Replaces ReadNumber's message, so a wrong type and a value of 0 or less are reported alike.
    return w.Fail(node, setting, "must be a positive number of seconds");
  }
  if (!(v > 0)) return w.Fail(node, setting, "must be a positive number of seconds");
  *out = v;
  return true;
}

}  // namespace cf
