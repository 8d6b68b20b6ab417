// qlweb's routes of the Prometheus query API and remote read.
#include "qlweb/wb_prom.h"

#include <httplib.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>

#include "prom/pm_api.h"
#include "qlweb/wb_link.h"
#include "qlweb/wb_metrics.h"
#include "qlweb/wb_source.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What one request reads through: the historian client over the link and the points of the
// source.
struct Reads {
  Reads(NodeLink *link, Source *source)
      : transport(link),
        client(&transport),
        backend(pm::MakeHistorianBackend(&client, [source](std::vector<pm::SeriesInfo> *out) {
          std::shared_ptr<const PointSet> all;
          const Outcome o = source->Points(&all);
          if (!o.ok()) return o;
          for (const WebPoint &p : all->points) {
            out->push_back({p.name, p.domain, p.unit, p.description});
          }
          return o;
        })) {}
  LinkTransport transport;
  HistorianClient client;
  std::unique_ptr<pm::Backend> backend;
};

void Answer(const pm::Reply &r, httplib::Response &res) {
  res.status = r.status;
  if (!r.content_encoding.empty()) res.set_header("Content-Encoding", r.content_encoding);
  res.set_content(r.body, r.content_type);
}

}  // namespace

void InstallPrometheusRoutes(httplib::Server *server, NodeLink *link, Source *source,
                             Metrics *metrics) {
  using Endpoint = pm::Reply (*)(pm::Backend *, const httplib::Request &);
  const auto route = [=](const std::string &pattern, const std::string &name, bool get, bool post,
                         Endpoint endpoint) {
    const auto handler = [=](const httplib::Request &req, httplib::Response &res) {
      const auto start = Clock::now();
      Reads reads(link, source);
      Answer(endpoint(reads.backend.get(), req), res);
      metrics->Request(name, res.status,
                       std::chrono::duration<double>(Clock::now() - start).count());
      metrics->Sent(static_cast<int64_t>(res.body.size()));
    };
    if (get) server->Get(pattern, handler);
    if (post) server->Post(pattern, handler);
  };
  // httplib gives the query string and a form body together in req.params.
  route("/api/v1/query_range", "prom-query-range", true, true,
        [](pm::Backend *b, const httplib::Request &req) { return pm::QueryRange(b, req.params); });
  route("/api/v1/query", "prom-query", true, true, [](pm::Backend *b, const httplib::Request &req) {
    return pm::Query(b, req.params, NowMs());
  });
  route("/api/v1/series", "prom-series", true, true,
        [](pm::Backend *b, const httplib::Request &req) { return pm::SeriesList(b, req.params); });
  route("/api/v1/labels", "prom-labels", true, true,
        [](pm::Backend *b, const httplib::Request &req) { return pm::LabelNames(b, req.params); });
  route(R"(/api/v1/label/([^/]+)/values)", "prom-label-values", true, false,
        [](pm::Backend *b, const httplib::Request &req) {
          return pm::LabelValues(b, req.matches[1].str(), req.params);
        });
  route("/api/v1/metadata", "prom-metadata", true, false,
        [](pm::Backend *b, const httplib::Request &req) { return pm::Metadata(b, req.params); });
  route("/api/v1/status/buildinfo", "prom-buildinfo", true, false,
        [](pm::Backend *, const httplib::Request &) { return pm::BuildInfo(); });
  route("/api/v1/read", "prom-read", false, true,
        [](pm::Backend *b, const httplib::Request &req) { return pm::RemoteRead(b, req.body); });
}
