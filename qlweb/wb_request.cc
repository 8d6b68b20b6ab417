// Parameters and bodies of requests.
#include "qlweb/wb_request.h"

#include <algorithm>

namespace {

constexpr const char *kFormType = "application/x-www-form-urlencoded";

// The text without the blanks around it, as the library trims each part of a query.
std::string_view Trimmed(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

httplib::Params ParseQueryText(std::string_view text) {
  httplib::Params params;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t amp = std::min(text.find('&', start), text.size());
    const std::string_view pair = text.substr(start, amp - start);
    start = amp + 1;
    const size_t eq = pair.find('=');
    const std::string_view key = Trimmed(pair.substr(0, eq));
    if (key.empty()) continue;
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : Trimmed(pair.substr(eq + 1));
    params.emplace(httplib::detail::decode_url(std::string(key), true),
                   httplib::detail::decode_url(std::string(value), true));
  }
  return params;
}

httplib::Params RequestParams(const httplib::Request &req, const std::string &body) {
  httplib::Params params;
  if (const size_t q = req.target.find('?'); q != std::string::npos) {
    params = ParseQueryText(std::string_view(req.target).substr(q + 1));
  }
  if (req.get_header_value("Content-Type").rfind(kFormType, 0) == 0) {
    for (auto &p : ParseQueryText(body)) params.insert(std::move(p));
  }
  return params;
}

bool ReadBody(const httplib::Request &req, httplib::Response &res,
              const httplib::ContentReader &reader, std::string *body) {
  body->clear();
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return true;
  size_t length = 0;
  bool too_long = false;
  const auto count = [&](size_t n) {
    length += n;
    too_long = length > kMaxPayload;
    return !too_long;
  };
  bool ok;
  if (req.is_multipart_form_data()) {
    // Read to its end and left aside: no route takes parts.
    ok = reader([](const httplib::MultipartFormData &) { return true; },
                [&](const char *, size_t n) { return count(n); });
  } else {
    ok = reader([&](const char *data, size_t n) {
      if (!count(n)) return false;
      body->append(data, n);
      return true;
    });
  }
  if (too_long) {
    // A chunked body past the limit: the rest of it is never read, so the connection ends.
    res.status = 413;
    res.set_header("Connection", "close");
  }
  return ok && !too_long;
}
