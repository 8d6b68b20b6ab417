// Parameters and bodies of requests.
#include "qlweb/wb_request.h"

namespace {

constexpr const char *kFormType = "application/x-www-form-urlencoded";

}  // namespace

httplib::Params RequestParams(const httplib::Request &req, const std::string &body) {
  httplib::Params params = req.params;
  if (req.get_header_value("Content-Type").rfind(kFormType, 0) == 0) {
    httplib::detail::parse_query_text(body, params);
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
