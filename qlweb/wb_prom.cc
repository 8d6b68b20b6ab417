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
#include "qlweb/wb_request.h"
#include "qlweb/wb_source.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock time in Unix milliseconds, where `run` times requests on the steady clock instead.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The cast comes before the multiplication so the product is 64 bits wide; the nanoseconds are
  // cut, not rounded: 5 s and 1,999,999 ns give 5001.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What one request reads through: the historian client over the link and the points of the
// source.
struct Reads {
  // Built afresh for each request, so requests share only `link` and `source`. The lambda runs
  // when the backend asks for the series, and a failed listing is returned with `out` untouched.
  Reads(NodeLink *link, Source *source)
      : transport(link),
        client(&transport),
        backend(pm::MakeHistorianBackend(&client, [source](std::vector<pm::SeriesInfo> *out) {
          // Holding the shared set keeps it alive through the loop even if another request
          // replaces the source's listing meanwhile.
          std::shared_ptr<const PointSet> all;
          const Outcome o = source->Points(&all);
          if (!o.ok()) return o;
          for (const WebPoint &p : all->points) {
            out->push_back({p.name, p.domain, p.unit, p.description});
          }
          return o;
        })) {}
  // The order of these members matters: `client` points at `transport` and `backend` at `client`,
  // so each is built after what it uses and destroyed before it.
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

// The handlers keep copies of `link`, `source` and `metrics` as plain pointers, so all three must
// outlive the server's last request.
void InstallPrometheusRoutes(httplib::Server *server, NodeLink *link, Source *source,
                             Metrics *metrics) {
  // An endpoint takes the request (for its path), its parameters (the query string and a form
  // body together) and its body.
  using Endpoint = pm::Reply (*)(pm::Backend *, const httplib::Request &, const pm::Params &,
                                 const std::string &);
  // `Endpoint` is a plain function pointer, so the lambdas passed below cannot capture; what they
  // need must come through the arguments.
  const auto route = [=](const std::string &pattern, const std::string &name, bool get, bool post,
                         Endpoint endpoint) {
    // Both handlers copy `run`, since it is gone once `route` returns.
    const auto run = [=](const httplib::Request &req, httplib::Response &res,
                         const std::string &body) {
      const auto start = Clock::now();
      Reads reads(link, source);
      Answer(endpoint(reads.backend.get(), req, RequestParams(req, body), body), res);
      // Counted under the route's fixed name, so every label's values request falls under
      // "prom-label-values". It follows `Answer`, which sets the status and body read here.
      metrics->Request(name, res.status,
                       std::chrono::duration<double>(Clock::now() - start).count());
      metrics->Sent(static_cast<int64_t>(res.body.size()));
    };
    if (get) {
      server->Get(pattern, [run](const httplib::Request &req, httplib::Response &res) {
        run(req, res, {});
      });
    }
    if (post) {
      server->Post(pattern, [run](const httplib::Request &req, httplib::Response &res,
                                  const httplib::ContentReader &reader) {
        std::string body;
        // When `ReadBody` fails it has left the status in `res`, and the endpoint and the metrics
        // calls in `run` are skipped.
        if (ReadBody(req, res, reader, &body)) run(req, res, body);
      });
    }
  };
  route("/api/v1/query_range", "prom-query-range", true, true,
        [](pm::Backend *b, const httplib::Request &, const pm::Params &p, const std::string &) {
          return pm::QueryRange(b, p);
        });
  route("/api/v1/query", "prom-query", true, true,
        [](pm::Backend *b, const httplib::Request &, const pm::Params &p, const std::string &) {
          return pm::Query(b, p, NowMs());
        });
  route("/api/v1/series", "prom-series", true, true,
        [](pm::Backend *b, const httplib::Request &, const pm::Params &p, const std::string &) {
          return pm::SeriesList(b, p);
        });
  route("/api/v1/labels", "prom-labels", true, true,
        [](pm::Backend *b, const httplib::Request &, const pm::Params &p, const std::string &) {
          return pm::LabelNames(b, p);
        });
  // The group takes one non-empty path segment: /api/v1/label/job/values gives "job" as
  // `matches[1]`.
  route(R"(/api/v1/label/([^/]+)/values)", "prom-label-values", true, false,
        [](pm::Backend *b, const httplib::Request &req, const pm::Params &p, const std::string &) {
          return pm::LabelValues(b, req.matches[1].str(), p);
        });
  route("/api/v1/metadata", "prom-metadata", true, false,
        [](pm::Backend *b, const httplib::Request &, const pm::Params &p, const std::string &) {
          return pm::Metadata(b, p);
        });
  route("/api/v1/status/buildinfo", "prom-buildinfo", true, false,
        [](pm::Backend *, const httplib::Request &, const pm::Params &, const std::string &) {
          return pm::BuildInfo();
        });
  // POST only, as the query is the raw body, bounded by `kMaxPayload`.
  route("/api/v1/read", "prom-read", false, true,
        [](pm::Backend *b, const httplib::Request &, const pm::Params &, const std::string &body) {
          return pm::RemoteRead(b, body);
        });
}
