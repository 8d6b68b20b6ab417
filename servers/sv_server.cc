#include "servers/sv_server.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pf_resmgr.h"
#include "util/ut_service.h"

namespace sv {
namespace {

// Pulse code of the stop request on the server's own channel.
constexpr int kStopPulse = 1;

volatile sig_atomic_t StopFlag = 0;
int StopPipe[2] = {-1, -1};

// A signal can arrive just before the loop blocks in MsgReceive, where EINTR would come too
// late; the byte in the pipe wakes the receive through the armed descriptor instead.
void OnStop(int) {
  StopFlag = 1;
  if (StopPipe[1] >= 0) {
    char byte = 1;
    ssize_t ignored = ::write(StopPipe[1], &byte, 1);
    (void)ignored;
  }
}

// Installs the handlers (without SA_RESTART, so a blocking receive returns EINTR) and arms the
// pipe to wake the receive on `chid`. Returns 0 or -1 with errno.
int ArmStop(int chid) {
  if (pipe2(StopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int coid = pf::ConnectAttach(pf::kLocalNode, 0, chid, pf::kSideChannel, 0);
  if (coid < 0) return -1;
  pf::SigEvent event = pf::PulseEvent(coid, pf::kDefaultPriority, kStopPulse, 0);
  if (pf::ionotify(StopPipe[0], pf::kNotifyActionPollArm, pf::kNotifyCondInput, &event) < 0) {
    return -1;
  }
  return 0;
}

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
      setenv("QUORLOG_NODE_DIR", argv[++i], 1);
      continue;
    }
    std::fprintf(stderr, "%s: bad option %s\n", argv[0], argv[i]);
    std::fputs(usage, stderr);
    std::exit(2);
  }
  UT_LogInit();
}

int Serve(const char *program, const char *prefix, size_t max_request, ResourceHandler &handler) {
  RaiseDescriptorLimit();
  int chid = pf::ChannelCreate(0);
  if (chid < 0) {
    std::fprintf(stderr, "%s: cannot create a channel: %s\n", program, std::strerror(errno));
    return 1;
  }
  if (ArmStop(chid) != 0) {
    std::fprintf(stderr, "%s: cannot arm the stop request: %s\n", program, std::strerror(errno));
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
  while (!StopFlag) {
    pf::MsgInfo info;
    int rcvid = pf::MsgReceive(chid, buffer.data(), max_request, &info);
    if (rcvid < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "%s: receive failed: %s\n", program, std::strerror(errno));
      status = 1;
      break;
    }
    if (rcvid == 0) continue;  // the stop pulse; the flag is set
    Dispatch(handler, rcvid, info, buffer);
  }
  if (StopFlag) UT_NotifyStopping();
  pf::PathDetach(chid, prefix);
  pf::ChannelDestroy(chid);
  return status;
}

int32_t GetLE32(const uint8_t *p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 |
                              static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace sv
