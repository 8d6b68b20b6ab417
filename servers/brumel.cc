// brumel, the queue server: owns /dev/brumel and keeps named message queues in memory. A task
// opens its own queue with O_CREAT and arms a pulse per arriving message; other tasks open it
// write-only and write whole messages into it.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "ipc/ip_queue_proto.h"
#include "platform/pf_kernel.h"
#include "platform/pf_resmgr.h"
#include "servers/br_queues.h"
#include "servers/sv_proc.h"
#include "servers/sv_server.h"
#include "util/ut_le.h"
#include "util/ut_misc.h"

namespace {

constexpr double kRefusalLogInterval = 10;  // seconds between lines about refused messages
constexpr long kMinTotalBytes = 1 << 20;

constexpr const char *kUsage =
    "usage: brumel [--node DIR] [--max-bytes N]\n"
    "The queue server: owns /dev/brumel and keeps the message queues of the node's tasks in\n"
    "memory. The node directory comes from QUORLOG_NODE_DIR unless --node names it.\n"
    "All queues together hold at most N bytes (default 268435456, at least 1048576); a write\n"
    "beyond it is refused (EAGAIN) and counted on standard error, a line per 10 s at most.\n"
    "Prints \"brumel: ready on /dev/brumel\" to standard error when it serves; SIGTERM stops it.\n"
    "--version prints the version.\n";

void Answer(int rcvid, int error) {
  if (error == 0) {
    pf::MsgReply(rcvid, 0, nullptr, 0);
  } else {
    pf::MsgError(rcvid, error);
  }
}

class Brumel : public sv::ResourceHandler {
 public:
  explicit Brumel(size_t total_bytes)
      : store_(
            [this](const br::Notification &n) {
              if (deferring_) {
                deferred_.push_back(n);
              } else {
                pf::MsgDeliverEvent(n.rcvid, &n.event);
              }
            },
            total_bytes),
        total_limit_(total_bytes) {}
  ~Brumel() override { LogRefusals(true); }

  // Queues are the node's own business: a client of another user (a member of the node's
  // group) neither makes one nor writes into one, so it cannot forge reports.
  void Open(int rcvid, const pf::MsgInfo &info, std::string_view rest) override {
    if (!pf::ClientIsOwner(info.scoid)) return Answer(rcvid, EACCES);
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
    // The reader's pulse goes out after the writer's reply: the writer goes on sooner, and the
    // reader, who reads after its pulse, finds the message stored either way.
    deferring_ = true;
    int error = store_.Write(info.scoid, data);
    deferring_ = false;
    LogRefusals(false);
    if (error != 0) {
      pf::MsgError(rcvid, error);
    } else {
      pf::MsgReply(rcvid, static_cast<long>(data.size()), nullptr, 0);
    }
    for (const br::Notification &n : deferred_) pf::MsgDeliverEvent(n.rcvid, &n.event);
    deferred_.clear();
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
  // Writes refused for the limit on all queues are counted; a line tells how many at most
  // once per interval (and at the stop), so that a flood of them does not flood the log.
  void LogRefusals(bool at_stop) {
    const uint64_t count = store_.refused() - logged_;
    if (count == 0) return;
    const double now = UT_MonotonicSeconds();
    if (!at_stop && now - last_log_ < kRefusalLogInterval) return;
    fprintf(stderr, "brumel: %llu messages refused: the queues hold %zu of %zu bytes\n",
            static_cast<unsigned long long>(count), store_.total_bytes(), total_limit_);
    fflush(stderr);
    logged_ = store_.refused();
    last_log_ = now;
  }

  br::QueueStore store_;
  size_t total_limit_;
  bool deferring_ = false;                  // a write is being stored: its pulses wait
  std::vector<br::Notification> deferred_;  // for the writer's reply
  uint64_t logged_ = 0;
  double last_log_ = -kRefusalLogInterval;
};

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> args(argv, argv + argc);
  std::string max_bytes;
  long total = static_cast<long>(br::kDefaultTotalBytes);
  if (sv::TakeOption(&args, "--max-bytes", &max_bytes) &&
      !UT_ParseLong(max_bytes.c_str(), kMinTotalBytes, LONG_MAX, &total)) {
    fprintf(stderr, "brumel: --max-bytes takes a number of bytes, at least %ld\n%s", kMinTotalBytes,
            kUsage);
    return 2;
  }
  sv::ParseOptions(static_cast<int>(args.size()), args.data(), kUsage);
  Brumel brumel(static_cast<size_t>(total));
  return sv::Serve("brumel", IP_QUEUE_ROOT, br::kMaxMessage, brumel);
}
