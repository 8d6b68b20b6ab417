// A node for the point client tests: a fresh node directory with the real name server, queue
// server and point servers running in it, and a registered client task with its own queue.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipc/ip_msg.h"
#include "ipc/ip_task.h"
#include "points/pt_parse.h"
#include "servers/sv_launch.h"
#include "tests/support/ts_node.h"

class VxNode : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts a point server for `domain` with a command log and the extra arguments.
  void StartServer(const std::string &domain, std::vector<std::string> args = {});
  // Starts a scripted point server for `domain` instead: it answers the n-th command with the
  // n-th of `answers` ("STATUS" or "STATUS:DATA", the last repeats) and logs as a real one does.
  void StartScripted(const std::string &domain, const std::vector<std::string> &answers);
  void StopServer(const std::string &domain);
  // The lines of the domain server's command log: "STATUS COMMAND".
  std::vector<std::string> Log(const std::string &domain) const;
  // Registers the client task (queue of `queue_size` messages) with `domain` (null: default).
  void Register(const char *domain = nullptr, int queue_size = 0);

  // Waits up to 10 s for the next report in the client's queue and decodes its records; its
  // data bytes go to *bytes when given.
  bool NextReport(std::vector<std::pair<std::string, PT_Point>> *records, int *bytes = nullptr);

  static std::string Program(const std::string &name);

  ts::NodeDir node_dir_{"vxnode"};
  const std::string dir_ = node_dir_.root();
  IP_Task *me_ = nullptr;
  IP_Msg *msg_ = nullptr;
  std::map<std::string, std::unique_ptr<sv::ServerProcess>> servers_;
  sv::ServerProcess &zorvek_ = node_dir_.zorvek();
  sv::ServerProcess &brumel_ = node_dir_.brumel();
};

// An empty point record that carries only `name`.
PT_Point NamedPoint(char *name);

// A point record named `name`: real `value` stamped at (seconds, ns).
PT_Point RealPoint(char *name, double value, uint32_t seconds = 1000, uint32_t ns = 5);
