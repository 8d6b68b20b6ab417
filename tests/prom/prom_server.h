// A real Prometheus server for tests (Debian's `prometheus`): started on a free loopback port
// with its own storage directory and configuration, its output in a log file beside them,
// stopped (and restarted on the same storage and port) by the test. Queries go through its own
// HTTP API. Used by the tests of qlforward and of qlweb's query API.
#pragma once

#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace tp {

// The programs of the package.
constexpr const char *kPrometheus = "/usr/bin/prometheus";
constexpr const char *kPromtool = "/usr/bin/promtool";

// A free TCP port on 127.0.0.1 (free when asked; bound by nobody here).
int FreePort();

class PromServer {
 public:
  ~PromServer() { Stop(); }

  // Starts Prometheus in `dir` (storage in dir/data, the configuration `config` in
  // dir/prometheus.yml, output in dir/prometheus.log) as a remote-write receiver, and waits
  // until it answers /-/ready. False with *error when it does not.
  bool Start(const std::string &dir, const std::string &config, std::string *error);
  // SIGTERM, then waits for its end (SIGKILL after a deadline).
  void Stop();
  // Starts it again with the same directory, configuration and port.
  bool Restart(std::string *error);

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const;

  // GET path with parameters; the parsed JSON body (null on failure, *error says why).
  nlohmann::json Get(const std::string &path, const std::map<std::string, std::string> &params,
                     std::string *error) const;

 private:
  bool Launch(std::string *error);

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The number of samples of every series that `selector` matches with from < t <= to (seconds),
// as Prometheus counts them; -1 when the query fails.
long long CountSamples(const PromServer &p, const std::string &selector, double from, double to);

}  // namespace tp
