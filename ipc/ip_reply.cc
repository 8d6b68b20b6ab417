// Replies to synchronous messages.
#include "ipc/ip_reply.h"

#include "platform/pf_kernel.h"

int IP_ReplyRaw(int rcvid, const void *data, int length) {
  return pf::MsgReply(rcvid, 0, data, length);
}

int IP_Reply(int rcvid, const IP_Msg *msg) {
  // A length field that claims more than the storage holds (a received header) is cut to the
  // data area, so the reply never reads past the buffer.
  uint32_t length = IP_HeaderLength(msg->header);
  if (length > static_cast<uint32_t>(msg->capacity)) length = msg->capacity;
  return IP_ReplyRaw(rcvid, msg->header, IP_MSG_HEADER_SIZE + static_cast<int>(length));
}

int IP_MsgInfoReply(const IP_MsgInfo *info, const IP_Msg *msg) {
  return IP_Reply(info->detail, msg);
}

int IP_MsgInfoReplyRaw(const IP_MsgInfo *info, const void *data, int length) {
  return IP_ReplyRaw(info->detail, data, length);
}
