// Point server client: reads, writes and the commands that change a point.
//
// 1. The first write of the process, single or batched, negotiates the format before it writes,
//    so a record is never written with the selector -1 (which would put each record's own
//    security in place of the client's level).
// 2. A record that cannot be written whole is not sent: a single write gives 1; in a batch it
//    is left out, the result becomes 1, and the batch holds only complete records.
#include "pointclient/vx_user.h"

#include <cstring>

#include "ipc/ip_send.h"
#include "pointclient/vx_private.h"

namespace {

// Set when the process starts; the first write clears it and negotiates the format.
int first = 1;

constexpr int kFirstGrowth = 64;
constexpr size_t kRecordOverhead = 256;  // prefix, fixed part or numbers of the text form

bool KnownType(const PT_Point *point) {
  return point->type == PT_STRING || point->type == PT_REAL || point->type == PT_INTEGER;
}

// The most a record can need in any form: every byte of name and value escaped or in digits.
size_t RecordBound(const PT_Point *point) {
  const size_t value =
      point->type == PT_STRING && point->value.str != nullptr ? strlen(point->value.str) : 0;
  return 2 * (strlen(point->name) + value) + kRecordOverhead;
}

void NegotiateOnce(IP_Task *client, PT_Point *point) {
  if (!first) return;
  first = 0;
  vx_PointSetMessageType(client, point);
}

int32_t Selector() {
  return DefaultFormat & VX_FORMAT_MASK;
}

// One write without creating. The buffer grows until the record fits.
int WritePoint(IP_Task *client, PT_Point *point, IP_Msg *msg) {
  if (point == nullptr || msg == nullptr || !vx_ValidName(point->name) || !KnownType(point)) {
    return VX_STATUS_ERROR;
  }
  NegotiateOnce(client, point);
  int n;
  while ((n = VX_FormatPoint("write", client, point, IP_MsgData(msg), msg->capacity, Selector())) <
         0) {
    if (static_cast<size_t>(msg->capacity) >= RecordBound(point)) return VX_STATUS_ERROR;
    const int grown = msg->capacity > 0 ? msg->capacity * 2 : kFirstGrowth;
    if (IP_MsgResize(msg, grown) != 0) return VX_STATUS_ERROR;
  }
  if (IP_MsgBrevan(msg, IP_MsgData(msg), n + 1, VX_MSG_COMMAND, 0) != 0) return VX_STATUS_ERROR;
  return VX_SendPointMessage(client, point, msg);
}

// Sends the `length` bytes of one batch to its server; no recovery, the reply is not decoded.
int WritePointsBuffer(IP_Task *client, IP_Task *server, IP_Msg *msg, int length) {
  IP_MsgData(msg)[length] = '\0';
  if (IP_MsgBrevan(msg, IP_MsgData(msg), length + 1, VX_MSG_COMMAND, 0) != 0) {
    return VX_STATUS_ERROR;
  }
  return VX_SendStringMessage(client, server, msg);
}

// The domain of a name for batching: the server name it leads to.
bool SameServerName(const IP_Task *client, const char *a, const char *b) {
  return vx_SameServer(client, a, b, 512);
}

int WritePoints(IP_Task *client, PT_Point *points, int count, IP_Msg *msg) {
  int result = 0;
  int length = 0;               // bytes in the batch
  IP_Task *server = nullptr;    // the batch's server
  const char *batch = nullptr;  // the name of the point that started the batch
  auto send = [&] {
    const int r = WritePointsBuffer(client, server, msg, length);
    if (r != 0) result = r;
    length = 0;
  };
  for (int i = 0; i < count; ++i) {
    PT_Point *point = &points[i];
    if (!vx_ValidName(point->name) || !KnownType(point)) {
      result = VX_STATUS_ERROR;
      continue;
    }
    if (length > 0 && !SameServerName(client, batch, point->name)) send();
    if (length == 0) {
      if (point->server == nullptr && VX_FindPointAddress(client, point) != 0) {
        point->server = nullptr;  // not registered: nothing to send it to
        result = VX_STATUS_ERROR;
        continue;
      }
      server = point->server;
      batch = point->name;
    }
    int n = VX_FormatPoint("write", client, point, IP_MsgData(msg) + length, msg->capacity - length,
                           Selector());
    if (n < 0 && length > 0) {
      send();  // full: the record opens the next batch for the same server
      n = VX_FormatPoint("write", client, point, IP_MsgData(msg), msg->capacity, Selector());
    }
    if (n < 0) {
      result = VX_STATUS_ERROR;  // does not fit even an empty message
      continue;
    }
    length += n;
  }
  if (length > 0) send();
  return result;
}

}  // namespace

void vx_ResetFormat() {
  first = 1;
  DefaultFormat = -1;
}

int VX_ReadPoint(IP_Task *client, PT_Point *point, IP_Msg *msg) {
  return vx_PointCommand(client, point, msg, true, true, "(read %a)",
                         point != nullptr ? point->name : nullptr);
}

int VX_ReadExistingPoint(IP_Task *client, PT_Point *point, IP_Msg *msg) {
  return vx_PointCommand(client, point, msg, false, true, "(read %a)",
                         point != nullptr ? point->name : nullptr);
}

int VX_CreatePoint(IP_Task *client, PT_Point *point, IP_Msg *msg) {
  return vx_PointCommand(client, point, msg, false, false, "(create %a)",
                         point != nullptr ? point->name : nullptr);
}

int VX_WritePoint(IP_Task *client, PT_Point *point, IP_Msg *msg) {
  int result = WritePoint(client, point, msg);
  if (result != VX_STATUS_NO_POINT) return result;
  result = VX_CreatePoint(client, point, msg);
  // Another client made the point since the write found it missing: it is there now.
  if (result != 0 && result != VX_STATUS_POINT_EXISTS) return result;
  return WritePoint(client, point, msg);
}

int VX_WriteExistingPoint(IP_Task *client, PT_Point *point, IP_Msg *msg) {
  return WritePoint(client, point, msg);
}

int VX_WriteExistingPoints(IP_Task *client, PT_Point *points, int count, IP_Msg *msg) {
  if (points == nullptr || msg == nullptr || count <= 0) return 0;
  for (int i = 0; i < count; ++i) {
    if (vx_ValidName(points[i].name)) {
      NegotiateOnce(client, &points[i]);
      break;
    }
  }
  return WritePoints(client, points, count, msg);
}

int VX_AppendString(IP_Task *client, PT_Point *point, const char *text, IP_Msg *msg) {
  if (text == nullptr) return VX_STATUS_ERROR;
  return vx_PointCommand(client, point, msg, false, false, "(append %a %s %d %d)",
                         point != nullptr ? point->name : nullptr, text,
                         point != nullptr ? static_cast<int>(point->seconds) : 0,
                         point != nullptr ? static_cast<int>(point->nanoseconds) : 0);
}

int VX_MathOperation(IP_Task *client, PT_Point *point, const char *word, double operand,
                     IP_Msg *msg) {
  if (!vx_ValidName(word)) return VX_STATUS_ERROR;
  return vx_PointCommand(client, point, msg, false, false, "(%a %a %g %d %d)", word,
                         point != nullptr ? point->name : nullptr, operand,
                         point != nullptr ? static_cast<int>(point->seconds) : 0,
                         point != nullptr ? static_cast<int>(point->nanoseconds) : 0);
}

int VX_PointAdd(IP_Task *client, PT_Point *point, double operand, IP_Msg *msg) {
  return VX_MathOperation(client, point, "add", operand, msg);
}

int VX_PointMultiply(IP_Task *client, PT_Point *point, double operand, IP_Msg *msg) {
  return VX_MathOperation(client, point, "mult", operand, msg);
}

int VX_PointDivide(IP_Task *client, PT_Point *point, double operand, IP_Msg *msg) {
  return VX_MathOperation(client, point, "div", operand, msg);
}

int VX_SetLock(IP_Task *client, PT_Point *point, IP_Msg *msg) {
  return vx_PointCommand(client, point, msg, false, false, "(lock %a %d %d)",
                         point != nullptr ? point->name : nullptr,
                         client != nullptr ? static_cast<int>(client->user_value) : 0,
                         point != nullptr ? static_cast<int>(point->locked) : 0);
}

int VX_SetSecurity(IP_Task *client, PT_Point *point, IP_Msg *msg) {
  return vx_PointCommand(client, point, msg, false, false, "(secure %a %d %d)",
                         point != nullptr ? point->name : nullptr,
                         client != nullptr ? static_cast<int>(client->user_value) : 0,
                         point != nullptr ? static_cast<int>(point->security) : 0);
}
