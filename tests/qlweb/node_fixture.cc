/*
 * Runs a whole node as child processes for one test and gives the test ways to feed and question
 * it. SetUp fixes the paths, StartNode brings the servers up in order and ends with StartWeb,
 * which learns the port of qlweb from its log; the HTTP helpers depend on that port. Samples enter
 * either through the point server with Write or as files with WriteDayFile, and WaitRecorded
 * confirms over HTTP that a sample has come through. TearDown stops everything, qlweb first.
 */
#include "tests/qlweb/node_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "filestore/filedb.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_task.h"
#include "pointclient/vx_user.h"
#include "points/pt_parse.h"
#include "tests/support/ts_spawn.h"
#include "util/ut_le.h"

void WebNode::SetUp() {
  dir_ = tmp_.path();
  node_ = dir_ + "/node";
  histories_ = dir_ + "/histories";
  std::filesystem::create_directories(histories_);
  // The last argument overwrites a value left by an earlier test in the same process, so each test
  // gets its own directories.
  setenv("QUORLOG_NODE_DIR", node_.c_str(), 1);
  setenv("QUORLOG_HISTORIES", histories_.c_str(), 1);
}

// Stops things in the reverse of their starting order, with the test's own message and task
// released while the servers still run. Both are null if Write was never called.
void WebNode::TearDown() {
  StopWeb();
  if (msg_ != nullptr) IP_MsgDestroy(msg_);
  if (me_ != nullptr) IP_TaskDestroy(me_);
  quorlog_.Stop();
  vxserver_.Stop();
  brumel_.Stop();
  zorvek_.Stop();
}

void WebNode::StartNode(const std::vector<std::string> &web_args, bool historian,
                        const std::vector<std::string> &historian_args, bool any_port) {
  ASSERT_TRUE(zorvek_.Start(ts::Program("servers/zorvek"), {}, node_)) << zorvek_.error();
  ASSERT_TRUE(brumel_.Start(ts::Program("servers/brumel"), {}, node_)) << brumel_.error();
  ASSERT_TRUE(vxserver_.Start(ts::Program("servers/vxserver"), {"--domain", "default"}, node_))
      << vxserver_.error();
  // A failed ASSERT returns only from the function it stands in; this wrapper makes a failure
  // inside the hook end StartNode too.
  ASSERT_NO_FATAL_FAILURE(BeforeHistorian());
  if (historian) {
    ASSERT_TRUE(quorlog_.Start(ts::Program("historian/quorlog"), historian_args, node_))
        << quorlog_.error();
  }
  ASSERT_NO_FATAL_FAILURE(StartWeb(web_args, any_port));
}

void WebNode::StartWeb(const std::vector<std::string> &web_args, bool any_port) {
  std::vector<std::string> args{"--node", node_};
  // Port 0 leaves the choice to the kernel; the actual number is read from the ready line below.
  if (any_port) args.insert(args.end(), {"--listen", "127.0.0.1:0"});
  args.insert(args.end(), web_args.begin(), web_args.end());
  web_pid_ = sv::Spawn(ts::Program("qlweb/qlweb"), args, &node_, STDERR_FILENO, &web_err_);
  ASSERT_GT(web_pid_, 0);
  // Lines before the ready line (a node that does not run yet) are passed over. The line
  // comes after the log's time stamp and level.
  const std::string prefix = "qlweb: ready on http://127.0.0.1:";
  const auto deadline = sv::Clock::now() + std::chrono::seconds(10);
  std::string text, line, said;
  size_t at = std::string::npos;
  while (at == std::string::npos) {
    bool ok = false;
    line = sv::ReadLine(web_err_, text, deadline, &ok);
    ASSERT_TRUE(ok) << "qlweb said: " << said << text;
    said += line + "\n";
    at = line.find(prefix);
  }
  // The number starts right after the prefix, wherever the prefix sits in the line:
  // "...127.0.0.1:40123" gives 40123.
  port_ = std::stoi(line.substr(at + prefix.size()));
  ASSERT_GT(port_, 0);
}

// Gives -1 when qlweb is not running, had to be killed after 10 s, or died from a signal. The pid
// and descriptor are reset, so the call in TearDown does nothing if the test has already stopped
// it.
int WebNode::StopWeb() {
  if (web_pid_ <= 0) return -1;
  kill(web_pid_, SIGTERM);
  int status = 0;
  const bool ended = sv::WaitExit(web_pid_, sv::Clock::now() + std::chrono::seconds(10), &status);
  if (!ended) {
    kill(web_pid_, SIGKILL);
    waitpid(web_pid_, &status, 0);
  }
  web_pid_ = -1;
  if (web_err_ >= 0) close(web_err_);
  web_err_ = -1;
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WebNode::Write(const std::string &point, double t, double v) {
  // The task and message are created on the first write and reused by later ones until TearDown.
  if (me_ == nullptr) {
    me_ = IP_TaskCreateMe(0, "qlweb_test", nullptr, nullptr, 0);
    msg_ = IP_MsgCreate(nullptr, 0, 0);
    ASSERT_NE(me_, nullptr);
    ASSERT_NE(msg_, nullptr);
  }
  PT_Point p{};
  p.name = const_cast<char *>(point.c_str());
  p.type = PT_REAL;
  p.value.real = v;
  p.conf = 100;
  // Splits the time into whole seconds and a rest: 100.25 becomes 100 and 250000000.
  p.seconds = static_cast<uint32_t>(std::floor(t));
  p.nanoseconds = static_cast<uint32_t>(std::lround((t - std::floor(t)) * 1e9));
  ASSERT_EQ(VX_WritePoint(me_, &p, msg_), 0);
}

// Asks qlweb, so it must be running. Failed requests, other statuses and missing values are
// retried every 50 ms for up to 20 s; a newest sample later than t also ends the wait.
void WebNode::WaitRecorded(const std::string &point, double t) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto r = Get("/api/v1/points/" + point);
    if (r && r->status == 200) {
      auto j = nlohmann::json::parse(r->body, nullptr, false);
      if (!j.is_discarded() && j["newest"].is_object() && j["newest"]["t"].get<double>() >= t)
        return;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the sample at " << t << " of " << point << " did not arrive";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The file name comes from t0 alone, so all n samples go into that one file. A record is 16 bytes:
// time, then value, each the bits of a double in little-endian order.
void WebNode::WriteDayFile(const std::string &point, double t0, double dt, int64_t n) {
  char name[kPathSize];
  ASSERT_NE(new_fname(name, sizeof name, point.c_str(), "dat", static_cast<time_t>(t0)), nullptr);
  const std::string dir = histories_ + "/" + point;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir + "/" + name, std::ios::binary);
  std::vector<char> block(16 * 4096);
  // Only the inner loop advances i. With n = 5000 the first block holds 4096 records and the
  // second 904, written as 14464 bytes.
  for (int64_t i = 0; i < n;) {
    size_t k = 0;
    for (; k < 4096 && i < n; ++k, ++i) {
      const double t = t0 + static_cast<double>(i) * dt, v = static_cast<double>(i);
      uint64_t bt, bv;
      memcpy(&bt, &t, 8);
      memcpy(&bv, &v, 8);
      UT_PutLE64(block.data() + 16 * k, bt);
      UT_PutLE64(block.data() + 16 * k + 8, bv);
    }
    out.write(block.data(), static_cast<std::streamsize>(16 * k));
  }
}

httplib::Result WebNode::Get(const std::string &path) {
  return Client()->Get(path.c_str());
}

std::string WebNode::Raw(const std::string &request, int wait_ms) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program. If connecting or sending fails, the reply is empty.
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      // The remaining time is worked out anew each round, so wait_ms limits the whole reply and
      // not each read.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // The count is tested before poll, because a negative timeout would make poll wait without
      // limit.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

std::unique_ptr<httplib::Client> WebNode::Client() {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
  c->set_read_timeout(30, 0);
  return c;
}

// The second field of statm is the resident size in pages: 2500 pages of 4096 bytes give 10240000.
// An unreadable file gives 0.
int64_t WebNode::WebResident() const {
  std::ifstream in("/proc/" + std::to_string(web_pid_) + "/statm");
  int64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}
