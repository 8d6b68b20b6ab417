// What the two halves of the point server client share and nobody else uses.
#pragma once

#include <cstdarg>

#include "pointclient/vx_parse.h"

// The format negotiation: asks the point's domain server for DefaultFormat (2 the first time)
// and falls back to the text form when the server refuses it. Returns the server's answer.
int vx_PointSetMessageType(IP_Task *client, PT_Point *point);

// A point name that %a writes as one field: not null, not empty, no space or vertical tab.
bool vx_ValidName(const char *name);

// Whether two point names lead to the same point server name of at most `size` bytes (as
// VX_ServerName makes them; false when either does not fit), without making the names.
bool vx_SameServer(const IP_Task *client, const char *a, const char *b, int size);

// Writes a command into the data area, growing the buffer while it does not fit, and frames it
// as VX_MSG_COMMAND. 0, or 1 when it cannot be written (nothing is framed then).
int vx_FrameCommand(IP_Msg *msg, const char *format, ...);

// A command about one point: refuses a bad name with 1, frames `format` (whose first directive
// takes the point name, followed by the other arguments) and sends it. With `create`, a
// missing point is created and the command sent again; with `decode`, a reply of 0 is decoded
// into the record.
int vx_PointCommand(IP_Task *client, PT_Point *point, IP_Msg *msg, bool create, bool decode,
                    const char *format, ...);

// Back to the state of a fresh process: DefaultFormat -1, the first write still to come.
// For tests that run several cases in one process.
void vx_ResetFormat();
