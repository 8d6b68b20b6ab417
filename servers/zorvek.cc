// zorvek, the name server: owns /dev/zorvek/.control. A client writes one request text and
// reads its reply text; the inform devctl asks for a pulse whenever the name table changes.
// A client's registrations go when its descriptor closes, which its end closes too.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/pf_kernel.h"
#include "platform/pf_resmgr.h"
#include "servers/sv_proc.h"
#include "servers/sv_server.h"
#include "servers/zv_names.h"
#include "util/ut_file.h"
#include "util/ut_misc.h"
#include "util/ut_pacer.h"
#include "util/ut_service.h"

namespace {

constexpr const char *kPrefix = "/dev/zorvek";
constexpr std::string_view kControl = ".control";

// The inform devctl: an event, then a 32-bit value that this server does not interpret.
constexpr uint32_t kZorvekInform = 0x80147B03;  // to device, 20 bytes, class 0x7B, command 3
static_assert(kZorvekInform == pf::DevctlCommand(pf::kDevDirTo, 0x7B, 3, 20));
constexpr size_t kInformBytes = pf::kSigEventSize + 4;

constexpr double kSaveInterval = 1;  // seconds a change of the names waits at most for its write
constexpr double kSaveShare = 0.1;   // the largest part of the time that state writes may take

// Longest request text taken; a client writes at most its 1024-byte request buffer.
constexpr size_t kMaxRequest = 64 * 1024;

constexpr const char *kUsage =
    "usage: zorvek [--node DIR] [--state FILE]\n"
    "The name server: owns /dev/zorvek/.control and maps task names to task addresses.\n"
    "The node directory comes from QUORLOG_NODE_DIR unless --node names it.\n"
    "With --state the registrations are kept in FILE, and a restarted server takes back those\n"
    "whose processes still run.\n"
    "Prints \"zorvek: ready on /dev/zorvek\" to standard error when it serves; SIGTERM stops it.\n"
    "--version prints the version.\n";

std::string HostName() {
  char name[256];
  if (pf::netmgr_ndtostr(0, pf::kLocalNode, name, sizeof name) < 0) return "unknown";
  return name;
}

// Replaces the state file whole, so that a crash leaves the old state or the new one. false
// with a message on standard error.
bool WriteState(const std::string &path, const std::string &text) {
  if (UT_ReplaceFile(path.c_str(), text.data(), text.size()) == 0) return true;
  fprintf(stderr, "zorvek: cannot write the state file %s: %s\n", path.c_str(), strerror(errno));
  return false;
}

class Zorvek : public sv::ResourceHandler {
 public:
  explicit Zorvek(std::string state) : names_(HostName()), state_(std::move(state)) {
    if (state_.empty()) return;
    std::ifstream in(state_);
    if (!in) return;  // the first start: nothing kept yet
    std::stringstream text;
    text << in.rdbuf();
    int taken = names_.Restore(text.str());
    // The file is written again at the next change: a second server that is refused the path
    // must not write over the state of the one that serves.
    fprintf(stderr, UT_LOG_INFO "zorvek: %d registrations of running processes taken from %s\n",
            taken, state_.c_str());
  }

  void Open(int rcvid, const pf::MsgInfo &info, std::string_view rest) override {
    if (rest != kControl) {
      pf::MsgError(rcvid, ENOENT);
      return;
    }
    int access = info.io_flags & O_ACCMODE;
    Client &c = clients_[info.scoid];
    c.holder = sv::ProcessIdentify(info.pid);
    c.owner = pf::ClientIsOwner(info.scoid);
    c.can_read = access != O_WRONLY;
    c.can_write = access != O_RDONLY;
    pf::MsgReply(rcvid, 0, nullptr, 0);
  }

  // The reply to the last request; a read without a request waiting gets no bytes.
  void Read(int rcvid, const pf::MsgInfo &info) override {
    Client *c = Find(info.scoid);
    if (c == nullptr || !c->can_read) {
      pf::MsgError(rcvid, EBADF);
      return;
    }
    std::string reply = std::move(c->reply);
    c->reply.clear();
    if (!reply.empty()) reply.push_back('\0');
    pf::MsgReply(rcvid, static_cast<long>(reply.size()), reply.data(), reply.size());
  }

  void Write(int rcvid, const pf::MsgInfo &info, std::span<const uint8_t> data) override {
    Client *c = Find(info.scoid);
    if (c == nullptr || !c->can_write) {
      pf::MsgError(rcvid, EBADF);
      return;
    }
    if (info.msglen < info.srcmsglen) {
      pf::MsgError(rcvid, EMSGSIZE);
      return;
    }
    zv::Caller caller{c->holder, static_cast<uint64_t>(info.scoid), c->owner};
    uint64_t before = names_.generation();
    c->reply = names_.Handle(
        std::string_view(reinterpret_cast<const char *>(data.data()), data.size()), caller);
    pf::MsgReply(rcvid, static_cast<long>(data.size()), nullptr, 0);
    if (names_.generation() != before) Changed();
  }

  void Devctl(int rcvid, const pf::MsgInfo &info, std::span<const uint8_t> data) override {
    Client *c = Find(info.scoid);
    if (c == nullptr) {
      pf::MsgError(rcvid, EBADF);
      return;
    }
    if (info.io_dcmd != kZorvekInform) {
      pf::MsgError(rcvid, ENOTTY);
      return;
    }
    if (data.size() < kInformBytes) {
      pf::MsgError(rcvid, EINVAL);
      return;
    }
    pf::SigEvent event = pf::DecodeSigEvent(data.data());
    if (event.notify != pf::kSigevNone && event.notify != pf::kSigevPulse) {
      pf::MsgError(rcvid, EINVAL);
      return;
    }
    // An empty event asks for no notification and ends an earlier one.
    c->informed = event.notify == pf::kSigevPulse;
    c->inform_rcvid = rcvid;
    c->inform_event = event;
    pf::MsgReply(rcvid, 0, nullptr, 0);
  }

  void Close(const pf::MsgInfo &info) override {
    clients_.erase(info.scoid);
    if (names_.DropConnection(static_cast<uint64_t>(info.scoid)) > 0) Changed();
  }

 private:
  struct Client {
    sv::ProcessId holder;
    bool can_read = false;
    bool can_write = false;
    bool owner = false;  // a process of the node's own user: only those register names
    std::string reply;
    bool informed = false;
    int inform_rcvid = 0;
    pf::SigEvent inform_event;
  };

  Client *Find(int32_t scoid) {
    auto it = clients_.find(scoid);
    return it == clients_.end() ? nullptr : &it->second;
  }

  double TickSeconds() const override { return state_.empty() ? 0 : kSaveInterval; }

  // The state file is written after a change: at once while writing is cheap, spaced under a
  // burst of registrations (a change waits at most kSaveInterval), and at the stop.
  void Tick(bool stopping) override {
    if (state_.empty() || !pacer_.pending()) return;
    const double start = UT_MonotonicSeconds();
    if (!stopping && !pacer_.Due(start)) return;
    const bool ok = WriteState(state_, names_.Save());
    pacer_.Wrote(start, UT_MonotonicSeconds(), ok);
  }

  void Changed() {
    if (!state_.empty()) pacer_.Changed(UT_MonotonicSeconds());
    InformAll();
  }

  void InformAll() {
    for (auto &[scoid, c] : clients_) {
      if (c.informed) pf::MsgDeliverEvent(c.inform_rcvid, &c.inform_event);
    }
  }

  zv::NameTable names_;
  std::string state_;
  UT_WritePacer pacer_{kSaveInterval, kSaveShare};
  std::map<int32_t, Client> clients_;
};

}  // namespace

int main(int argc, char **argv) {
  // --state is zorvek's own; the options every server takes go to ParseOptions.
  std::string state;
  std::vector<char *> rest(argv, argv + argc);
  sv::TakeOption(&rest, "--state", &state);
  sv::ParseOptions(static_cast<int>(rest.size()), rest.data(), kUsage);
  Zorvek zorvek(state);
  return sv::Serve("zorvek", kPrefix, kMaxRequest, zorvek);
}
