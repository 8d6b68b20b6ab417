// qlweb's routes of the Prometheus query API and remote read, through prom/pm_api.h:
// /api/v1/query_range, /query, /series, /labels, /label/<name>/values, /metadata,
// /status/buildinfo (GET, and POST with a form where the API takes one) and POST /api/v1/read.
// Their answers and errors have the Prometheus API's own forms; every read goes to the
// historian through qlweb's node link.
#pragma once

namespace httplib {
class Server;
}  // namespace httplib

class Metrics;
class NodeLink;
class Source;

void InstallPrometheusRoutes(httplib::Server *server, NodeLink *link, Source *source,
                             Metrics *metrics);
