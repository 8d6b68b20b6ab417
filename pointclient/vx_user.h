// Point server client, second half: reading, creating and writing points (one at a time or in
// batches per domain), appending to string points, arithmetic, lock state and security level.
// Every operation returns 0, -1 (the send failed), 1 (refused name, command not framed, reply
// not decoded, server not registered) or the status of the point server's reply. Each blocks
// until the point server replies.
#pragma once

#include "pointclient/vx_parse.h"

// "(read NAME)"; on 0 the record holds the point. A missing point is created and read again.
int VX_ReadPoint(IP_Task *client, PT_Point *point, IP_Msg *msg);
// The same without creating: 9 for a missing point.
int VX_ReadExistingPoint(IP_Task *client, PT_Point *point, IP_Msg *msg);
// "(create NAME)"; 20 when the point exists.
int VX_CreatePoint(IP_Task *client, PT_Point *point, IP_Msg *msg);

// Writes the record (head word "write", in DefaultFormat, with the client's security level).
// The first write of the process negotiates the format first. A missing point is created and
// written again. 1 when the record cannot be written into the message (nothing is sent).
int VX_WritePoint(IP_Task *client, PT_Point *point, IP_Msg *msg);
// The same without creating: 9 for a missing point.
int VX_WriteExistingPoint(IP_Task *client, PT_Point *point, IP_Msg *msg);
// Writes `count` records in batches: consecutive records of one domain go together in one
// message to their server, split where a message is full. A record with a refused name, without
// a point server, or too large for an empty message is left out and makes the result 1. The
// result is 0 or the last nonzero result (of a batch send or a left-out record).
int VX_WriteExistingPoints(IP_Task *client, PT_Point *points, int count, IP_Msg *msg);

// "(append NAME "TEXT" SECONDS NANOSECONDS)" with the record's time stamp.
int VX_AppendString(IP_Task *client, PT_Point *point, const char *text, IP_Msg *msg);
// "(WORD NAME OPERAND SECONDS NANOSECONDS)" with the record's time stamp; WORD is "add",
// "mult" or "div".
int VX_MathOperation(IP_Task *client, PT_Point *point, const char *word, double operand,
                     IP_Msg *msg);
int VX_PointAdd(IP_Task *client, PT_Point *point, double operand, IP_Msg *msg);
int VX_PointMultiply(IP_Task *client, PT_Point *point, double operand, IP_Msg *msg);
int VX_PointDivide(IP_Task *client, PT_Point *point, double operand, IP_Msg *msg);
// "(lock NAME LEVEL LOCKED)": the client's security level and the record's locked value.
int VX_SetLock(IP_Task *client, PT_Point *point, IP_Msg *msg);
// "(secure NAME LEVEL SECURITY)": the client's security level and the record's security.
int VX_SetSecurity(IP_Task *client, PT_Point *point, IP_Msg *msg);
