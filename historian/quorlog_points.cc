// The quorlog process's options and configured points.
//
//  1. A configuration is applied whole or not at all: a reload that cannot load its file
//     leaves every history as it was.
//  2. A point leaves the recorded set only after what memory holds of it reached its files.
//  3. Histories are never removed while the process runs: a stopped history keeps its place,
//     so positions in hist_list (the "points" pages) stay valid across reloads.
#include "historian/quorlog_points.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "historian/hist_points.h"
#include "historian/request.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_task.h"
#include "ipc/ip_zorvek.h"
#include "platform/pf_node.h"
#include "pointclient/vx_parse.h"
#include "util/me_util.h"
#include "util/ql_paths.h"
#include "util/ut_service.h"

namespace {

constexpr const char *kDefaultHistories = QL_DEFAULT_HISTORIES;
constexpr const char *kHistoriesVariable = "QUORLOG_HISTORIES";
constexpr int kExitConfig = 1;
constexpr int kExitUsage = 2;

constexpr const char kUsage[] =
    "Usage: quorlog [--config FILE] [--histories DIR] [--node DIR] [--check]\n"
    "Records the points of its configuration and answers the history requests of clients.\n"
    "  --config FILE    the configuration file (TOML); without it /etc/quorlog/quorlog.toml\n"
    "                   when present, else the ten built-in points of the domain \"default\"\n"
    "  --histories DIR  base directory of the data files (over QUORLOG_HISTORIES and the\n"
    "                   file's [historian] histories; default " QL_DEFAULT_HISTORIES
    ")\n"
    "  --node DIR       the node directory (over QUORLOG_NODE_DIR and the file's [node] dir)\n"
    "  --check          read the configuration, print what it gives and exit (0 good, 1 bad)\n"
    "  --help, --version\n"
    "Signals: SIGTERM or SIGINT write every sample held and stop (exit 0); SIGHUP re-reads the\n"
    "configuration file. Exit status 1: a bad configuration or a failed start; 2: a bad option.\n"
    "Every setting is described in docs/CONFIG.md.\n";

[[noreturn]] void Usage(const std::string &why) {
  fprintf(stderr, "quorlog: %s\n%s", why.c_str(), kUsage);
  exit(kExitUsage);
}

const char *Env(const char *name) {
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Loads the configuration the options choose; false with *error.
bool Load(const quorlog_options &o, cf::Config *config, std::string *error) {
  const std::string path = cf::ChooseConfigPath(o.config);
  if (path.empty()) {
    *config = cf::BuiltInConfig();
    return true;
  }
  return cf::LoadConfig(path, config, error);
}

void Describe(const cf::Config &c, const std::string &histories) {
  printf("configuration: %s\n", c.path.empty() ? "(none: the built-in points)" : c.path.c_str());
  printf("histories: %s\n", histories.c_str());
  printf("node: %s\n", pf::NodeDirPath().c_str());
  printf("points: %zu\n", c.points.size());
}

// Stops recording h's point (invariant 2).
void Retire(history_set *set, history *h, IP_Task *me, IP_Msg *msg) {
  if (flush(h) != 0) {
    fprintf(stderr,
            UT_LOG_ERR "quorlog: %s: not every sample reached its file; the rest stays in memory\n",
            h->point_name);
  }
  PT_Point point{};
  point.name = h->point_name;
  const int status = VX_UnregisterPoint(me, &point, msg);
  if (status != 0) printf(UT_LOG_ERR "Unregister point %s failed: %d\n", h->point_name, status);
  if (point.type == PT_STRING) ME_Free(point.value.str);
  set_recording(set, h, false);
  forget_subscription(static_cast<int32_t>(h - set->hist_list));
}

// Whether the history's directory takes files.
bool Writable(const history *h) {
  return access(h->file_list->dir, W_OK | X_OK) == 0;
}

}  // namespace

quorlog_options parse_quorlog_options(int argc, char **argv) {
  quorlog_options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      exit(0);
    }
    if (arg == "--version") {
      fputs(UT_VersionText("quorlog").c_str(), stdout);
      exit(0);
    }
    if (arg == "--check") {
      o.check = true;
      continue;
    }
    std::string *target = arg == "--config"      ? &o.config
                          : arg == "--histories" ? &o.histories
                          : arg == "--node"      ? &o.node
                                                 : nullptr;
    if (target == nullptr) Usage("unknown option: " + arg);
    if (!has_value) {
      if (i + 1 >= argc) Usage("missing value of " + arg);
      value = argv[++i];
    }
    if (value.empty()) Usage("empty value of " + arg);
    *target = value;
  }
  return o;
}

cf::Config load_start_config(const quorlog_options &o, std::string *histories_dir) {
  cf::Config config;
  std::string error;
  if (!Load(o, &config, &error)) {
    fprintf(stderr, "quorlog: bad configuration: %s\n", error.c_str());
    exit(kExitConfig);
  }
  if (!o.node.empty()) {
    setenv(pf::kNodeDirVariable, o.node.c_str(), 1);
  } else if (Env(pf::kNodeDirVariable) == nullptr && !config.node.dir.empty()) {
    setenv(pf::kNodeDirVariable, config.node.dir.c_str(), 1);
  }
  if (!o.histories.empty()) {
    *histories_dir = o.histories;
  } else if (const char *env = Env(kHistoriesVariable)) {
    *histories_dir = env;
  } else if (!config.historian.histories.empty()) {
    *histories_dir = config.historian.histories;
  } else {
    *histories_dir = kDefaultHistories;
  }
  if (o.check) {
    Describe(config, *histories_dir);
    exit(0);
  }
  return config;
}

void apply_history_settings(const cf::Config &config, history_settings *settings) {
  const cf::HistorianConfig &h = config.historian;
  if (h.future_tolerance) settings->future_tolerance = *h.future_tolerance;
  if (h.query_memory) settings->query_memory = setting_bytes(*h.query_memory);
  if (h.day_rollover) settings->day_rollover = *h.day_rollover;
}

void add_configured_points(history_set *set, const cf::Config &config) {
  for (const cf::PointConfig &p : config.points) {
    add_history(set, p.recorded_name().c_str());
    set_point_config(&set->hist_list[set->hist_count - 1], p);
  }
}

namespace {

// Asks the point server of each point's domain, once per call of subscribe_points, to report
// in the raw binary form, before the subscription takes the client's form. Its records decode
// with a few loads instead of a parse of text numbers, and they carry the value's every bit
// (the text form writes six significant digits). A server that refuses it (its --formats
// leave it out) or does not answer goes on reporting text, which decodes as well.
void AskBinaryReports(IP_Task *me, IP_Msg *msg, const PT_Point *points, size_t n,
                      std::set<std::string> *asked) {
  const size_t prefix = strlen(VX_SERVER_PREFIX);
  char server[PT_NAME_AREA_SIZE + 8];
  for (size_t i = 0; i < n; ++i) {
    if (VX_ServerName(me, points[i].name, server, sizeof server) != 0) continue;
    if (!asked->insert(server).second) continue;
    VX_SetReceiveFormat(me, msg, server + prefix, VX_FORMAT_RAW);
  }
}

}  // namespace

namespace {

// Seconds between two looks at the subscriptions (check_subscriptions).
constexpr int kSubscriptionCheckSeconds = 2;
// Point names a message lists at most; the others are counted.
constexpr size_t kNamesListed = 5;

// Positions of the recording histories whose last subscription failed: tried again by
// check_subscriptions until it succeeds.
std::set<int32_t> Unsubscribed;
// Whether the failures were reported and their end is still to be.
bool FailuresReported = false;

// Where a point server was when it took subscriptions: a point server that registers anew
// (restarted, perhaps without the state that held them) is another process at another
// address, and its subscriptions are made again.
struct ServerAddress {
  int32_t nd, pid, chid;
  bool operator==(const ServerAddress &o) const {
    return nd == o.nd && pid == o.pid && chid == o.chid;
  }
};
std::map<std::string, ServerAddress> Servers;  // by task name, "/vx/" and the domain

std::string ServerOf(const history *h, IP_Task *me) {
  char server[PT_NAME_AREA_SIZE + 8];
  return VX_ServerName(me, h->point_name, server, sizeof server) == 0 ? server : "";
}

// "A, B, C and 4 more" of the histories at these positions.
std::string Names(const history_set *set, const std::set<int32_t> &positions) {
  std::string out;
  size_t listed = 0;
  for (int32_t p : positions) {
    if (listed == kNamesListed) break;
    if (listed++ > 0) out += ", ";
    out += set->hist_list[p].point_name;
  }
  if (positions.size() > listed)
    out += " and " + std::to_string(positions.size() - listed) + " more";
  return out;
}

// subscribe_points; `quiet` leaves out the line of each failure (a retry).
int32_t Subscribe(history_set *set, const std::vector<int32_t> &positions, IP_Task *me, IP_Msg *msg,
                  bool quiet) {
  // A slice at a time, so that the records of a large set are not all held at once.
  constexpr size_t kSlice = 1024;
  std::vector<PT_Point> points;
  std::vector<int> statuses;
  std::set<std::string> asked;  // servers asked for the binary form
  int32_t failed = 0;
  for (size_t first = 0; first < positions.size(); first += kSlice) {
    const size_t n = std::min(kSlice, positions.size() - first);
    points.assign(n, PT_Point{});
    statuses.assign(n, 0);
    for (size_t i = 0; i < n; ++i) points[i].name = set->hist_list[positions[first + i]].point_name;
    AskBinaryReports(me, msg, points.data(), n, &asked);
    VX_RegisterPoints(me, points.data(), static_cast<int>(n), msg, statuses.data());
    for (size_t i = 0; i < n; ++i) {
      const int32_t position = positions[first + i];
      if (statuses[i] != 0) {
        if (!quiet) printf(UT_LOG_ERR "Register point failed: %d\n", statuses[i]);
        Unsubscribed.insert(position);
        failed++;
      } else {
        Unsubscribed.erase(position);
        if (const IP_Task *server = points[i].server; server != nullptr && server->pid > 0)
          Servers[ServerOf(&set->hist_list[position], me)] = {server->nd, server->pid,
                                                              server->chid};
      }
      process_subscribed_value(&set->hist_list[position], &points[i]);
      if (points[i].type == PT_STRING) ME_Free(points[i].value.str);
    }
  }
  return failed;
}

// Says once which subscriptions fail, and once that none does any more.
void ReportFailures(const history_set *set) {
  if (!Unsubscribed.empty() && !FailuresReported) {
    printf(UT_LOG_WARNING
           "quorlog: %zu subscription(s) failed (%s): their reports are not recorded; tried "
           "again every %d s until they succeed\n",
           Unsubscribed.size(), Names(set, Unsubscribed).c_str(), kSubscriptionCheckSeconds);
    FailuresReported = true;
  } else if (Unsubscribed.empty() && FailuresReported) {
    printf(UT_LOG_NOTICE "quorlog: every subscription made again: recording goes on\n");
    FailuresReported = false;
  }
}

}  // namespace

int32_t subscribe_points(history_set *set, const std::vector<int32_t> &positions, IP_Task *me,
                         IP_Msg *msg) {
  const int32_t failed = Subscribe(set, positions, me, msg, false);
  if (failed > 0) FailuresReported = false;  // new failures: said again, with their names
  ReportFailures(set);
  return failed;
}

void check_subscriptions(history_set *set, IP_Task *me, IP_Msg *msg, time_t now) {
  static time_t last = 0;
  if (now - last < kSubscriptionCheckSeconds && now >= last) return;
  last = now;
  std::set<std::string> wanted;  // servers to look at
  for (const auto &[name, address] : Servers) wanted.insert(name);
  for (int32_t p : Unsubscribed) wanted.insert(ServerOf(&set->hist_list[p], me));
  std::set<std::string> moved, up;
  for (const std::string &name : wanted) {
    IP_Task found{};
    // A server that is not registered cannot take subscriptions: its points wait.
    if (name.empty() || IP_ZorvekLookup(name.c_str(), &found) != 0) continue;
    const ServerAddress address{found.nd, found.pid, found.chid};
    IP_TaskFreeTexts(&found);
    up.insert(name);
    auto it = Servers.find(name);
    if (it != Servers.end() && !(it->second == address)) {
      printf(UT_LOG_WARNING
             "quorlog: the point server %s registered anew (process %d, was %d): its points "
             "are subscribed again\n",
             name.c_str(), static_cast<int>(address.pid), static_cast<int>(it->second.pid));
      moved.insert(name);
      Servers.erase(it);
    }
  }
  std::vector<int32_t> again;
  for (int32_t i = 0; i < set->hist_count; i++) {
    if (!set->hist_list[i].recording) {
      Unsubscribed.erase(i);
      continue;
    }
    const bool failed = Unsubscribed.count(i) > 0;
    if (!failed && moved.empty()) continue;
    const std::string server = ServerOf(&set->hist_list[i], me);
    if (moved.count(server) > 0 || (failed && up.count(server) > 0)) again.push_back(i);
  }
  if (!again.empty()) Subscribe(set, again, me, msg, true);
  ReportFailures(set);
}

void forget_subscription(int32_t position) {
  Unsubscribed.erase(position);
}

void reload_points(history_set *set, const quorlog_options &o, IP_Task *me, IP_Msg *msg) {
  cf::Config config;
  std::string error;
  if (!Load(o, &config, &error)) {
    printf(UT_LOG_ERR "quorlog: reload refused, the recorded points stay as they were: %s\n",
           error.c_str());
    return;
  }
  std::unordered_map<std::string, const cf::PointConfig *> wanted;
  wanted.reserve(config.points.size());
  for (const cf::PointConfig &p : config.points) wanted.emplace(p.recorded_name(), &p);

  int added = 0, resumed = 0, stopped = 0, changed = 0, refused = 0;
  std::vector<int32_t> subscribe;  // positions of the histories that start recording
  // hist_count is read before the loop: histories added below need no look.
  const int32_t before = set->hist_count;
  for (int32_t i = 0; i < before; i++) {
    history *h = &set->hist_list[i];
    if (h->recording && wanted.find(h->point_name) == wanted.end()) {
      Retire(set, h, me, msg);
      stopped++;
    }
  }
  for (const cf::PointConfig &p : config.points) {
    const std::string name = p.recorded_name();
    history *h = find_history(set, name.c_str());
    if (h != nullptr) {
      const bool same = h->meta != nullptr && h->meta->domain == p.domain &&
                        h->meta->description == p.description && h->meta->unit == p.unit &&
                        h->meta->low == p.low && h->meta->high == p.high &&
                        h->gap_threshold == p.gap;
      set_point_config(h, p);
      if (!h->recording) {
        set_recording(set, h, true);
        subscribe.push_back(static_cast<int32_t>(h - set->hist_list));
        resumed++;
      } else if (!same) {
        changed++;
      }
      continue;
    }
    add_history(set, name.c_str());
    h = &set->hist_list[set->hist_count - 1];
    set_point_config(h, p);
    if (!Writable(h)) {
      printf(UT_LOG_ERR "quorlog: %s is not recorded: its directory %s cannot be written: %s\n",
             name.c_str(), h->file_list->dir, strerror(errno));
      set_recording(set, h, false);
      refused++;
      continue;
    }
    enum_history(h);
    start_new_file(h);  // -1 when today's file goes on: nothing to do
    subscribe.push_back(set->hist_count - 1);
    added++;
  }
  subscribe_points(set, subscribe, me, msg);
  if (config.historian.histories != "" && config.historian.histories != set->hist_dir &&
      o.histories.empty() && Env(kHistoriesVariable) == nullptr) {
    printf(UT_LOG_WARNING
           "quorlog: [historian] histories changed to %s: it takes effect at the next start\n",
           config.historian.histories.c_str());
  }
  if (!config.node.dir.empty() && config.node.dir != pf::NodeDirPath()) {
    printf(
        "quorlog: [node] dir %s is not the node directory in use (%s): a change takes effect "
        "at the next start\n",
        config.node.dir.c_str(), pf::NodeDirPath().c_str());
  }
  printf(UT_LOG_NOTICE
         "quorlog: configuration %s reloaded: %d points recorded, %d added, %d resumed, %d "
         "stopped, %d changed%s\n",
         config.path.empty() ? "(built-in)" : config.path.c_str(), recording_count(set), added,
         resumed, stopped, changed, refused > 0 ? ", some refused (see above)" : "");
}
