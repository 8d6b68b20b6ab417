// Replies to synchronous messages (receive kinds 2 and 7). The sender stays blocked until one
// of these is called with its reply id. Each returns the platform reply's result: 0, or -1
// with errno (a stale, wrong or already answered reply id).
#pragma once

#include "ipc/ip_msg.h"
#include "ipc/ip_recv.h"

// Sends the buffer's framed message: 22 + its header's length bytes.
int IP_Reply(int rcvid, const IP_Msg *msg);
// Sends exactly `length` bytes.
int IP_ReplyRaw(int rcvid, const void *data, int length);
// The same, with the reply id from the message info's detail (kinds 2 and 7 only).
int IP_MsgInfoReply(const IP_MsgInfo *info, const IP_Msg *msg);
int IP_MsgInfoReplyRaw(const IP_MsgInfo *info, const void *data, int length);
