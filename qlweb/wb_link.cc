// The node link: the message layer under one lock.
//
// 1. mu_ is held across every call into the message layer, the point server client and the
//    records they fill (me_, historian_, msg_, recv_).
// 2. historian_ is null until a lookup found "quorlog", and again after a send to it failed,
//    so the next request looks it up afresh.
// 3. me_->queue is -1 from the time Poll found the queue gone (input on its connection, which
//    carries nothing unasked, is the queue server's end) until it is made anew; Poll and
//    Subscribe try that, at most as often as they are called.
#include "qlweb/wb_link.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "histclient/hc_ipc.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_queue.h"
#include "ipc/ip_recv.h"
#include "ipc/ip_reply.h"
#include "ipc/ip_send.h"
#include "ipc/ip_task.h"
#include "ipc/ip_zorvek.h"
#include "pointclient/vx_parse.h"
#include "pointclient/vx_user.h"
#include "points/pt_parse.h"
#include "util/ut_log.h"

namespace {

constexpr const char *kDomain = "default";
constexpr int32_t kQueueSize = 1000;  // reports the queue server keeps for qlweb
constexpr double kNanosPerSecond = 1e9;

}  // namespace

NodeLink::~NodeLink() {
  std::lock_guard<std::mutex> lock(mu_);
  if (historian_ != nullptr) IP_TaskDestroy(historian_);
  if (msg_ != nullptr) IP_MsgDestroy(msg_);
  if (recv_ != nullptr) IP_MsgDestroy(recv_);
}

bool NodeLink::Start(std::string *error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (me_ != nullptr) return true;
  // The historian's largest reply is a page of a cursor.
  if (msg_ == nullptr) msg_ = IP_MsgCreate(nullptr, hs::kCursorReplyBytes, 0);
  if (recv_ == nullptr) recv_ = IP_MsgCreate(nullptr, 0, 0);
  if (msg_ == nullptr || recv_ == nullptr) {
    *error = strerror(errno);
    return false;
  }
  const std::string name = "qlweb-" + std::to_string(getpid());
  me_ = IP_ZorvekInit(name.c_str(), kDomain, name.c_str(), kQueueSize, 0);
  if (me_ == nullptr) {
    *error = std::string("cannot register on the name server: ") + strerror(errno);
    return false;
  }
  return true;
}

bool NodeLink::Exchange(std::string_view request, std::string *reply, int *status,
                        std::string *error) {
  uint64_t run = 0;
  return ExchangeIn(request, &run, reply, status, error);
}

bool NodeLink::ExchangeIn(std::string_view request, uint64_t *run, std::string *reply, int *status,
                          std::string *error) {
  if (!started() && !Start(error)) {
    *error = "the node is not running: " + *error;
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  return SendToHistorian(me_, &historian_, &runs_, msg_, request, run, reply, status, error);
}

bool NodeLink::KeepQueue(bool look) {
  bool kept = true;
  pollfd fd{me_->queue, POLLIN, 0};
  if (look && me_->queue >= 0 && poll(&fd, 1, 0) > 0 &&
      (fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    fprintf(stderr,
            UT_LOG_WARNING
            "qlweb: the queue server went away; live streams end, queue %s is made anew when "
            "one serves again\n",
            me_->qname);
    IP_QueueClose(me_->queue);
    me_->queue = -1;
    queue_gone_ = true;
    kept = false;
  }
  if (me_->queue < 0 && IP_TaskInitAsync(me_, nullptr, kQueueSize) >= 0) {
    if (queue_gone_)
      fprintf(stderr, "qlweb: queue %s made anew, live streams serve again\n", me_->qname);
    queue_gone_ = false;
  }
  return kept;
}

int NodeLink::Subscribe(const std::string &point) {
  std::string error;
  if (!started() && !Start(&error)) return -1;
  std::lock_guard<std::mutex> lock(mu_);
  KeepQueue(false);
  if (me_->queue < 0) return -1;  // the reports would have nowhere to go
  PT_Point p{};
  p.name = const_cast<char *>(point.c_str());
  const int r = VX_RegisterExistingPoint(me_, &p, msg_);
  p.name = nullptr;
  PT_ClearPoint(&p);
  return r;
}

int NodeLink::Unsubscribe(const std::string &point) {
  if (!started()) return -1;
  std::lock_guard<std::mutex> lock(mu_);
  PT_Point p{};
  p.name = const_cast<char *>(point.c_str());
  const int r = VX_UnregisterPoint(me_, &p, msg_);
  p.name = nullptr;
  PT_ClearPoint(&p);
  return r;
}

int NodeLink::WritePoint(const std::string &point, double value, double t) {
  std::string error;
  if (!started() && !Start(&error)) return -1;
  std::lock_guard<std::mutex> lock(mu_);
  PT_Point p{};
  p.name = const_cast<char *>(point.c_str());
  p.type = PT_REAL;
  p.value.real = value;
  p.conf = 100;
  p.seconds = static_cast<uint32_t>(std::floor(t));
  p.nanoseconds = static_cast<uint32_t>(std::lround((t - std::floor(t)) * kNanosPerSecond));
  if (p.nanoseconds >= kNanosPerSecond) p.nanoseconds = static_cast<uint32_t>(kNanosPerSecond) - 1;
  const int r = VX_WriteExistingPoint(me_, &p, msg_);
  p.name = nullptr;
  PT_ClearPoint(&p);
  return r;
}

int NodeLink::Poll(
    const std::function<void(const std::string &point, const sample &s)> &on_sample) {
  if (!started()) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  int samples = 0;
  for (;;) {
    IP_MsgInfo info{};
    const int kind = IP_ReceiveNonblock(me_, recv_, &info);
    if (kind == IP_KIND_FAILED || kind == IP_KIND_INTR) break;
    if (kind == IP_KIND_MESSAGE || kind == IP_KIND_FOREIGN) {
      // Nobody sends requests to qlweb's task; answer so that the sender does not hang.
      IP_MsgInfoReply(&info, recv_);
      continue;
    }
    if (kind != IP_KIND_QUEUE || info.msg_type != VX_MSG_REPORT) {
      if (kind == IP_KIND_NOTHING) break;
      continue;
    }
    char *pos = IP_MsgData(recv_);
    char *end = pos + (info.received - IP_MSG_HEADER_SIZE);
    while (pos != nullptr && pos < end && *pos != '\0') {
      char name[PT_NAME_AREA_SIZE];
      PT_Point p{};
      p.name = name;
      if (VX_ParsePointData(&p, name, sizeof name, pos, static_cast<int>(end - pos), &pos) != 0) {
        break;
      }
      double v = 0;
      bool numeric = true;
      if (p.type == PT_REAL) {
        v = p.value.real;
      } else if (p.type == PT_INTEGER) {
        v = p.value.integer;
      } else {
        numeric = false;
      }
      const double t = static_cast<double>(p.seconds) + p.nanoseconds / kNanosPerSecond;
      if (numeric && t > 0) {
        on_sample(name, sample{t, v});
        ++samples;
      }
      p.name = nullptr;
      PT_ClearPoint(&p);
    }
  }
  // The samples taken before the queue was found gone are handed over all the same.
  return KeepQueue(true) ? samples : -1;
}
