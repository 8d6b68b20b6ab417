// A node of its own for one test: a temporary directory whose node/ and histories/ the test
// process names in QUORLOG_NODE_DIR and QUORLOG_HISTORIES, and on request the node's name
// server and queue server running in it. The fixtures of ipc, pointclient and faults build on
// it; tests never meet each other or a running node.
#pragma once

#include <string>
#include <vector>

#include "servers/sv_launch.h"
#include "tests/support/ts_temp_dir.h"

namespace ts {

class NodeDir {
 public:
  // Makes the directory and sets both variables. node/ and histories/ are named, not made:
  // the programs make them (and tests check how).
  explicit NodeDir(const std::string &prefix = "ql-node");
  // Stops the servers, gives both variables their earlier values back and removes everything.
  ~NodeDir();
  NodeDir(const NodeDir &) = delete;
  NodeDir &operator=(const NodeDir &) = delete;

  const std::string &root() const { return dir_.path(); }
  const std::string &node() const { return node_; }
  const std::string &histories() const { return histories_; }

  // Starts the name server (with `zorvek_args`) and then the queue server in the node, each
  // waited for until it is ready. False when one does not start; error() says why.
  bool StartServers(const std::vector<std::string> &zorvek_args = {});
  // Stops the queue server, then the name server (those running).
  void StopServers();
  const std::string &error() const { return error_; }

  sv::ServerProcess &zorvek() { return zorvek_; }
  sv::ServerProcess &brumel() { return brumel_; }

 private:
  // An environment variable and the value it had before, restored at the end.
  struct Saved {
    std::string name;
    bool was_set = false;
    std::string value;
  };
  void Set(const char *name, const std::string &value);

  TempDir dir_;
  std::string node_, histories_, error_;
  std::vector<Saved> saved_;
  sv::ServerProcess zorvek_, brumel_;
};

}  // namespace ts
