// What qlweb's routes take from a request besides its path: the parameters and a POST's body.
// The pairs of a query string or form body split at their first "=", so a value keeps the "="
// inside it (match[]={domain="default"}, query=x==1), and a POST that announces no body
// (neither Content-Length nor Transfer-Encoding) has none, as HTTP has it, instead of being
// read until the connection's read times out. Used by the routes of wb_api and wb_prom.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

constexpr size_t kMaxPayload = 64 * 1024;  // request bodies

// The pairs of `text` (a query string or a form body), split at "&" and each at its first "=",
// keys and values percent-decoded with "+" as a space. Repeated keys are kept in their order; a
// pair without "=" has an empty value; a pair with an empty key is left out.
httplib::Params ParseQueryText(std::string_view text);

// The parameters of a request: those of its query string, then those of `body` when it is a
// form (application/x-www-form-urlencoded).
httplib::Params RequestParams(const httplib::Request &req, const std::string &body);

// The body of a POST through the route's content reader: empty, without reading, when the
// request announces none. False when it cannot be read or is longer than kMaxPayload, with
// res.status set (400, 413) and res.body left empty for the server's error handler.
bool ReadBody(const httplib::Request &req, httplib::Response &res,
              const httplib::ContentReader &reader, std::string *body);
