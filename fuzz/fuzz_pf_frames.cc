// The platform layer's reading of frames from a client socket: any datagrams a peer of the
// node may send to a channel or to an attached path. The layer must answer or drop the client,
// never crash, overrun or hang.
//
// Input: first byte even = the channel's socket, odd = the attached path; then datagrams, each
// a 16-bit little-endian length and that many bytes.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/pf_kernel.h"
#include "platform/pf_resmgr.h"

namespace {

int Chid = -1;
std::string Dir;

int ConnectTo(const std::string &name) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string path = Dir + "/" + name;
  if (path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

std::string Base;

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

void RemoveBase() {
  nftw(Base.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void Setup() {
  const char *tmp = getenv("TMPDIR");
  Base = std::string(tmp != nullptr && tmp[0] ? tmp : "/tmp") + "/qlfuzz-XXXXXX";
  if (mkdtemp(Base.data()) == nullptr) abort();
  atexit(RemoveBase);
  Dir = Base + "/node";
  setenv("QUORLOG_NODE_DIR", Dir.c_str(), 1);
  Chid = pf::ChannelCreate(0);
  if (Chid < 0 || pf::PathAttach(Chid, "/dev/fuzz") != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (Chid < 0) Setup();
  if (size == 0) return 0;
  std::string name =
      (data[0] & 1) ? "pdev+fuzz" : "c" + std::to_string(getpid()) + "." + std::to_string(Chid);
  int fd = ConnectTo(name);
  if (fd < 0) abort();
  for (size_t off = 1; off + 2 <= size;) {
    size_t len = data[off] | data[off + 1] << 8;
    off += 2;
    if (len > size - off) len = size - off;
    send(fd, data + off, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    off += len;
  }
  close(fd);  // the layer sees the end of the client after its frames
  // Take everything the channel has now, answering each request.
  for (;;) {
    uint8_t buf[256];
    pf::MsgInfo info;
    pf::TimerTimeout(CLOCK_MONOTONIC, pf::kTimeoutReceive, nullptr, nullptr, nullptr);
    int rcvid = pf::MsgReceive(Chid, buf, sizeof buf, &info);
    if (rcvid < 0) break;
    if (rcvid > 0 && info.io != pf::kIoClose) {
      size_t n = info.msglen < 16 ? static_cast<size_t>(info.msglen) : 16;
      if (info.msglen < 0 || info.msglen > static_cast<int32_t>(sizeof buf)) abort();
      pf::MsgReply(rcvid, 0, buf, n);
    }
  }
  return 0;
}
