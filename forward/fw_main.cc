// qlforward: forwards the historian's samples to a remote-write receiver (a Prometheus server,
// or a distributed store that takes the protocol). Reads every stored sample of the configured
// points from the historian into a bounded spool on disk, sends the spool in batches with
// retries and backoff, resumes where it stopped after a restart, and reports what it sent,
// spooled, dropped and had rejected in its log and on /metrics. Prints one ready line on
// standard error and stops on SIGTERM or SIGINT with exit status 0.
#include <httplib.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/cf_config.h"
#include "forward/fw_sender.h"
#include "forward/fw_spool.h"
#include "forward/fw_tail.h"
#include "platform/pf_node.h"
#include "prom/pm_name.h"
#include "util/ql_version.h"
#include "util/ut_misc.h"
#include "util/ut_service.h"

namespace {

constexpr const char *kDefaultListen = "127.0.0.1:8743";
constexpr int64_t kDefaultSpoolSamples = 10'000'000;  // 240 MB of records
constexpr double kSpoolFailureLogEvery = 60;          // seconds between lines of a lasting one
// Wall-clock seconds since 1970, since the result is compared with sample times: main passes it to
// TailPass and derives the spool's time limit from it. Intervals inside the process are measured
// on the steady clock instead, which does not jump when the time is set.
double Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Two halves with different owners. The main loop keeps skipped, spool_failures and historian_up
// in the shared object under status_mu; counters, unsent, requests and failures stay zero there
// and are filled into the handler's own copy for each scrape.
struct Status {
  fw::Counters counters;
  int64_t unsent = 0, skipped = 0, requests = 0, failures = 0, spool_failures = 0;
  bool historian_up = false;
};

// Builds the whole page from a snapshot, so it needs no lock. Spooled, sent, dropped and rejected
// carry on over a restart, because the spool keeps them in its state file; skipped, requests and
// both failure counts begin again at 0 with the process.
std::string MetricsText(const Status &s) {
  std::string out;
  // Appends one metric in the Prometheus text format, for example "# HELP qlforward_requests_total
  // Remote-write requests made.", its "# TYPE ... counter" line and "qlforward_requests_total 12".
  // The help text is not escaped, so it must hold no newline or backslash.
  const auto metric = [&out](const char *name, const char *type, const char *help, int64_t v) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
           name + " " + std::to_string(v) + "\n";
  };
  metric("qlforward_samples_spooled_total", "counter",
         "Samples read from the historian into the spool.", s.counters.spooled);
  metric("qlforward_samples_sent_total", "counter", "Samples the receiver accepted.",
         s.counters.sent);
  metric("qlforward_samples_dropped_total", "counter",
         "Samples dropped unsent because the spool reached its limit.", s.counters.dropped);
  metric("qlforward_samples_rejected_total", "counter",
         "Samples the receiver refused for good (4xx).", s.counters.rejected);
  metric("qlforward_samples_skipped_total", "counter",
         "Stored samples not after the point's previous one (out of time order).", s.skipped);
  // Set once, when Open scans the spool, and not part of the saved state, so it tells of the
  // current run's scan alone.
  metric("qlforward_samples_unusable_total", "counter",
         "Records of the spool found at start that cannot be right (damaged): not sent.",
         s.counters.unusable);
  metric("qlforward_spool_samples", "gauge", "Samples waiting in the spool.", s.unsent);
  metric("qlforward_requests_total", "counter", "Remote-write requests made.", s.requests);
  metric("qlforward_request_failures_total", "counter",
         "Requests to be retried (receiver down, 5xx, 429).", s.failures);
  metric("qlforward_historian_up", "gauge", "Whether the last read of the historian worked.",
         s.historian_up ? 1 : 0);
  metric("qlforward_spool_write_failures_total", "counter",
         "Reads of the historian whose samples the spool could not take (disk full); they are "
         "read again.",
         s.spool_failures);
  return out;
}

// The log line of the spool's counters, after `lead`.
void LogCounters(fw::Spool *spool, const char *lead) {
  // One copy, so sent, spooled, dropped and rejected in the line belong to the same moment. `lead`
  // brings its own separator, as in "stopped; ".
  const fw::Counters c = spool->counters();
  fprintf(stderr,
          UT_LOG_INFO
          "qlforward: %ssent %lld spooled %lld waiting %lld dropped %lld rejected %lld\n",
          lead, static_cast<long long>(c.sent), static_cast<long long>(c.spooled),
          static_cast<long long>(spool->Unsent()), static_cast<long long>(c.dropped),
          static_cast<long long>(c.rejected));
}

}  // namespace

// Settles the configuration first, then opens the spool, blocks the stop signals, binds the
// metrics port and starts two threads: one serves /metrics, one sends. The main thread itself
// reads the historian into the spool once per interval until a signal arrives. Exit status 2 means
// bad options or configuration, 1 a spool or port that could not be had, 0 a requested stop. The
// threads hold references to locals of this function, so both must be joined before it returns.
int main(int argc, char **argv) {
  CLI::App app{"qlforward: the historian's samples to a remote-write receiver"};
  std::string receiver_url, node, spool_dir, listen = kDefaultListen, domain, config_path;
  std::vector<std::string> points, labels;
  int64_t spool_samples = kDefaultSpoolSamples;
  fw::SenderOptions sender_options;
  double interval = 1.0, since = 3600, log_every = 10;
  app.add_option("--config", config_path,
                 std::string("the configuration file (default ") + cf::kDefaultConfigPath +
                     " when it exists): points, [node] dir and [forward]");
  app.add_option("--receiver", receiver_url,
                 "the remote-write URL, such as http://127.0.0.1:9090/api/v1/write (over "
                 "[forward] receiver)");
  app.add_option("--node", node, "the node directory (over QUORLOG_NODE_DIR)");
  app.add_option("--point", points,
                 "a recorded point to forward (repeatable; default: the configuration's points)");
  app.add_option("--domain", domain, "the domain label of the --point points (default: default)");
  app.add_option("--label", labels, "NAME=VALUE added to every series, such as node=n1");
  app.add_option("--spool", spool_dir,
                 "the spool directory (default: qlforward-spool in the node directory)");
  // Kept so that count() can later tell a value given on the command line from the default:
  // --spool-samples 10000000 equals the default but must still win over the file.
  CLI::Option *spool_option =
      app.add_option("--spool-samples", spool_samples, "samples the spool holds at most")
          ->capture_default_str()
          ->check(CLI::Range(int64_t{1}, int64_t{1} << 40));
  CLI::Option *batch_option =
      app.add_option("--batch", sender_options.batch, "samples per request at most")
          ->capture_default_str()
          ->check(CLI::Range(size_t{1}, size_t{1} << 20));
  app.add_option("--interval", interval, "seconds between reads of the historian")
      ->capture_default_str()
      ->check(CLI::Range(0.01, 3600.0));
  app.add_option("--since", since, "seconds of history a point new to the spool starts with")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 1e10));
  app.add_option("--min-backoff", sender_options.min_backoff, "seconds before the first retry")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 3600.0));
  app.add_option("--max-backoff", sender_options.max_backoff, "seconds between retries at most")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 3600.0));
  app.add_option("--timeout", sender_options.timeout, "seconds a request may take")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
  app.add_option("--listen", listen, "ADDR:PORT of /metrics (port 0: any free port)")
      ->capture_default_str();
  app.add_option("--log-every", log_every, "seconds between the log's status lines")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 86400.0));
  app.set_version_flag("--version", std::string("qlforward (quorlog) ") + QL_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // CLI11 reports --help and --version as exceptions too, with exit code 0; real usage errors
    // all become 2, whatever code the library gives them.
    return app.exit(e) == 0 ? 0 : 2;
  }
  UT_LogInit();

  std::string error, host;
  int port = 0;
  // The file is laid over the built-in settings, so whatever it leaves out keeps a usable value.
  // An empty path from ChooseConfigPath means running without a file.
  cf::Config config = cf::BuiltInConfig();
  const std::string config_file = cf::ChooseConfigPath(config_path);
  if (!config_file.empty() && !cf::LoadConfig(config_file, &config, &error)) {
    fprintf(stderr, "qlforward: %s\n", error.c_str());
    return 2;
  }
  // Options win over the environment, which wins over the file.
  if (receiver_url.empty()) receiver_url = config.forward.receiver;
  if (receiver_url.empty()) {
    fprintf(stderr,
            "qlforward: no receiver: give --receiver URL or receiver in the [forward] table of "
            "the configuration file\n");
    return 2;
  }
  if (spool_dir.empty()) spool_dir = config.forward.spool;
  if (spool_option->count() == 0 && config.forward.spool_samples > 0) {
    spool_samples = config.forward.spool_samples;
  }
  if (batch_option->count() == 0 && config.forward.batch > 0) {
    sender_options.batch = static_cast<size_t>(config.forward.batch);
  }
  // A variable that is set, even to an empty string, keeps the file's directory out. The value
  // goes into `node` so that the setenv below handles the option and the file alike.
  if (node.empty() && getenv(pf::kNodeDirVariable) == nullptr && !config.node.dir.empty()) {
    node = config.node.dir;
  }
  fw::Receiver receiver;
  if (!fw::ParseReceiverUrl(receiver_url, &receiver, &error)) {
    fprintf(stderr, "qlforward: %s\n", error.c_str());
    return 2;
  }
  if (!cf::ParseListen(listen, &host, &port)) {
    fprintf(stderr, "qlforward: --listen takes ADDR:PORT, such as 127.0.0.1:8743, not \"%s\"\n",
            listen.c_str());
    return 2;
  }
  // Keyed by name, so a --label replaces the file's label of the same name, and a later --label an
  // earlier one. With node=n1 in the file and --label node=n2, the series carry node=n2 once.
  std::map<std::string, std::string> external_map(config.forward.labels.begin(),
                                                  config.forward.labels.end());
  for (const std::string &l : labels) {
    // Splits at the first '=', so the value may contain more of them: a=b=c gives the name a and
    // the value b=c. An empty value is accepted.
    const size_t eq = l.find('=');
    const std::string name = l.substr(0, eq);
    if (eq == std::string::npos || !cf::ExtraLabelName(name)) {
      fprintf(stderr,
              "qlforward: --label takes NAME=VALUE with a label name of letters, digits and _ "
              "(not point, domain or one starting with __), not \"%s\"\n",
              l.c_str());
      return 2;
    }
    external_map[name] = l.substr(eq + 1);
  }
  const pm::Labels external(external_map.begin(), external_map.end());
  // The domain of each point's series.
  std::map<std::string, std::string> domains;
  // Points given as options replace the configured list instead of adding to it. --domain applies
  // only to them; configured points keep the domain of their own entry.
  if (points.empty()) {
    for (const cf::PointConfig &p : config.points) {
      points.push_back(p.recorded_name());
      domains[p.recorded_name()] = p.domain;
    }
  } else {
    for (const std::string &p : points) domains[p] = domain.empty() ? cf::kHistorianDomain : domain;
  }
  for (const std::string &p : points) {
    if (!ValidPointName(p, &error)) {
      fprintf(stderr, "qlforward: --point %s: %s\n", p.c_str(), error.c_str());
      return 2;
    }
  }
  // Must come before NodeDirPath below, which gives the default spool directory, and before any
  // thread starts, since setenv may not run while another thread reads the environment.
  if (!node.empty()) setenv(pf::kNodeDirVariable, node.c_str(), 1);
  if (spool_dir.empty()) spool_dir = pf::NodeDirPath() + "/qlforward-spool";

  fw::Spool spool(spool_dir, spool_samples);
  // The second argument is the latest time, in milliseconds, that a stored record can plausibly
  // have: now plus the read-ahead. Open sets aside unsent records beyond it, as it does those of
  // an unknown point or out of order.
  if (!spool.Open(&error, static_cast<int64_t>((Now() + fw::kReadAhead) * 1000))) {
    fprintf(stderr, "qlforward: %s\n", error.c_str());
    return 1;
  }
  // Spool records name a point by its index in the spool's table, which Open has just loaded, so
  // this cannot come earlier. A known name gets its old index back; a new one is added at the end,
  // which leaves the indexes in stored records valid.
  std::vector<uint32_t> indexes;
  for (const std::string &p : points) indexes.push_back(spool.PointIndex(p));

  // Every thread started from here on leaves SIGTERM and SIGINT to the waits below.
  sigset_t stop_signals;
  // Blocking comes before the first thread is created because a new thread inherits the mask;
  // otherwise the kernel could deliver a signal to a thread that does not wait for it. The default
  // action is restored first, as a process may inherit SIGINT as ignored, and an ignored signal
  // may be discarded instead of staying pending.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A peer that closes its connection then makes a write fail with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // Called on the sending thread, which is fine without a lock because `domains` and `external` no
  // longer change. The spool may still hold records of a point from an earlier run that is not in
  // today's list; those get the default domain. Adding the external labels breaks the name order
  // that the receiver expects, hence the sort.
  const auto labels_of = [&](const std::string &point) {
    const auto d = domains.find(point);
    pm::Labels l =
        pm::SeriesLabels({point, d != domains.end() ? d->second : cf::kHistorianDomain, "", ""});
    l.insert(l.end(), external.begin(), external.end());
    std::sort(l.begin(), l.end());
    return l;
  };
  fw::Sender sender(&spool, receiver, sender_options, labels_of);

  std::mutex status_mu;
  Status status;
  httplib::Server metrics;
  // Runs on the server's threads. Only the main loop's part needs status_mu; the spool locks
  // itself and the sender's counts are atomic.
  metrics.Get("/metrics", [&](const httplib::Request &, httplib::Response &res) {
    Status s;
    {
      std::lock_guard<std::mutex> lock(status_mu);
      s = status;
    }
    s.counters = spool.counters();
    s.unsent = spool.Unsent();
    s.requests = sender.requests();
    s.failures = sender.failures();
    res.set_content(MetricsText(s), "text/plain; version=0.0.4");
  });
  // Binding here, before the serving thread exists, lets a port in use end the start with status 1
  // and gives the ready line the real port number when 0 was asked for. From here to the check
  // below, port 0 stands for failure.
  if (port == 0) {
    port = metrics.bind_to_any_port(host);
    if (port < 0) port = 0;
  } else if (!metrics.bind_to_port(host, port)) {
    port = 0;
  }
  if (port == 0) {
    fprintf(stderr, "qlforward: cannot listen on %s (in use, or not an address of this machine)\n",
            listen.c_str());
    return 1;
  }
  std::thread serving([&metrics] { metrics.listen_after_bind(); });
  std::thread sending([&sender] { sender.Run(); });
  fprintf(stderr,
          UT_LOG_NOTICE "qlforward: ready, %zu points to %s, metrics on http://%s:%d/metrics\n",
          points.size(), receiver_url.c_str(), host.c_str(), port);
  fflush(stderr);
  UT_NotifyReady("forwarding " + std::to_string(points.size()) + " points");

  fw::HistorianLink link;
  HistorianClient historian(&link);
  std::string last_failure;
  fw::RepeatedFailure spool_failure("the spool takes samples again", kSpoolFailureLogEvery);
  auto last_log = std::chrono::steady_clock::now();
  int stop_signal = 0;
  while (stop_signal == 0) {
    // Fresh for each pass, so its counts can be added to the totals below.
    fw::TailStats pass;
    const bool ok = fw::TailPass(&historian, &link, &spool, indexes, Now(), since, &pass, &error);
    // Without this the sender would notice new records only at its next look at the empty spool,
    // up to a second later.
    if (pass.appended > 0) sender.Wake();
    {
      std::lock_guard<std::mutex> lock(status_mu);
      status.skipped += pass.skipped;
      status.historian_up = ok;
      if (!pass.spool_error.empty()) status.spool_failures++;
    }
    // A lasting failure is printed once, not at every interval. A pass that works clears
    // last_failure, so the same error is printed again if it returns.
    if (!ok && error != last_failure) fprintf(stderr, "qlforward: %s\n", error.c_str());
    last_failure = ok ? "" : error;
    // A pass that gave the spool nothing tells nothing of it.
    const std::string spool_line = !pass.spool_error.empty() || pass.appended > 0
                                       ? spool_failure.Note(pass.spool_error, UT_MonotonicSeconds())
                                       : "";
    if (!spool_line.empty()) {
      fprintf(stderr, "%sqlforward: %s\n", pass.spool_error.empty() ? UT_LOG_NOTICE : "",
              spool_line.c_str());
    }
    const auto now = std::chrono::steady_clock::now();
    // Looked at once per pass, so the lines come no closer than the passes do: with --interval 60
    // and --log-every 10 there is about one a minute.
    if (now - last_log >= std::chrono::duration<double>(log_every)) {
      last_log = now;
      LogCounters(&spool, "");
    }
    // Splits the seconds into whole and rest: 1.5 becomes 1 s and 500000000 ns, keeping tv_nsec
    // below the 1e9 that sigtimedwait demands.
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(interval);
    wait.tv_nsec = static_cast<long>((interval - static_cast<double>(wait.tv_sec)) * 1e9);
    // Serves as both the pause and the stop check. A signal that arrived during the pass is still
    // pending and is returned at once; a timeout gives -1 and the loop goes on.
    const int s = sigtimedwait(&stop_signals, nullptr, &wait);
    if (s > 0) stop_signal = s;
  }
  UT_NotifyStopping();
  // The sender ends first, so its last commit is in the counters that the closing line prints, and
  // /metrics still answers while a request in flight finishes.
  sender.Stop();
  sending.join();
  metrics.stop();
  serving.join();
  LogCounters(&spool, "stopped; ");
  return 0;
}
