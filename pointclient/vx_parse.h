// Point server client, first half: finding the point server of a point ("/vx/" followed by the
// point's domain), the synchronous command send with one recovery, the negotiation of the
// record format, subscriptions, and the wrappers through which callers encode and decode point
// records. The historian subscribes with VX_RegisterPoint and decodes its reports with
// VX_ParsePointData. Single-threaded: DefaultFormat and the task table are process-wide.
#pragma once

#include <cstdint>

#include "ipc/ip_msg.h"
#include "ipc/ip_task.h"
#include "pointclient/vx_proto.h"
#include "points/pt_parse.h"

// Format numbers of the format command; used directly as PT_FormatPoint selectors.
constexpr int32_t VX_FORMAT_TEXT = 1;
constexpr int32_t VX_FORMAT_RAW = 2;
constexpr int32_t VX_FORMAT_HEX = 4;
constexpr int32_t VX_FORMAT_MASK = 7;  // only these bits are ever stored

constexpr int VX_DOMAIN_MAX = 11;  // a domain before a colon is cut to this length
constexpr const char *VX_SERVER_PREFIX = "/vx/";
constexpr int VX_NEGOTIATE_CAPACITY = 64;  // message buffer of the format negotiation

// Status codes the client itself reacts to.
constexpr int VX_STATUS_ERROR = 1;          // "Error": refused, not registered, or not sent
constexpr int VX_STATUS_NO_POINT = 9;       // "Point does not exist"
constexpr int VX_STATUS_POINT_EXISTS = 20;  // "Point exists"

// The format the point server was asked to use for this process, and the selector with which
// it writes records: -1 until the first negotiation, then 1, 2 or 4.
extern int32_t DefaultFormat;

// Writes the point server task name of `name` ("/vx/" + domain) into `out` (`size` bytes).
// The domain is the text before the first colon, cut to 11 characters, or else the client's
// domain, or "default" for a client (or null client) without one. 0, or -1 when it does not fit.
int VX_ServerName(const IP_Task *client, const char *name, char *out, int size);

// Finds the point's server in the task table or on the name server and caches it in
// point->server. 0 when the server is known; 1 when the name server does not know it, in
// which case a placeholder record under the name (no address) is cached, so that the next
// send fails and looks the name up again. -1 when no record can be made.
int VX_FindPointAddress(IP_Task *client, PT_Point *point);

// Sends the framed command in `msg` to the point's server and takes the reply into `msg`.
// On a failed send the server is looked up again, the format negotiated again, and the
// command sent once more; a send inside that negotiation does not recover again.
// Returns the reply's status, 1 when the server is not registered, -1 when the send failed.
// Blocks until the point server replies.
int VX_SendPointMessage(IP_Task *client, PT_Point *point, IP_Msg *msg);

// Subscribes to the point: "(report NAME)". On 0 the record holds the point's current value
// and the server reports every change of it to the client's queue. A missing point is created
// and the command sent again. Results as VX_SendPointMessage, 1 also for a refused name (empty
// or holding a space), a command that cannot be framed or a reply that does not decode.
int VX_RegisterPoint(IP_Task *client, PT_Point *point, IP_Msg *msg);
// The same without creating a missing point (9).
int VX_RegisterExistingPoint(IP_Task *client, PT_Point *point, IP_Msg *msg);
// Subscribes `count` points in few round trips: consecutive points of one domain go together,
// up to VX_REPORT_LIST_MAX at a time, in "(report_list NAME...)", which makes missing points
// and answers each point's record; each record fills its point as VX_RegisterPoint would. A
// batch the server refuses (a server without the command, a reply that does not decode) is
// sent again one VX_RegisterPoint per point. statuses[i] (when not null) receives each point's
// result; the return is 0 or the last nonzero one.
constexpr int VX_REPORT_LIST_MAX = 32;
int VX_RegisterPoints(IP_Task *client, PT_Point *points, int count, IP_Msg *msg, int *statuses);
// Ends a subscription: "(unreport NAME)"; a missing point is created and the command sent
// again.
int VX_UnregisterPoint(IP_Task *client, PT_Point *point, IP_Msg *msg);
// Subscribes to every point of the domain's server (null: the client's domain):
// "(report_all NUMBER FLAG)", FLAG 1 when a domain is given.
int VX_RegisterAllPoints(IP_Task *client, const char *domain, int number, IP_Msg *msg);

// Sends a message the caller framed to `server`, without recovery. -1 when the send fails,
// else the reply's status.
int VX_SendStringMessage(IP_Task *client, IP_Task *server, IP_Msg *msg);

// Asks the domain's server (null: the client's domain) to send this client records in
// `format` (its low three bits): "(format N)". On 0 DefaultFormat becomes that format.
int VX_SetReceiveFormat(IP_Task *client, IP_Msg *msg, const char *domain, int format);
// Stores the low three bits of `format` in DefaultFormat; returns the previous value.
int VX_SetTransmitFormat(int format);

// Decodes the record in the data area of `msg` (the header's length, at most the capacity).
// `name`, when not null, receives the point name (`name_size` bytes); without it the record
// keeps its own name. 0, or 1 when the data is not a point record.
int VX_ParsePointMsg(PT_Point *point, char *name, int name_size, IP_Msg *msg);
// Decodes one record from a terminated text; `rest` receives the position after it (null when
// a binary record could not be read). A raw binary record holds zero bytes: a report is read
// with VX_ParsePointData and the received length instead.
int VX_ParsePointString(PT_Point *point, char *name, int name_size, char *text, char **rest);
// Decodes one record from `length` bytes of `data`; results as above. A report's records lie
// one after another, ended by a zero byte: decode while the byte at `rest` is not zero.
int VX_ParsePointData(PT_Point *point, char *name, int name_size, char *data, int length,
                      char **rest);
// PT_FormatPoint with the client's security level (its user_value; 0 without a client).
int VX_FormatPoint(const char *head, const IP_Task *client, const PT_Point *point, char *out,
                   int size, int selector);
