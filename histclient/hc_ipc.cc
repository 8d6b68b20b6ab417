// Requests to the historian over the message layer.
#include "histclient/hc_ipc.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "historian/protocol.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_send.h"
#include "ipc/ip_task.h"
#include "ipc/ip_zorvek.h"
#include "platform/pf_node.h"

namespace {

// The reply buffer takes the largest reply of the protocol: a page of a cursor.
constexpr int kReplyCapacity = hs::kCursorReplyBytes;

}  // namespace

IpcTransport::~IpcTransport() {
  if (historian_ != nullptr) IP_TaskDestroy(historian_);
  if (msg_ != nullptr) IP_MsgDestroy(msg_);
}

IpcTransport::Connected IpcTransport::Connect(std::string *error) {
  // Without its directory no node runs; setting up the channel would make the directory.
  const std::string node = pf::NodeDirPath();
  struct stat st;
  if (stat(node.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = node;
    return Connected::kNoNodeDir;
  }
  // The client needs only its channel for the replies: no name, no queue.
  me_ = IP_TaskCreateMe(0, name_.c_str(), nullptr, nullptr, 0);
  msg_ = IP_MsgCreate(nullptr, kReplyCapacity, 0);
  if (me_ == nullptr || msg_ == nullptr) {
    *error = strerror(errno);
    return Connected::kSetupFailed;
  }
  historian_ = IP_ZorvekLookupName(kHistorianTask);
  if (historian_ != nullptr) {
    ++runs_;
    return Connected::kOk;
  }
  *error = strerror(errno);
  // The lookup opens the name server's control file first; without it there is no name server.
  return IP_ZorvekQueryZorvek() == nullptr ? Connected::kNoNameServer : Connected::kNoHistorian;
}

bool IpcTransport::Exchange(std::string_view request, std::string *reply, int *status,
                            std::string *error) {
  uint64_t run = 0;
  return ExchangeIn(request, &run, reply, status, error);
}

bool IpcTransport::ExchangeIn(std::string_view request, uint64_t *run, std::string *reply,
                              int *status, std::string *error) {
  return SendToHistorian(me_, &historian_, &runs_, msg_, request, run, reply, status, error);
}

bool SendToHistorian(IP_Task *me, IP_Task **historian, uint64_t *runs, IP_Msg *msg,
                     std::string_view request, uint64_t *run, std::string *reply, int *status,
                     std::string *error) {
  const std::string text(request);
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool found_now = false;
    if (*historian == nullptr) {
      *historian = IP_ZorvekLookupName(kHistorianTask);
      found_now = *historian != nullptr;
      if (found_now) ++*runs;
    }
    if (*historian == nullptr) {
      *error = "the historian is not running (no task \"quorlog\" on the name server)";
      return false;
    }
    // The ids a request names belong to the run that made them: a later run would take them
    // for its own.
    if (*run != 0 && *run != *runs) {
      // Found for this request and never asked: the next request looks it up again, as after a
      // failed send (the name may still stand for a historian that has just ended).
      if (found_now) {
        IP_TaskDestroy(*historian);
        *historian = nullptr;
      }
      *error = kRunEnded;
      return false;
    }
    if (IP_MsgRaw(msg, text.c_str(), static_cast<int>(text.size() + 1)) == 0 &&
        IP_TaskSendSync(me, *historian, msg, msg) == 0) {
      uint32_t length = IP_HeaderLength(msg->header);
      if (length > static_cast<uint32_t>(msg->capacity)) length = msg->capacity;
      reply->assign(IP_MsgData(msg), length);
      *status = IP_HeaderStatus(msg->header);
      *run = *runs;
      return true;
    }
    *error = std::string("the historian did not answer: ") + strerror(errno);
    IP_TaskDestroy(*historian);
    *historian = nullptr;
  }
  return false;
}
