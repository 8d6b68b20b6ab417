// The [web] table: where qlweb listens and the file of the token that its writes need. The
// token itself never goes into this file, which many may read: only the name of a file that
// its owner alone reads.
#include <cstdlib>
#include <utility>

#include "config/cf_parse.h"

namespace cf {
namespace {

constexpr size_t kMaxListen = 300;
constexpr size_t kMaxPath = 4095;
constexpr size_t kMaxPortDigits = 5;
constexpr int kMaxPort = 65535;

}  // namespace

bool ParseListen(const std::string &text, std::string *host, int *port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  const std::string digits = text.substr(colon + 1);
  if (digits.size() > kMaxPortDigits || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int p = std::atoi(digits.c_str());
  if (p > kMaxPort) return false;
  std::string h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return false;
  *host = std::move(h);
  *port = p;
  return true;
}

bool ParseWeb(const Where &w, const toml::node &node, Config *c) {
  const toml::table *t = RequireTable(w, node, "web");
  if (t == nullptr) return false;
  for (auto &&[key, value] : *t) {
    const std::string k(key.str());
    if (k == "listen") {
      if (!ReadText(w, value, "web.listen", kMaxListen, &c->web.listen)) return false;
      std::string host;
      int port = 0;
      if (!ParseListen(c->web.listen, &host, &port)) {
        return w.Fail(value, "web.listen", "must be ADDR:PORT, for example \"127.0.0.1:8742\"");
      }
    } else if (k == "token_file") {
      if (!ReadText(w, value, "web.token_file", kMaxPath, &c->web.token_file)) return false;
      if (c->web.token_file.empty()) return w.Fail(value, "web.token_file", "is empty");
    } else if (k == "token") {
      return w.Fail(value, "web.token",
                    "the token does not go into this file: put it in a file of mode 600 and "
                    "name that file with token_file");
    } else {
      return w.Fail(value, "web." + k, "is not a setting of [web]");
    }
  }
  return true;
}

}  // namespace cf
