// Point server client: addressing, the send with recovery, formats and subscriptions.
//
// 1. Every point of a domain shares one server task record, kept in the task table (or, for a
//    placeholder whose empty address another placeholder already holds, in a list of our own);
//    a reattach refills that record in place, so every point of the domain follows.
// 2. Recovery is bounded: one reattach per send, and a send made by the negotiation inside a
//    recovery does not recover again.
// 3. Nothing is sent that was not written whole: a command that does not fit grows the buffer
//    and is written again; when it cannot grow, the result is 1 and nothing is sent.
#include "pointclient/vx_parse.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "ipc/ip_send.h"
#include "ipc/ip_zorvek.h"
#include "pointclient/vx_private.h"
#include "util/me_util.h"
#include "util/ut_array.h"
#include "util/ut_lisp.h"

int32_t DefaultFormat = -1;

namespace {

constexpr int kNameArea = 4 + 256 + 1;  // "/vx/" + a domain + terminator
constexpr int kFirstGrowth = 64;        // capacity given to a buffer that has none
constexpr int32_t kStrayStep = 16;

// Placeholder records that could not join the task table, because the table allows one record
// per address and every placeholder has the empty address. Kept for the life of the process,
// like the table's records; created on first use.
UT_Array *Strays = nullptr;

bool Recovering = false;  // a recovery's negotiation is under way

IP_Task *FindServer(const char *name) {
  if (IP_Task *t = IP_TaskFindName(name)) return t;
  for (int32_t i = 0; Strays != nullptr && i < Strays->count; ++i) {
    auto *t = static_cast<IP_Task *>(UT_ArrayElem(Strays, i));
    if (t->name != nullptr && strcmp(t->name, name) == 0) return t;
  }
  return nullptr;
}

const char *ClientDomain(const IP_Task *client) {
  return client != nullptr && client->domain != nullptr ? client->domain : IP_TaskDefaultDomain();
}

// The domain of a point name into `out` (VX_DOMAIN_MAX + 1 bytes), or the client's domain.
const char *PointDomain(const IP_Task *client, const char *name, char *out) {
  const char *colon = name != nullptr ? strchr(name, ':') : nullptr;
  if (colon == nullptr) return ClientDomain(client);
  size_t n = static_cast<size_t>(colon - name);
  if (n > VX_DOMAIN_MAX) n = VX_DOMAIN_MAX;
  memcpy(out, name, n);
  out[n] = '\0';
  return out;
}

int Status(const IP_Msg *msg) {
  return IP_HeaderStatus(msg->header);
}

int VFrameCommand(IP_Msg *msg, const char *format, va_list args) {
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    const int32_t status = UT_VLispString(IP_MsgData(msg), msg->capacity, format, copy);
    va_end(copy);
    if (status == UT_LISP_OK) break;
    if (status != UT_LISP_NO_ROOM) return VX_STATUS_ERROR;
    const int grown = msg->capacity > 0 ? msg->capacity * 2 : kFirstGrowth;
    if (grown <= msg->capacity || IP_MsgResize(msg, grown) != 0) return VX_STATUS_ERROR;
  }
  const int length = static_cast<int>(strlen(IP_MsgData(msg))) + 1;
  if (IP_MsgBrevan(msg, IP_MsgData(msg), length, VX_MSG_COMMAND, 0) != 0) {
    return VX_STATUS_ERROR;
  }
  return 0;
}

// A command through a point record that exists only for the call, to find a domain's server.
int PseudoCommand(IP_Task *client, const char *pseudo_name, IP_Msg *msg, const char *format, ...) {
  char name[kNameArea];
  if (snprintf(name, sizeof name, "%s", pseudo_name) >= static_cast<int>(sizeof name)) {
    return VX_STATUS_ERROR;
  }
  PT_Point pseudo{};
  pseudo.name = name;
  va_list args;
  va_start(args, format);
  const int framed = VFrameCommand(msg, format, args);
  va_end(args);
  if (framed != 0) return framed;
  return VX_SendPointMessage(client, &pseudo, msg);
}

}  // namespace

bool vx_ValidName(const char *name) {
  return name != nullptr && name[0] != '\0' && strpbrk(name, " \v") == nullptr;
}

int vx_FrameCommand(IP_Msg *msg, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int result = VFrameCommand(msg, format, args);
  va_end(args);
  return result;
}

int vx_PointCommand(IP_Task *client, PT_Point *point, IP_Msg *msg, bool create, bool decode,
                    const char *format, ...) {
  if (point == nullptr || msg == nullptr || !vx_ValidName(point->name)) return VX_STATUS_ERROR;
  va_list args;
  va_start(args, format);
  int result = VFrameCommand(msg, format, args);
  if (result == 0) result = VX_SendPointMessage(client, point, msg);
  if (result == VX_STATUS_NO_POINT && create) {
    result = vx_FrameCommand(msg, "(create %a)", point->name);
    if (result == 0) result = VX_SendPointMessage(client, point, msg);
    // Another client made the point since the command found it missing: it is there now.
    if (result == VX_STATUS_POINT_EXISTS) result = 0;
    if (result == 0) {
      va_end(args);
      va_start(args, format);
      result = VFrameCommand(msg, format, args);
      if (result == 0) result = VX_SendPointMessage(client, point, msg);
    }
  }
  va_end(args);
  if (result == 0 && decode) result = VX_ParsePointMsg(point, nullptr, 0, msg);
  return result;
}

int VX_ServerName(const IP_Task *client, const char *name, char *out, int size) {
  char domain[VX_DOMAIN_MAX + 1];
  const int n = snprintf(out, static_cast<size_t>(size), "%s%s", VX_SERVER_PREFIX,
                         PointDomain(client, name, domain));
  return n >= 0 && n < size ? 0 : -1;
}

bool vx_SameServer(const IP_Task *client, const char *a, const char *b, int size) {
  char da[VX_DOMAIN_MAX + 1], db[VX_DOMAIN_MAX + 1];
  const char *x = PointDomain(client, a, da);
  const char *y = PointDomain(client, b, db);
  const int room = size - static_cast<int>(strlen(VX_SERVER_PREFIX));
  return room > 0 && strcmp(x, y) == 0 && strlen(x) < static_cast<size_t>(room);
}

int VX_FindPointAddress(IP_Task *client, PT_Point *point) {
  char server_name[kNameArea];
  if (VX_ServerName(client, point->name, server_name, sizeof server_name) != 0) return -1;
  if (IP_Task *known = FindServer(server_name)) {
    point->server = known;
    return 0;
  }
  IP_Task *task = IP_TaskNew();
  if (task == nullptr) return -1;
  int result = 0;
  if (IP_ZorvekLookup(server_name, task) != 0) {
    // A placeholder: no address, the task name as its queue name. The next send through it
    // fails, and the recovery looks the name up again.
    char domain[VX_DOMAIN_MAX + 1];
    if (IP_TaskSetInfo(task, 0, 0, 0, server_name, PointDomain(client, point->name, domain),
                       server_name, 0, 0) == nullptr) {
      IP_TaskDestroy(task);
      return -1;
    }
    result = 1;
  }
  // The table holds one record per address; a placeholder whose empty address another
  // placeholder holds is kept beside it.
  if (IP_TaskIntern(task) == nullptr) {
    if (Strays == nullptr) Strays = UT_ArrayCreate(kStrayStep);
    if (Strays == nullptr || UT_ArrayAdd(Strays, task, -1) != 0) {
      IP_TaskDestroy(task);
      return -1;
    }
  }
  point->server = task;
  return result;
}

int VX_SendPointMessage(IP_Task *client, PT_Point *point, IP_Msg *msg) {
  if (point->server == nullptr) {
    const int found = VX_FindPointAddress(client, point);
    if (found != 0) return found;
  }
  IP_Task *server = point->server;
  if (IP_TaskSendSync(client, server, msg, msg) == 0) return Status(msg);
  if (Recovering) return -1;
  if (IP_ZorvekReattach(server) != 0) return -1;
  Recovering = true;
  vx_PointSetMessageType(client, point);
  Recovering = false;
  if (IP_TaskSendSync(client, server, msg, msg) != 0) return -1;
  return Status(msg);
}

int vx_PointSetMessageType(IP_Task *client, PT_Point *point) {
  char domain[VX_DOMAIN_MAX + 1];
  const char *d = PointDomain(client, point->name, domain);
  IP_Msg *msg = IP_MsgCreate(nullptr, VX_NEGOTIATE_CAPACITY, 0);
  if (msg == nullptr) return -1;
  if (DefaultFormat == -1) DefaultFormat = VX_FORMAT_RAW;
  const int result = VX_SetReceiveFormat(client, msg, d, DefaultFormat);
  const int format = result == VX_STATUS_ERROR ? VX_FORMAT_TEXT : DefaultFormat;
  VX_SetTransmitFormat(format);
  IP_MsgDestroy(msg);
  return result;
}

int VX_RegisterPoint(IP_Task *client, PT_Point *point, IP_Msg *msg) {
  return vx_PointCommand(client, point, msg, true, true, "(report %a)", point->name);
}

namespace {

// The server name of a point, for grouping a batch by domain.
std::string ServerOf(IP_Task *client, const PT_Point &point) {
  char name[kNameArea];
  return VX_ServerName(client, point.name, name, sizeof name) == 0 ? name : "";
}

// "(report_list NAME...)" for points[0 .. count-1] and the decoding of its records. 0 when
// every point got its record.
int ReportList(IP_Task *client, PT_Point *points, int count, IP_Msg *msg) {
  std::string text = "(report_list";
  char word[kNameArea * 2 + 4];
  for (int i = 0; i < count; ++i) {
    if (UT_LispString(word, sizeof word, " %a", points[i].name) != UT_LISP_OK) {
      return VX_STATUS_ERROR;
    }
    text += word;
  }
  text += ')';
  const int length = static_cast<int>(text.size()) + 1;
  if (msg->capacity < length && IP_MsgResize(msg, length) != 0) return VX_STATUS_ERROR;
  if (IP_MsgBrevan(msg, text.c_str(), length, VX_MSG_COMMAND, 0) != 0) return VX_STATUS_ERROR;
  const int status = VX_SendPointMessage(client, &points[0], msg);
  if (status != 0) return status;
  char *pos = IP_MsgData(msg);
  char *const end =
      pos + std::min<uint32_t>(IP_HeaderLength(msg->header), static_cast<uint32_t>(msg->capacity));
  *end = '\0';  // a text record needs its terminator; the data area has the spare byte
  char name[PT_NAME_AREA_SIZE];
  for (int i = 0; i < count; ++i) {
    char *rest = nullptr;
    PT_Point record{};
    record.name = name;
    if (pos >= end ||
        PT_ParsePointData(&record, name, sizeof name, pos, static_cast<int>(end - pos) + 1,
                          &rest) != 0 ||
        strcmp(name, points[i].name) != 0 || rest == nullptr || rest <= pos) {
      PT_ClearPoint(&record);
      return VX_STATUS_ERROR;
    }
    // The record's values go to the caller's point, which keeps its own name and server.
    char *own = points[i].name;
    IP_Task *server = points[i].server;
    if (points[i].type == PT_STRING) ME_Free(points[i].value.str);
    points[i] = record;
    points[i].name = own;
    points[i].server = server;
    pos = rest;
  }
  return 0;
}

}  // namespace

int VX_RegisterPoints(IP_Task *client, PT_Point *points, int count, IP_Msg *msg, int *statuses) {
  if (points == nullptr || msg == nullptr || count <= 0) return 0;
  int last = 0;
  for (int first = 0; first < count;) {
    const std::string server = ServerOf(client, points[first]);
    int n = 1;
    while (first + n < count && n < VX_REPORT_LIST_MAX && vx_ValidName(points[first].name) &&
           vx_ValidName(points[first + n].name) && ServerOf(client, points[first + n]) == server) {
      ++n;
    }
    int status = vx_ValidName(points[first].name) ? ReportList(client, points + first, n, msg)
                                                  : VX_STATUS_ERROR;
    for (int i = first; i < first + n; ++i) {
      // A refused batch: one subscription per point, which creates a missing point itself.
      const int one = status == 0 ? 0 : VX_RegisterPoint(client, &points[i], msg);
      if (statuses != nullptr) statuses[i] = one;
      if (one != 0) last = one;
    }
    first += n;
  }
  return last;
}

int VX_RegisterExistingPoint(IP_Task *client, PT_Point *point, IP_Msg *msg) {
  return vx_PointCommand(client, point, msg, false, true, "(report %a)", point->name);
}

int VX_UnregisterPoint(IP_Task *client, PT_Point *point, IP_Msg *msg) {
  return vx_PointCommand(client, point, msg, true, false, "(unreport %a)", point->name);
}

int VX_RegisterAllPoints(IP_Task *client, const char *domain, int number, IP_Msg *msg) {
  char name[kNameArea];
  if (domain != nullptr) {
    if (snprintf(name, sizeof name, "%s:none", domain) >= static_cast<int>(sizeof name)) {
      return VX_STATUS_ERROR;
    }
  } else {
    snprintf(name, sizeof name, "none");
  }
  return PseudoCommand(client, name, msg, "(report_all %d %d)", number, domain != nullptr ? 1 : 0);
}

int VX_SendStringMessage(IP_Task *client, IP_Task *server, IP_Msg *msg) {
  if (IP_TaskSendSync(client, server, msg, msg) != 0) return -1;
  return Status(msg);
}

int VX_SetReceiveFormat(IP_Task *client, IP_Msg *msg, const char *domain, int format) {
  if (domain == nullptr) domain = ClientDomain(client);
  format &= VX_FORMAT_MASK;
  char name[kNameArea];
  if (snprintf(name, sizeof name, "%s:x", domain) >= static_cast<int>(sizeof name)) {
    return VX_STATUS_ERROR;
  }
  const int result = PseudoCommand(client, name, msg, "(format %d)", format);
  if (result == 0) DefaultFormat = format;
  return result;
}

int VX_SetTransmitFormat(int format) {
  const int32_t previous = DefaultFormat;
  DefaultFormat = format & VX_FORMAT_MASK;
  return previous;
}

int VX_ParsePointMsg(PT_Point *point, char *name, int name_size, IP_Msg *msg) {
  uint32_t length = IP_HeaderLength(msg->header);
  if (length > static_cast<uint32_t>(msg->capacity)) length = static_cast<uint32_t>(msg->capacity);
  return PT_ParsePointData(point, name, name_size, IP_MsgData(msg), static_cast<int32_t>(length),
                           nullptr);
}

int VX_ParsePointString(PT_Point *point, char *name, int name_size, char *text, char **rest) {
  return PT_ParsePointString(point, name, name_size, text, rest);
}

int VX_ParsePointData(PT_Point *point, char *name, int name_size, char *data, int length,
                      char **rest) {
  return PT_ParsePointData(point, name, name_size, data, length, rest);
}

int VX_FormatPoint(const char *head, const IP_Task *client, const PT_Point *point, char *out,
                   int size, int selector) {
  return PT_FormatPoint(head, client != nullptr ? client->user_value : 0, point, out, size,
                        selector);
}
