// The [forward] table of the configuration file: qlforward's receiver, spool and labels.
//
//  1. The receiver is an http:// URL; a label name is one of the series' own names.
#include <cmath>
#include <string>

#include "config/cf_parse.h"

namespace cf {
namespace {

// Reads a TOML table into Config::forward key by key and stops at the first setting it refuses,
// with the message left by Where::Fail. A value first passes a check of type and size, then the
// rule of its own setting. The receiver, the spool and the two counts refuse empty texts and
// zeros, so those defaults keep meaning "not set". Settings read before a refusal stay in the
// Config, so a caller must not use it after false.
constexpr size_t kMaxUrl = 2048;
constexpr size_t kMaxLabelValue = 1024;
constexpr double kMaxSpoolSamples = 1e12;
constexpr double kMaxBatch = 1 << 20;

// A whole number in [1, max].
bool ReadCount(const Where &w, const toml::node &node, const std::string &setting, double max,
               int64_t *out) {
  double v = 0;
  if (!ReadNumber(w, node, setting, &v)) return false;
  // The range test comes before the cast below, which is undefined for a double outside int64_t. A
  // float with no fraction passes, so 500.0 is read as 500, while 2.5 fails because its floor is
  // 2.
  if (v < 1 || v > max || std::floor(v) != v) {
    return w.Fail(node, setting,
                  "must be a whole number from 1 to " + std::to_string(static_cast<int64_t>(max)));
  }
  *out = static_cast<int64_t>(v);
  return true;
}

}  // namespace

bool ExtraLabelName(const std::string &name) {
  // rfind with position 0 tests only the start of the name, so "a__b" passes and "__a" does not.
  if (name.empty() || name.rfind("__", 0) == 0 || name == "point" || name == "domain") {
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool ParseForward(const Where &w, const toml::node &node, Config *c) {
  const toml::table *t = RequireTable(w, node, "forward");
  if (t == nullptr) return false;
  ForwardConfig &f = c->forward;
  for (auto &&[key, value] : *t) {
    const std::string k(key.str());
    if (k == "receiver") {
      if (!ReadText(w, value, "forward.receiver", kMaxUrl, &f.receiver)) return false;
      if (f.receiver.rfind("http://", 0) != 0) {
        return w.Fail(value, "forward.receiver",
                      "must be an http:// URL, such as \"http://127.0.0.1:9090/api/v1/write\"");
      }
    } else if (k == "spool") {
      if (!ReadText(w, value, "forward.spool", 4095, &f.spool)) return false;
      if (f.spool.empty()) return w.Fail(value, "forward.spool", "is empty");
    } else if (k == "spool_samples") {
      if (!ReadCount(w, value, "forward.spool_samples", kMaxSpoolSamples, &f.spool_samples)) {
        return false;
      }
    } else if (k == "batch") {
      if (!ReadCount(w, value, "forward.batch", kMaxBatch, &f.batch)) return false;
    } else if (k == "labels") {
      const toml::table *labels = RequireTable(w, value, "forward.labels");
      if (labels == nullptr) return false;
      for (auto &&[name, v] : *labels) {
        const std::string n(name.str());
        const std::string setting = "forward.labels." + n;
        if (!ExtraLabelName(n)) {
          return w.Fail(v, setting,
                        "is not a label name of its own (letters, digits and _, not point, "
                        "domain or one starting with __)");
        }
        std::string text;
        if (!ReadText(w, v, setting, kMaxLabelValue, &text)) return false;
        f.labels.emplace_back(n, text);
      }
    } else {
      return w.Fail(value, "forward." + k, "is not a setting of [forward]");
    }
  }
  return true;
}

}  // namespace cf
