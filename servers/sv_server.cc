#include "servers/sv_server.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pf_node.h"
#include "platform/pf_resmgr.h"
#include "util/ut_service.h"
#include "util/ut_stop.h"

namespace sv {
namespace {

// Pulse codes on the server's own channel: the stop request and the handler's tick.
constexpr int kStopPulse = 1;
constexpr int kTickPulse = 2;
constexpr long kNanosPerSecond = 1000000000;

// A timer that sends the tick pulse every `seconds` to `chid`. 0, or -1 with errno.
int StartTick(int chid, double seconds) {
  int coid = pf::ConnectAttach(pf::kLocalNode, 0, chid, pf::kSideChannel, 0);
  if (coid < 0) return -1;
  const pf::SigEvent event = pf::PulseEvent(coid, pf::kDefaultPriority, kTickPulse, 0);
  int timer = 0;
  if (pf::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return -1;
  const long ns = static_cast<long>(seconds * kNanosPerSecond);
  itimerspec period{};
  period.it_value.tv_sec = ns / kNanosPerSecond;
  period.it_value.tv_nsec = ns % kNanosPerSecond;
  period.it_interval = period.it_value;
  return pf::timer_settime(timer, 0, &period, nullptr);
}

// SIGTERM and SIGINT come through a signalfd that the receive watches: a signal that arrives
// just before the loop blocks in MsgReceive still wakes it.
class StopWatch {
 public:
  // 0, or -1 with errno.
  int Arm(int chid) {
    fd_ = UT_StopSignalFd();
    if (fd_ < 0) return -1;
    int coid = pf::ConnectAttach(pf::kLocalNode, 0, chid, pf::kSideChannel, 0);
    if (coid < 0) return -1;
    event_ = pf::PulseEvent(coid, pf::kDefaultPriority, kStopPulse, 0);
    return Watch();
  }

  // After the stop pulse: true when a stop signal came, else the descriptor is watched again.
  bool Stopped() {
    if (UT_ReadStopSignal(fd_) != 0) return true;
    return Watch() != 0;
  }

 private:
  // 0 once armed, 1 when a signal already waits, -1 with errno.
  int Watch() {
    const int ready = pf::ionotify(fd_, pf::kNotifyActionPollArm, pf::kNotifyCondInput, &event_);
    if (ready < 0) return -1;
    return ready == 0 ? 0 : 1;
  }

  int fd_ = -1;
  pf::SigEvent event_;
};

// Each client costs the server a socket and a process handle: the soft limit of descriptors
// goes up to the hard one.
void RaiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void Dispatch(ResourceHandler &handler, int rcvid, const pf::MsgInfo &info,
              std::vector<uint8_t> &buffer) {
  size_t length = static_cast<size_t>(info.msglen);
  std::span<const uint8_t> data(buffer.data(), length);
  switch (info.io) {
    case pf::kIoOpen: {
      // The rest of the path ends at its terminator; the buffer always holds one more byte.
      buffer[length] = 0;
      handler.Open(rcvid, info, reinterpret_cast<const char *>(buffer.data()));
      break;
    }
    case pf::kIoRead:
      handler.Read(rcvid, info);
      break;
    case pf::kIoWrite:
      handler.Write(rcvid, info, data);
      break;
    case pf::kIoDevctl:
      handler.Devctl(rcvid, info, data);
      break;
    case pf::kIoClose:
      handler.Close(info);
      break;
    default:
      pf::MsgError(rcvid, ENOSYS);  // a plain message: these servers speak through paths only
      break;
  }
}

}  // namespace

void ParseOptions(int argc, char **argv, const char *usage) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      std::exit(0);
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fputs(UT_VersionText(basename(argv[0])).c_str(), stdout);
      std::exit(0);
    }
    if (std::strcmp(argv[i], "--node") == 0 && i + 1 < argc) {
      setenv(pf::kNodeDirVariable, argv[++i], 1);
      continue;
    }
    std::fprintf(stderr, "%s: bad option %s\n", argv[0], argv[i]);
    std::fputs(usage, stderr);
    std::exit(2);
  }
  UT_LogInit();
}

bool TakeOption(std::vector<char *> *args, const char *name, std::string *value) {
  bool found = false;
  std::vector<char *> rest;
  for (size_t i = 0; i < args->size(); ++i) {
    if (i > 0 && std::strcmp((*args)[i], name) == 0 && i + 1 < args->size()) {
      *value = (*args)[++i];
      found = true;
      continue;
    }
    rest.push_back((*args)[i]);
  }
  args->swap(rest);
  return found;
}

int Serve(const char *program, const char *prefix, size_t max_request, ResourceHandler &handler) {
  RaiseDescriptorLimit();
  int chid = pf::ChannelCreate(0);
  if (chid < 0) {
    std::fprintf(stderr, "%s: cannot create a channel: %s\n", program, std::strerror(errno));
    return 1;
  }
  StopWatch stop;
  signal(SIGPIPE, SIG_IGN);
  const int armed = stop.Arm(chid);
  if (armed < 0) {
    std::fprintf(stderr, "%s: cannot arm the stop request: %s\n", program, std::strerror(errno));
    return 1;
  }
  if (handler.TickSeconds() > 0 && StartTick(chid, handler.TickSeconds()) != 0) {
    std::fprintf(stderr, "%s: cannot start its timer: %s\n", program, std::strerror(errno));
    return 1;
  }
  if (pf::PathAttach(chid, prefix) != 0) {
    std::fprintf(stderr, "%s: cannot attach %s: %s\n", program, prefix, std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, UT_LOG_NOTICE "%s: ready on %s\n", program, prefix);
  std::fflush(stderr);
  UT_NotifyReady(std::string("serving ") + prefix);

  std::vector<uint8_t> buffer(max_request + 1);
  int status = 0;
  bool stopping = armed != 0;
  while (!stopping) {
    pf::MsgInfo info;
    int rcvid = pf::MsgReceive(chid, buffer.data(), max_request, &info);
    if (rcvid < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "%s: receive failed: %s\n", program, std::strerror(errno));
      status = 1;
      break;
    }
    if (rcvid == 0) {
      const int code = pf::PulseCode(buffer.data());
      if (code == kStopPulse) stopping = stop.Stopped();
      if (code == kTickPulse) handler.Tick(false);
      continue;
    }
    Dispatch(handler, rcvid, info, buffer);
    handler.Tick(false);
  }
  if (stopping) UT_NotifyStopping();
  handler.Tick(true);
  pf::PathDetach(chid, prefix);
  pf::ChannelDestroy(chid);
  return status;
}

}  // namespace sv
