// A real Prometheus server for tests.
#include "tests/prom/prom_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace tp {
namespace {

constexpr auto kReadyDeadline = std::chrono::seconds(30);
constexpr auto kStopDeadline = std::chrono::seconds(20);

}  // namespace

// Binds to port 0, which makes the kernel pick an unused port, and reads the choice back with
// getsockname. The socket is closed before returning, so the number is found but not reserved. Any
// failing step gives 0.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

bool PromServer::Start(const std::string &dir, const std::string &config, std::string *error) {
  dir_ = dir;
  // The unnamed stream is destroyed at the end of this statement, so the configuration is flushed
  // and closed before Launch starts the program that reads it.
  std::ofstream(dir_ + "/prometheus.yml") << config;
  // The port is picked here and not in Launch, so url() stays the same across Restart.
  port_ = FreePort();
  return Launch(error);
}

bool PromServer::Restart(std::string *error) {
  Stop();
  return Launch(error);
}

bool PromServer::Launch(std::string *error) {
  if (access(kPrometheus, X_OK) != 0) {
    *error = std::string(kPrometheus) + " is missing: bash scripts/deps.sh installs it";
    return false;
  }
  const std::string log = dir_ + "/prometheus.log";
  const std::string args[] = {kPrometheus,
                              "--config.file=" + dir_ + "/prometheus.yml",
                              "--storage.tsdb.path=" + dir_ + "/data",
                              "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                              "--web.enable-remote-write-receiver",
                              "--log.level=info"};
  pid_ = fork();
  if (pid_ == 0) {
    // O_APPEND keeps the output of earlier runs, so after a Restart log() returns the old lines
    // followed by the new ones.
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(kPrometheus, argv.data());
    // Reached only when execv fails. _exit ends the child without going on in the test program or
    // flushing stdio buffers copied from the parent; the parent then sees an early end.
    _exit(127);
  }
  if (pid_ < 0) {
    *error = "fork failed";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kReadyDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(1, 0);
    const auto res = c.Get("/-/ready");
    if (res && res->status == 200) return true;
    int status = 0;
    // WNOHANG gives 0 while the child runs and its pid once it has ended. That call also reaps it,
    // so pid_ is cleared to keep Stop from signalling a number the system may reuse.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "prometheus ended at start:\n" + this->log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *error = "prometheus did not get ready:\n" + this->log();
  // The process is still running here, so it is ended before the failure is reported.
  Stop();
  return false;
}

void PromServer::Stop() {
  // Makes a second call or a never started server a no-op. It also keeps -1 away from kill, where
  // it would address every process the test may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

std::string PromServer::log() const {
  std::ifstream in(dir_ + "/prometheus.log");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The HTTP status is not looked at: an error answer with a JSON body is returned as JSON, so
// callers must check its "status" themselves.
nlohmann::json PromServer::Get(const std::string &path,
                               const std::map<std::string, std::string> &params,
                               std::string *error) const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(30, 0);
  httplib::Params p(params.begin(), params.end());
  const auto res = c.Get(path, p, httplib::Headers{});
  if (!res) {
    *error = "no answer from prometheus: " + httplib::to_string(res.error());
    return nullptr;
  }
  nlohmann::json j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_discarded()) {
    *error = "not JSON: " + res->body;
    return nullptr;
  }
  return j;
}

long long CountSamples(const PromServer &p, const std::string &selector, double from, double to) {
  std::string error;
  // Rounding matters: 0.3 - 0.1 times 1000 is slightly under 200 in doubles, and truncation would
  // give 199 ms.
  const long long window = std::llround((to - from) * 1000);
  const nlohmann::json j =
      p.Get("/api/v1/query",
            {{"query", "count_over_time(" + selector + "[" + std::to_string(window) + "ms])"},
             {"time", std::to_string(to)}},
            &error);
  // The null test comes first because value() throws on anything but an object.
  if (j.is_null() || j.value("status", "") != "success") return -1;
  long long total = 0;
  // Each series carries a [time, "count"] pair with the count as a string. Counts "5" and "7" give
  // 12; no matching series gives 0, distinct from the -1 of a failed query.
  for (const auto &r : j["data"]["result"]) total += std::stoll(r["value"][1].get<std::string>());
  return total;
}

}  // namespace tp
