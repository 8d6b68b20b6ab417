// The name table of the name server zorvek: task names mapped to task addresses (node,
// process id, channel id) with each task's domain and queue name. Every registration is held by
// the process that made it and by the connection it came over; zorvek drops a connection's
// registrations when the connection closes, and a holder found dead loses its names at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "servers/sv_proc.h"

namespace zv {

// Longest reply a client reads: the client's reply buffer, terminator included.
constexpr int kReplySize = 1024;

// The verified sender of a request and the connection it came over.
struct Caller {
  sv::ProcessId holder;
  uint64_t connection = 0;
  // A process of the user the name server runs as. Others (members of the node's group) only
  // look names up: a name they could take, such as "quorlog" while the historian is down,
  // would send the node's clients to them.
  bool owner = true;
};

class NameTable {
 public:
  explicit NameTable(std::string node_name) : node_name_(std::move(node_name)) {}

  // Handles one request text and returns the reply text, without terminator. Never fails: a
  // bad request gets an error reply "(error N)" and leaves the table as it was.
  std::string Handle(std::string_view request, const Caller &caller);

  // Drops every registration made over `connection`; returns how many went.
  int DropConnection(uint64_t connection);

  // The live registrations as text, one expression per line, for a state file:
  //   (name domain qname pid chid start)
  // where start is the holder's start time, by which a restarted server knows it again.
  std::string Save();
  // Takes the registrations of a state file whose holders still run (same process id and
  // start time); they then live as long as their holder, whatever its connections do. Lines
  // that do not read are skipped. Returns the number taken.
  int Restore(std::string_view text);

  // Counts up on every change of the table, so that a watcher can tell that it changed.
  uint64_t generation() const { return generation_; }

 private:
  struct Registration {
    std::string domain;
    std::string qname;
    int32_t pid = 0;
    int32_t chid = 0;
    sv::ProcessId holder;
    uint64_t holder_start = 0;  // start time of the holder, 0 when unknown
    uint64_t connection = 0;    // kNoConnection for a registration taken from a state file
  };
  static constexpr uint64_t kNoConnection = UINT64_MAX;
  using Map = std::map<std::string, Registration, std::less<>>;

  std::string Find(int argc, char **argv);
  std::string FindId(int argc, char **argv);
  std::string Add(int argc, char **argv, const Caller &caller);
  std::string Domain(int argc, char **argv, const Caller &caller);
  std::string Remove(int argc, char **argv, const Caller &caller);
  std::string Count(int argc);
  std::string Names(int argc, char **argv);

  // The live registration of `name`, or end(); a registration whose holder died is erased.
  Map::iterator Live(std::string_view name);
  // The live registration of `name` when `caller` holds it; else end() and the error reply
  // (ENOENT, or EPERM for another holder's name) in `*error`.
  Map::iterator Held(std::string_view name, const Caller &caller, std::string *error);
  void DropDead();
  std::string Describe(const std::string &name, const Registration &r) const;

  std::string node_name_;
  Map names_;
  uint64_t generation_ = 0;
};

}  // namespace zv
