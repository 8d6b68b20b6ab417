// Throughput of the node's servers, each against one raw MsgSend round trip of the platform:
//   - one message through a queue of brumel (write, arrival pulse, read) with one writer and
//     one reader; it costs about two round trips and a pulse;
//   - one name lookup on zorvek (write the request, read the reply);
//   - registrations on zorvek and point creations on vxserver with and without a state file,
//     whose writes are paced (a burst of N changes must not cost N writes of a growing file).
// Usage: bench_servers [count per round]. Starts both servers in a fresh node directory of its
// own; prints the best of three rounds.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_echo.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_queue_proto.h"
#include "ipc/ip_send.h"
#include "ipc/ip_task.h"
#include "ipc/ip_zorvek.h"
#include "platform/pf_kernel.h"
#include "platform/pf_node.h"
#include "platform/pf_resmgr.h"
#include "pointclient/vx_proto.h"
#include "servers/sv_launch.h"

namespace {

using Seconds = std::chrono::duration<double>;

constexpr uint32_t kQueueSetSize = IP_QUEUE_SET_SIZE;
constexpr uint32_t kQueueNotify = IP_QUEUE_NOTIFY;
constexpr int32_t kArrival = IP_QUEUE_COND_ARRIVAL;
constexpr int kArrivalCode = 3;
constexpr size_t kMessageSize = 64;  // a small framed message: header and a point record
constexpr int kRounds = 3;

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "bench_servers: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// The echo child of the bare round trip; its channel id comes back in *chid.
pid_t StartEcho(int *chid) {
  pid_t pid = bench::StartEcho(chid);
  if (pid < 0) Fail("echo process");
  return pid;
}

double RoundTrip(pid_t echo, int chid, int count) {
  int coid = pf::ConnectAttach(pf::kLocalNode, echo, chid, pf::kSideChannel, 0);
  if (coid < 0) Fail("ConnectAttach");
  char message[kMessageSize] = {};
  char reply[kMessageSize];
  for (int i = 0; i < count / 10; ++i) pf::MsgSend(coid, message, sizeof message, reply, 0);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (pf::MsgSend(coid, message, sizeof message, reply, sizeof reply) < 0) Fail("MsgSend");
  }
  return Seconds(std::chrono::steady_clock::now() - start).count() / count;
}

double QueueMessage(int count) {
  int chid = pf::ChannelCreate(0);
  int coid = pf::ConnectAttach(pf::kLocalNode, 0, chid, pf::kSideChannel, 0);
  if (chid < 0 || coid < 0) Fail("own channel");
  int reader = pf::open("/dev/brumel/bench/reader", O_RDONLY | O_CREAT);
  if (reader < 0) Fail("reader open");
  int32_t size = 100;
  if (pf::devctl(reader, kQueueSetSize, &size, sizeof size, nullptr) != 0) Fail("size");
  uint8_t notify[IP_QUEUE_NOTIFY_BYTES] = {};
  pf::EncodeSigEvent(pf::PulseEvent(coid, pf::kDefaultPriority, kArrivalCode, 0), notify);
  std::memcpy(notify + 16, &kArrival, 4);
  if (pf::devctl(reader, kQueueNotify, notify, sizeof notify, nullptr) != 0) Fail("notify");
  int writer = pf::open("/dev/brumel/bench/reader", O_WRONLY);
  size = 16;
  if (writer < 0 || pf::devctl(writer, kQueueSetSize, &size, sizeof size, nullptr) != 0) {
    Fail("writer open");
  }
  char message[kMessageSize] = {};
  char buffer[1024];
  pf::MsgInfo info;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (pf::write(writer, message, sizeof message) != sizeof message) Fail("write");
    int rcvid;
    do {
      rcvid = pf::MsgReceive(chid, buffer, sizeof buffer, &info);
    } while (rcvid < 0 && errno == EINTR);
    if (rcvid != 0 || pf::PulseCode(buffer) != kArrivalCode) Fail("arrival pulse");
    if (pf::read(reader, buffer, sizeof buffer) != sizeof message) Fail("read");
  }
  double per = Seconds(std::chrono::steady_clock::now() - start).count() / count;
  pf::close(writer);
  pf::close(reader);
  pf::ConnectDetach(coid);
  pf::ChannelDestroy(chid);
  return per;
}

double Lookup(int count) {
  int fd = pf::open("/dev/zorvek/.control", O_RDWR);
  if (fd < 0) Fail("zorvek open");
  char reply[1024];
  std::string add =
      "(add \"bench\" \"default\" \"bench/reader\" \"0\" 0 " + std::to_string(getpid()) + " 1)";
  if (pf::write(fd, add.c_str(), add.size() + 1) < 0 || pf::read(fd, reply, sizeof reply) <= 0 ||
      std::strncmp(reply, "(ok)", 4) != 0) {
    Fail("add");
  }
  const char find[] = "(find \"bench\")";
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (pf::write(fd, find, sizeof find) != sizeof find) Fail("find");
    if (pf::read(fd, reply, sizeof reply) <= 0 || reply[1] != '"') Fail("find reply");
  }
  double per = Seconds(std::chrono::steady_clock::now() - start).count() / count;
  pf::close(fd);
  return per;
}

std::string ProgramBeside(const char *relative);

// Seconds for `count` registrations of distinct names over one descriptor; they go when it
// closes.
double Registrations(int count) {
  int fd = pf::open("/dev/zorvek/.control", O_RDWR);
  if (fd < 0) Fail("zorvek open");
  char reply[1024];
  const std::string tail =
      "\" \"default\" \"bench/reader\" \"0\" 0 " + std::to_string(getpid()) + " 1)";
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string add = "(add \"reg" + std::to_string(i) + tail;
    if (pf::write(fd, add.c_str(), add.size() + 1) < 0 || pf::read(fd, reply, sizeof reply) <= 0 ||
        std::strncmp(reply, "(ok)", 4) != 0) {
      Fail("add");
    }
  }
  double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  pf::close(fd);
  return seconds;
}

// The same on a name server of a node of its own that keeps a state file.
double RegistrationsWithState(const std::string &node, int count) {
  const std::string own = node + "/state-node";
  std::filesystem::create_directories(own);
  const char *before = getenv(pf::kNodeDirVariable);
  const std::string saved = before != nullptr ? before : "";
  setenv(pf::kNodeDirVariable, own.c_str(), 1);
  sv::ServerProcess zorvek;
  if (!zorvek.Start(ProgramBeside("servers/zorvek"), {"--state", own + "/names.state"}, own)) {
    Fail("zorvek --state");
  }
  const double seconds = Registrations(count);
  if (zorvek.Stop() != 0) Fail("zorvek --state stop");
  setenv(pf::kNodeDirVariable, saved.c_str(), 1);
  return seconds;
}

// Seconds for `count` creations of distinct points on a point server of domain `domain`,
// started with `args`, sent by `me`.
double Creations(IP_Task *me, const std::string &node, const std::string &domain,
                 std::vector<std::string> args, int count) {
  args.insert(args.begin(), {"--domain", domain});
  sv::ServerProcess vx;
  if (!vx.Start(ProgramBeside("servers/vxserver"), args, node)) Fail("vxserver");
  IP_Task *server = IP_TaskNew();
  if (server == nullptr || IP_ZorvekLookup(("/vx/" + domain).c_str(), server) != 0) {
    Fail("point server lookup");
  }
  IP_Msg *msg = IP_MsgCreate(nullptr, 0, 0);
  if (msg == nullptr) Fail("message");
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string create = "(create P" + std::to_string(i) + ")";
    if (IP_MsgBrevan(msg, create.c_str(), static_cast<int>(create.size()) + 1, VX_MSG_COMMAND, 0) !=
            0 ||
        IP_TaskSendSync(me, server, msg, msg) != 0 || IP_HeaderStatus(msg->header) != 0) {
      Fail("create");
    }
  }
  double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  IP_MsgDestroy(msg);
  IP_TaskDestroy(server);
  if (vx.Stop() != 0) Fail("vxserver stop");
  return seconds;
}

std::string ProgramBeside(const char *relative) {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / "../.." / relative).lexically_normal().string();
}

}  // namespace

int main(int argc, char **argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (count <= 0) count = 20000;
  std::string node = (std::filesystem::temp_directory_path() / "ql-bench-XXXXXX").string();
  if (mkdtemp(node.data()) == nullptr) Fail("mkdtemp");
  setenv(pf::kNodeDirVariable, node.c_str(), 1);

  int chid = 0;
  pid_t echo = StartEcho(&chid);
  sv::ServerProcess brumel, zorvek;
  if (!brumel.Start(ProgramBeside("servers/brumel"), {}, node)) {
    std::fprintf(stderr, "bench_servers: %s\n", brumel.error().c_str());
    return 1;
  }
  if (!zorvek.Start(ProgramBeside("servers/zorvek"), {}, node)) {
    std::fprintf(stderr, "bench_servers: %s\n", zorvek.error().c_str());
    return 1;
  }

  // The machine may be shared: the rounds alternate the three figures and the best of each
  // counts, so that a ratio compares like with like.
  double round_trip = 1e9, message = 1e9, lookup = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    round_trip = std::min(round_trip, RoundTrip(echo, chid, count));
    message = std::min(message, QueueMessage(count));
    lookup = std::min(lookup, Lookup(count));
  }
  std::printf("raw MsgSend round trip (baseline): %10.0f per second  %7.2f us\n", 1 / round_trip,
              round_trip * 1e6);
  std::printf(
      "queue message write+pulse+read:    %10.0f per second  %7.2f us  %5.2f round trips"
      " (goal at most 3)\n",
      1 / message, message * 1e6, message / round_trip);
  std::printf("name lookup (find):                %10.0f per second  %7.2f us  %5.2f round trips\n",
              1 / lookup, lookup * 1e6, lookup / round_trip);
  const double plain = Registrations(count);
  const double kept = RegistrationsWithState(node, count);
  std::printf(
      "%d registrations: %.2f s without a state file (baseline), %.2f s with one (%.1f times;"
      " goal at most 2: the writes are paced, not one per change)\n",
      count, plain, kept, kept / plain);

  IP_Task *me = IP_ZorvekInit("bench_servers", nullptr, nullptr, 0, 0);
  if (me == nullptr) Fail("registration");
  const int points = count / 2;
  double created = 1e9, created_kept = 1e9;
  for (int round = 0; round < 2; ++round) {
    const std::string n = std::to_string(round);
    created = std::min(created, Creations(me, node, "plain" + n, {}, points));
    created_kept =
        std::min(created_kept,
                 Creations(me, node, "kept" + n, {"--state", node + "/vx" + n + ".state"}, points));
  }
  std::printf(
      "%d point creations: %.2f s without a state file (baseline), %.2f s with one (%.1f times;"
      " goal at most 2)\n",
      points, created, created_kept, created_kept / created);

  kill(echo, SIGTERM);
  waitpid(echo, nullptr, 0);
  int status = brumel.Stop() | zorvek.Stop();
  std::error_code ignored;
  std::filesystem::remove_all(node, ignored);
  return status == 0 ? 0 : 1;
}
