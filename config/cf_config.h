// The node's configuration file (TOML): the plant's points and the settings of the programs
// that read it. One file serves every program; each program owns one top-level table ([node]
// is shared), and every table is checked by this library whichever program loads the file, so
// a file is either good for all of them or refused by all with the same message. A missing
// file means the built-in defaults: the ten points of the "default" domain.
//
// Tables today: [historian], [node], [web], [forward] and the array [[point]]. A program that
// needs settings of its own adds its table here (a struct in Config and a parser in its own
// cf_<table>.cc, listed in cf_config.cc's table list); unknown tables and keys are errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cf {

// The file read when no --config is given, if it exists.
constexpr const char *kDefaultConfigPath = "/etc/quorlog/quorlog.toml";

// Gaps between samples wider than this many seconds get hold samples, unless set otherwise.
constexpr double kDefaultGapThreshold = 2.0;

// The domain of the point server the historian itself belongs to: its points go by their bare
// names, those of every other domain as "DOMAIN:NAME".
constexpr const char *kHistorianDomain = "default";

// Longest recorded name ("DOMAIN:NAME" or NAME): it names a directory and the data files in it,
// so two copies and a date must fit one path.
constexpr size_t kMaxRecordedName = 128;
constexpr size_t kMaxDomain = 11;  // as the point server client cuts a domain
// Longest description and unit: one point must fit one page of the "points" reply.
constexpr size_t kMaxDescription = 200;
constexpr size_t kMaxUnit = 32;

struct PointConfig {
  std::string name;    // as the point server knows it within its domain
  std::string domain;  // the point server's domain
  std::string description;
  std::string unit;
  std::optional<double> low, high;  // the normal range, when known
  double gap = kDefaultGapThreshold;
  int line = 0;  // where the point's table starts in the file; 0 for a built-in point

  // The name the historian records and answers to: NAME in the historian's own domain,
  // "DOMAIN:NAME" in any other.
  std::string recorded_name() const;
  bool operator==(const PointConfig &other) const;
};

// [historian]: settings of quorlog.
struct HistorianConfig {
  std::string histories;  // base directory of the data files; empty: not set in the file
  double gap = kDefaultGapThreshold;  // gap threshold of points that set none
  // Capture and query limits; unset when the file does not give them (the environment
  // variables QUORLOG_FUTURE_TOLERANCE, QUORLOG_QUERY_MEMORY, QUORLOG_DAY_ROLLOVER win).
  std::optional<double> future_tolerance;  // seconds a sample may lie ahead of the clock
  std::optional<double> query_memory;      // bytes all query buffers may hold together
  std::optional<bool> day_rollover;        // the historian starts each day's files itself
};

// [forward]: settings of qlforward; its options win over them.
struct ForwardConfig {
  std::string receiver;       // the remote-write URL; empty: not set in the file
  std::string spool;          // the spool directory; empty: not set
  int64_t spool_samples = 0;  // samples the spool holds at most; 0: not set
  int64_t batch = 0;          // samples per request at most; 0: not set
  std::vector<std::pair<std::string, std::string>> labels;  // added to every series
};

// A label name qlforward may add to every series: letters, digits and '_' (no digit first), not
// "point" or "domain" (the series' own) and not starting with "__". For forward.labels and
// qlforward's --label.
bool ExtraLabelName(const std::string &name);

// [node]: settings every program of the node shares.
struct NodeConfig {
  std::string dir;  // the node directory; empty: not set in the file
};

// [web]: settings of qlweb, the HTTP server (config/cf_web.cc).
struct WebConfig {
  std::string listen;      // ADDR:PORT; empty: not set in the file
  std::string token_file;  // the file holding the token of writes; empty: writes are off
};

// A listen address, ADDR:PORT (ADDR an IPv4 address or a host name) or [IPv6]:PORT, with a
// port of 0 to 65535 in digits; false for anything else. The form of web.listen and of the
// servers' --listen.
bool ParseListen(const std::string &text, std::string *host, int *port);

struct Config {
  std::string path;  // the file read; empty for the built-in configuration
  HistorianConfig historian;
  NodeConfig node;
  WebConfig web;
  ForwardConfig forward;
  std::vector<PointConfig> points;  // in file order, recorded names unique
};

// The configuration without a file: the ten built-in points, nothing else set.
Config BuiltInConfig();

// The names of the ten built-in points, in the order their histories are made.
extern const char *const kBuiltInPoints[10];

// Parses `text` as the file `path` (used only in messages). False with *error set to one line
// "PATH:LINE: SETTING: what is wrong" when the text is not a good configuration; *config is
// unchanged then.
bool ParseConfig(std::string_view text, const std::string &path, Config *config,
                 std::string *error);

// Reads and parses the file at `path`. False with *error (as above, or "PATH: cannot read:
// reason").
bool LoadConfig(const std::string &path, Config *config, std::string *error);

// The file to read: `given` when not empty, else kDefaultConfigPath when it exists (the test
// looks at `default_path`, which callers other than tests leave as it is), else "" for the
// built-in configuration.
std::string ChooseConfigPath(const std::string &given,
                             const std::string &default_path = kDefaultConfigPath);

// Checks a recorded name as the point records and the store take it: 1 to kMaxRecordedName
// bytes, no white space, control bytes or '/', not "." or "..". False with *why.
bool ValidRecordedName(std::string_view name, std::string *why);

}  // namespace cf
