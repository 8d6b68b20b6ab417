// The quorlog process's command line and its configured points: the options, the choice and
// loading of the configuration file, the histories it makes at start-up, and the reload that
// SIGHUP asks for. Part of the quorlog program, beside quorlog_main.cc.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "config/cf_config.h"
#include "historian/quorlog.h"

struct IP_Msg;
struct IP_Task;

struct quorlog_options {
  std::string config;     // --config; empty: the default file if present
  std::string histories;  // --histories; empty: not given
  std::string node;       // --node; empty: not given
  bool check = false;     // --check: report on the configuration and exit
};

// Reads the command line. --help and --version print and exit 0; a bad option prints why and
// exits 2.
quorlog_options parse_quorlog_options(int argc, char **argv);

// Loads the configuration the options choose and applies the precedence of the settings
// (options, then environment, then file, then defaults): the node directory goes into
// QUORLOG_NODE_DIR for the platform layer, *histories_dir receives the base directory. A bad
// file prints "quorlog: bad configuration: MESSAGE" and exits 1, before anything is recorded.
cf::Config load_start_config(const quorlog_options &o, std::string *histories_dir);

// The capture and query limits of the file's [historian] table into *settings; the
// environment (history_settings_from_env, called after this) wins over them.
void apply_history_settings(const cf::Config &config, history_settings *settings);

// Adds one history per configured point, with its metadata.
void add_configured_points(history_set *set, const cf::Config &config);

// Subscribes the points of the histories at these positions of hist_list at their point
// servers, in batches (VX_RegisterPoints), and stores the current value each subscription
// brings as the point's sample, unless it repeats the point's newest one. Prints each failure
// with its status, then one line naming the points that failed; check_subscriptions tries
// those again. The number of failures.
int32_t subscribe_points(history_set *set, const std::vector<int32_t> &positions, IP_Task *me,
                         IP_Msg *msg);

// The subscriptions' periodic look, for the historian's loop while it has its queue; at most
// once in 2 s of `now`, else it returns at once. The points whose subscription failed are
// subscribed again once their point server is registered. A point server registered at
// another address than the one that took the subscriptions is a new process, which may have
// started without the state that held them and would never report: all its points are
// subscribed again (a subscription it already holds stays one). One name lookup per point
// server. The first failure and the end of the failures are printed once each.
void check_subscriptions(history_set *set, IP_Task *me, IP_Msg *msg, time_t now);

// The history at this position no longer records: its subscription is not tried again.
void forget_subscription(int32_t position);

// Re-reads the configuration: points not recorded yet start recording (a history is made or a
// stopped one resumes), points no longer configured stop (their memory is written first and
// their subscription ended; their files stay and answer queries), metadata and gap thresholds
// of the others change at once. A file that does not load changes nothing and is reported.
// Settings that only a start can change ([historian] histories, [node] dir) are reported when
// they differ. Prints one line with what changed.
void reload_points(history_set *set, const quorlog_options &o, IP_Task *me, IP_Msg *msg);
