// qlweb's HTTP routes: the JSON and CSV API under /api/v1/, the live event streams, /metrics
// and the trend page's static files. Reads need nothing; writes need the configured token.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "qlweb/wb_live.h"
#include "qlweb/wb_metrics.h"
#include "qlweb/wb_source.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

class NodeLink;

struct WebOptions {
  std::string token;        // empty: every write is off
  std::string web_root;     // the page's files
  std::string histories;    // the histories directory, for its free space
  size_t max_streams = 64;  // streamed answers open at once
  size_t max_live = 16;     // event streams open at once
  bool loopback = true;     // listening on loopback: requests must name a loopback host
};

// The page's files, read once at start: the only files any request can reach.
struct StaticFile {
  std::string content_type;
  std::string body;
};

class WebApi {
 public:
  WebApi(NodeLink *link, Source *source, LiveHub *live, Metrics *metrics, WebOptions options);

  // Reads the page's files from the web root; false with *error naming a missing file.
  bool LoadStatic(std::string *error);
  // Adds every route, the limits and the error forms to `server`.
  void Install(httplib::Server *server);
  // Makes open streams end at their next page.
  void Stop() { stopping_ = true; }

 private:
  using Handler = void (WebApi::*)(const httplib::Request &, httplib::Response &);
  void Route(httplib::Server *server, bool post, const std::string &pattern,
             const std::string &name, Handler handler);

  void Points(const httplib::Request &req, httplib::Response &res);
  void Point(const httplib::Request &req, httplib::Response &res);
  void Range(const httplib::Request &req, httplib::Response &res);
  void Processed(const httplib::Request &req, httplib::Response &res);
  void Plot(const httplib::Request &req, httplib::Response &res);
  void At(const httplib::Request &req, httplib::Response &res);
  void SummaryRoute(const httplib::Request &req, httplib::Response &res);
  void Export(const httplib::Request &req, httplib::Response &res);
  void Live(const httplib::Request &req, httplib::Response &res);
  void Flush(const httplib::Request &req, httplib::Response &res);
  void StartNewFile(const httplib::Request &req, httplib::Response &res);
  void DeleteOldFiles(const httplib::Request &req, httplib::Response &res);
  void WriteValue(const httplib::Request &req, httplib::Response &res);
  void MetricsRoute(const httplib::Request &req, httplib::Response &res);
  void Page(const httplib::Request &req, httplib::Response &res);

  // The historian's own counters in the text format, or "" when it does not answer.
  std::string HistorianStatus();
  // The point of a route that reads one ("point"), or the points of one that reads several
  // ("points", "point"): false after answering 400.
  bool OnePoint(const httplib::Request &req, httplib::Response &res, std::string *point);
  bool PointList(const httplib::Request &req, httplib::Response &res,
                 std::vector<std::string> *points);
  bool PointParam(const std::string &value, std::vector<std::string> *points, std::string *error);
  // Checks that every point is recorded: false after answering 404 or 503.
  // With `found`, the points' records in the order asked.
  bool Known(const std::vector<std::string> &points, httplib::Response &res,
             std::vector<WebPoint> *found = nullptr);
  // Answers the outcome of a failed read: 404 (a point that is not recorded), 503 or 502 (a
  // read of a recorded point that the historian refused included). `point`: empty for a request
  // that reads no point.
  void FailRead(const Outcome &o, const std::string &point, httplib::Response &res);
  // Checks the token of a write: false after answering 401 or 403.
  bool Authorized(const httplib::Request &req, httplib::Response &res);
  // Takes a slot for a stream; false after answering 503.
  bool TakeStream(size_t limit, std::atomic<size_t> *open, httplib::Response &res);

  NodeLink *link_;
  Source *source_;
  LiveHub *live_;
  Metrics *metrics_;
  WebOptions options_;
  std::map<std::string, StaticFile> files_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> streams_{0}, live_streams_{0};
};

// The JSON error body of every failure: {"error": message, "status": status}.
void Fail(httplib::Response &res, int status, const std::string &message);
