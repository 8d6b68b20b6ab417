// brumel, the queue server: owns /dev/brumel and keeps named message queues in memory. A task
// opens its own queue with O_CREAT and arms a pulse per arriving message; other tasks open it
// write-only and write whole messages into it.
#include <cerrno>
#include <cstdio>
#include <string>

#include "ipc/ip_queue_proto.h"
#include "platform/pf_kernel.h"
#include "platform/pf_resmgr.h"
#include "servers/br_queues.h"
#include "servers/sv_proc.h"
#include "servers/sv_server.h"
#include "util/ut_le.h"

namespace {

constexpr const char *kUsage =
    "usage: brumel [--node DIR]\n"
    "The queue server: owns /dev/brumel and keeps the message queues of the node's tasks in\n"
    "memory. The node directory comes from QUORLOG_NODE_DIR unless --node names it.\n"
    "Prints \"brumel: ready on /dev/brumel\" to standard error when it serves; SIGTERM stops it.\n";

void Answer(int rcvid, int error) {
  if (error == 0) {
    pf::MsgReply(rcvid, 0, nullptr, 0);
  } else {
    pf::MsgError(rcvid, error);
  }
}

class Brumel : public sv::ResourceHandler {
 public:
  Brumel() : store_([](const br::Notification &n) { pf::MsgDeliverEvent(n.rcvid, &n.event); }) {}

  void Open(int rcvid, const pf::MsgInfo &info, std::string_view rest) override {
    Answer(rcvid, store_.Open(info.scoid, rest, info.io_flags, sv::ProcessIdentify(info.pid)));
  }

  void Read(int rcvid, const pf::MsgInfo &info) override {
    std::string message;
    int error = store_.Read(info.scoid, static_cast<size_t>(info.io_nbytes), &message);
    if (error != 0) {
      pf::MsgError(rcvid, error);
      return;
    }
    pf::MsgReply(rcvid, static_cast<long>(message.size()), message.data(), message.size());
  }

  void Write(int rcvid, const pf::MsgInfo &info, std::span<const uint8_t> data) override {
    if (info.msglen < info.srcmsglen) {
      pf::MsgError(rcvid, EMSGSIZE);
      return;
    }
    int error = store_.Write(info.scoid, data);
    if (error != 0) {
      pf::MsgError(rcvid, error);
      return;
    }
    pf::MsgReply(rcvid, static_cast<long>(data.size()), nullptr, 0);
  }

  void Devctl(int rcvid, const pf::MsgInfo &info, std::span<const uint8_t> data) override {
    switch (info.io_dcmd) {
      case IP_QUEUE_SET_SIZE:
        if (data.size() < IP_QUEUE_SIZE_BYTES) return Answer(rcvid, EINVAL);
        return Answer(rcvid,
                      store_.SetSize(info.scoid, static_cast<int32_t>(UT_GetLE32(data.data()))));
      case IP_QUEUE_NOTIFY: {
        if (data.size() < IP_QUEUE_NOTIFY_BYTES) return Answer(rcvid, EINVAL);
        br::Notification n;
        n.rcvid = rcvid;
        n.event = pf::DecodeSigEvent(data.data());
        int32_t condition = static_cast<int32_t>(UT_GetLE32(data.data() + pf::kSigEventSize));
        if (condition != br::kConditionNone && n.event.notify != pf::kSigevPulse) {
          return Answer(rcvid, EINVAL);
        }
        return Answer(rcvid, store_.Notify(info.scoid, n, condition));
      }
      default:
        return Answer(rcvid, ENOTTY);
    }
  }

  void Close(const pf::MsgInfo &info) override { store_.Close(info.scoid); }

 private:
  br::QueueStore store_;
};

}  // namespace

int main(int argc, char **argv) {
  sv::ParseOptions(argc, argv, kUsage);
  Brumel brumel;
  return sv::Serve("brumel", IP_QUEUE_ROOT, br::kMaxMessage, brumel);
}
