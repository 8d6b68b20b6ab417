#include "tests/support/ts_node.h"

#include <stdlib.h>

#include "platform/pf_node.h"
#include "tests/support/ts_spawn.h"

namespace ts {
namespace {

constexpr const char *kHistoriesVariable = "QUORLOG_HISTORIES";
// The node tests stamp samples up to days ahead of the clock, so that they follow whatever the
// points already hold: the historian of a test node takes them. A test of the tolerance itself
// sets the variable again before it starts the historian.
constexpr const char *kFutureToleranceVariable = "QUORLOG_FUTURE_TOLERANCE";
constexpr const char *kTestFutureTolerance = "100000000";

}  // namespace

NodeDir::NodeDir(const std::string &prefix)
    : dir_(prefix), node_(dir_ / "node"), histories_(dir_ / "histories") {
  Set(pf::kNodeDirVariable, node_);
  Set(kHistoriesVariable, histories_);
  Set(kFutureToleranceVariable, kTestFutureTolerance);
}

NodeDir::~NodeDir() {
  StopServers();
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->was_set) {
      setenv(it->name.c_str(), it->value.c_str(), 1);
    } else {
      unsetenv(it->name.c_str());
    }
  }
}

void NodeDir::Set(const char *name, const std::string &value) {
  const char *old = getenv(name);
  saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
  setenv(name, value.c_str(), 1);
}

bool NodeDir::StartServers(const std::vector<std::string> &zorvek_args) {
  if (!zorvek_.Start(Program("servers/zorvek"), zorvek_args, node_)) {
    error_ = zorvek_.error();
    return false;
  }
  if (!brumel_.Start(Program("servers/brumel"), {}, node_)) {
    error_ = brumel_.error();
    return false;
  }
  return true;
}

void NodeDir::StopServers() {
  if (brumel_.pid() > 0) brumel_.Stop();
  if (zorvek_.pid() > 0) zorvek_.Stop();
}

}  // namespace ts
