/*
 * Runs the servers a point client test needs and gives the test a client task to talk to them.
 * SetUp starts the node's own servers and creates the one message buffer that NextReport reuses
 * for whatever it receives. Tests then start point servers, kept by domain in servers_, and call
 * Register before NextReport, which receives on me_. TearDown stops the point servers first and
 * the node's servers after them.
 */
#include "tests/pointclient/vx_node.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ipc/ip_pulse.h"
#include "ipc/ip_recv.h"
#include "ipc/ip_zorvek.h"
#include "pointclient/vx_parse.h"
#include "tests/support/ts_spawn.h"

std::string VxNode::Program(const std::string &name) {
  return ts::Program("servers/" + name);
}

void VxNode::SetUp() {
  ASSERT_TRUE(node_dir_.StartServers()) << node_dir_.error();
  msg_ = IP_MsgCreate(nullptr, 0, 0);
  ASSERT_NE(msg_, nullptr);
}

void VxNode::TearDown() {
  IP_MsgDestroy(msg_);
  // EXPECT rather than ASSERT, so one server that ends badly doesn't keep the others from being
  // stopped.
  for (auto &[domain, server] : servers_) EXPECT_EQ(server->Stop(), 0) << domain;
  node_dir_.StopServers();
}

void VxNode::StartServer(const std::string &domain, std::vector<std::string> args) {
  args.insert(args.begin(), {"--domain", domain, "--log", dir_ + "/" + domain + ".log"});
  auto server = std::make_unique<sv::ServerProcess>();
  // A failed ASSERT leaves only this method, and the test body goes on. The server enters servers_
  // only once it has started.
  ASSERT_TRUE(server->Start(Program("vxserver"), args, node_dir_.node())) << server->error();
  servers_[domain] = std::move(server);
}

void VxNode::StartScripted(const std::string &domain, const std::vector<std::string> &answers) {
  // The log path is the one StartServer uses, so Log works for both kinds of server.
  std::vector<std::string> args = {domain, dir_ + "/" + domain + ".log"};
  args.insert(args.end(), answers.begin(), answers.end());
  auto server = std::make_unique<sv::ServerProcess>();
  ASSERT_TRUE(server->Start(ts::Program("tests/pointclient/vx_test_peer"), args, node_dir_.node()))
      << server->error();
  servers_[domain] = std::move(server);
}

void VxNode::StopServer(const std::string &domain) {
  auto it = servers_.find(domain);
  ASSERT_NE(it, servers_.end());
  EXPECT_EQ(it->second->Stop(), 0);
  // Erased so that TearDown doesn't stop it a second time.
  servers_.erase(it);
}

std::vector<std::string> VxNode::Log(const std::string &domain) const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ + "/" + domain + ".log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void VxNode::Register(const char *domain, int queue_size) {
  // The process id keeps the names of test processes running at the same time apart.
  const std::string name = "client" + std::to_string(getpid());
  me_ = IP_ZorvekInit(name.c_str(), domain, name.c_str(), queue_size, 0);
  ASSERT_NE(me_, nullptr);
}

bool VxNode::NextReport(std::vector<std::pair<std::string, PT_Point>> *records, int *bytes) {
  records->clear();
  // The time limit arrives as a pulse in the same receive loop, so one blocking IP_Receive waits
  // for both.
  const int timeout = IP_PulseNew();
  const int timer = IP_PulseTimed(timeout, 10, 0, 0, 0);
  bool got = false;
  for (;;) {
    IP_MsgInfo info{};
    const int kind = IP_Receive(me_, msg_, &info);
    if (kind == IP_KIND_PULSE && info.detail == timeout) break;
    // Other pulses and messages are taken and dropped; a test can't get them back after this call.
    if (kind != IP_KIND_QUEUE || info.msg_type != VX_MSG_REPORT) continue;
    char *pos = IP_MsgData(msg_);
    // The received count includes the header: a count of IP_MSG_HEADER_SIZE + 40 leaves 40 data
    // bytes.
    char *end = pos + (info.received - IP_MSG_HEADER_SIZE);
    if (bytes != nullptr) *bytes = info.received - IP_MSG_HEADER_SIZE;
    while (pos != nullptr && pos < end && *pos != '\0') {
      char name[PT_NAME_AREA_SIZE];
      PT_Point p{};
      p.name = name;
      char *rest = nullptr;
      if (VX_ParsePointData(&p, name, sizeof name, pos, static_cast<int>(end - pos), &rest) != 0) {
        // Fails the test but still returns true, with the records decoded so far.
        ADD_FAILURE() << "a report record does not decode";
        break;
      }
      p.name = nullptr;  // the name buffer ends here; the name travels beside the record
      records->emplace_back(name, p);
      pos = rest;
    }
    got = true;
    break;
  }
  IP_TimerDelete(timer);
  return got;
}

PT_Point NamedPoint(char *name) {
  PT_Point p{};
  // Only the pointer is stored, so the caller's buffer must outlive the record.
  p.name = name;
  return p;
}

PT_Point RealPoint(char *name, double value, uint32_t seconds, uint32_t ns) {
  PT_Point p{};
  p.type = PT_REAL;
  p.value.real = value;
  p.conf = 100;
  p.name = name;
  p.seconds = seconds;
  p.nanoseconds = ns;
  return p;
}
