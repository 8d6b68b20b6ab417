// qlweb: the historian's HTTP server. Serves the JSON and CSV API, live event streams,
// /metrics and the trend page on loopback (127.0.0.1:8742 unless told otherwise), prints
// "qlweb: ready on http://ADDR:PORT/" on standard error once it listens, and stops on SIGTERM
// or SIGINT with exit status 0.
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "config/cf_config.h"
#include "platform/pf_node.h"
#include "qlweb/wb_api.h"
#include "qlweb/wb_link.h"
#include "qlweb/wb_live.h"
#include "qlweb/wb_metrics.h"
#include "qlweb/wb_source.h"
#include "util/ql_paths.h"
#include "util/ql_version.h"
#include "util/ut_service.h"

#ifndef QL_WEB_ROOT
#define QL_WEB_ROOT "web"
#endif

namespace {

constexpr const char *kDefaultListen = "127.0.0.1:8742";
constexpr int kWorkers = 96;             // HTTP threads: streams, event streams and the rest
constexpr size_t kLiveCapacity = 65536;  // samples waiting for one event stream at most
constexpr int kReadTimeoutSeconds = 10;  // a client that sends its request this slowly goes
constexpr int kListenBacklog = 1024;     // connections waiting to be accepted

// The token of the writes: the first line of a file that only its owner may read.
bool ReadToken(const std::string &path, std::string *token, std::string *error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *error = "cannot read the token file " + path;
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    *error = "the token file " + path + " may be read by others: chmod 600 it";
    return false;
  }
  std::ifstream in(path);
  std::getline(in, *token);
  while (!token->empty() && isspace(static_cast<unsigned char>(token->back()))) token->pop_back();
  if (token->size() < 16 || token->find_first_of(" \t") != std::string::npos) {
    *error = "the token in " + path + " must be one word of at least 16 characters";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"qlweb: the historian's HTTP API, live data, metrics and trend page"};
  std::string listen, node, token_file, web_root = QL_WEB_ROOT, histories, config_file;
  app.add_option("--listen", listen,
                 "ADDR:PORT to listen on (port 0: any free port; default [web] listen of the "
                 "configuration, else 127.0.0.1:8742)");
  app.add_option("--config", config_file,
                 std::string("the configuration file (default ") + cf::kDefaultConfigPath +
                     " when present): [web], [node] and [historian] settings");
  app.add_option("--node", node, "the node directory (over QUORLOG_NODE_DIR)");
  app.add_option("--token-file", token_file,
                 "a file (mode 600) holding the token that writes need; without it writes are off");
  app.add_option("--web-root", web_root, "the folder of the trend page")->capture_default_str();
  app.add_option("--histories", histories,
                 "the histories directory, for its free space (default $QUORLOG_HISTORIES)");
  app.set_version_flag("--version", std::string("qlweb (quorlog) ") + QL_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // --help and --version end with 0, a bad option with 2, as for the other programs.
    return app.exit(e) == 0 ? 0 : 2;
  }
  UT_LogInit();

  // Options win over the environment, which wins over the file.
  std::string error;
  cf::Config config = cf::BuiltInConfig();
  const std::string config_path = cf::ChooseConfigPath(config_file);
  if (!config_path.empty() && !cf::LoadConfig(config_path, &config, &error)) {
    fprintf(stderr, "qlweb: bad configuration: %s\n", error.c_str());
    return 1;
  }
  if (listen.empty()) listen = !config.web.listen.empty() ? config.web.listen : kDefaultListen;
  if (token_file.empty()) token_file = config.web.token_file;
  if (node.empty() && getenv(pf::kNodeDirVariable) == nullptr) node = config.node.dir;
  if (histories.empty() && getenv("QUORLOG_HISTORIES") == nullptr) {
    histories = config.historian.histories;
  }

  std::string host;
  int port = 0;
  if (!cf::ParseListen(listen, &host, &port)) {
    fprintf(stderr, "qlweb: --listen takes ADDR:PORT, such as 127.0.0.1:8742, not \"%s\"\n",
            listen.c_str());
    return 2;
  }
  if (!node.empty()) setenv(pf::kNodeDirVariable, node.c_str(), 1);
  if (histories.empty()) {
    const char *env = getenv("QUORLOG_HISTORIES");
    histories = env != nullptr ? env : QL_DEFAULT_HISTORIES;
  }
  WebOptions options;
  options.web_root = web_root;
  options.histories = histories;
  options.loopback = host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
  if (!token_file.empty() && !ReadToken(token_file, &options.token, &error)) {
    fprintf(stderr, "qlweb: %s\n", error.c_str());
    return 2;
  }

  // Every thread started from here on leaves SIGTERM and SIGINT to the wait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  NodeLink link;
  if (!link.Start(&error)) {
    fprintf(stderr, "qlweb: %s; the API answers 503 until the node runs\n", error.c_str());
  }
  std::unique_ptr<Source> source = MakeHistorianSource(&link);
  Metrics metrics;
  LiveHub live(&link, kLiveCapacity);
  WebApi api(&link, source.get(), &live, &metrics, options);
  if (!api.LoadStatic(&error)) {
    fprintf(stderr, "qlweb: %s\n", error.c_str());
    return 1;
  }

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  api.Install(&server);
  // The library's own socket options would also set SO_REUSEPORT, which lets a second server
  // take the same port unnoticed; only SO_REUSEADDR here. The listening socket is kept so that
  // its backlog can be raised past the library's 5, which would drop the connections of a
  // burst of clients (each then waits a second for its SYN to be sent again).
  int listening = -1;
  server.set_socket_options([&listening](int sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening = sock;
  });
  if (port == 0) {
    port = server.bind_to_any_port(host);
    if (port < 0) port = 0;
  } else if (!server.bind_to_port(host, port)) {
    port = 0;
  }
  if (port == 0) {
    fprintf(stderr, "qlweb: cannot listen on %s (in use, or not an address of this machine)\n",
            listen.c_str());
    return 1;
  }
  if (listening >= 0) ::listen(listening, kListenBacklog);
  std::thread serving([&server] { server.listen_after_bind(); });
  const bool v6 = host.find(':') != std::string::npos;
  fprintf(stderr, UT_LOG_NOTICE "qlweb: ready on http://%s%s%s:%d/\n", v6 ? "[" : "", host.c_str(),
          v6 ? "]" : "", port);
  fflush(stderr);
  UT_NotifyReady("serving on port " + std::to_string(port));

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  UT_NotifyStopping();
  api.Stop();
  live.Close();
  server.stop();
  serving.join();
  return 0;
}
