// Queue server client: a task's asynchronous queue is a file under "/dev/brumel" on the
// receiver's node. Senders write whole messages; the owner is told of arrivals by a pulse and
// reads one whole message per read.
#pragma once

#include <cstdint>

#include "ipc/ip_msg.h"
#include "ipc/ip_queue_proto.h"

// Builds the path of queue `name` on node `nd` into `path`. -1 with EINVAL for a name with a
// ".." component, ENAMETOOLONG when it does not fit, or the errno of the node name conversion.
int IP_QueuePath(char *path, int size, const char *name, int32_t nd);
// Opens the queue (flags: host open flags, O_CREAT to create and read, O_WRONLY to write) and
// sets its size (16 when size <= 0). Descriptor, or -1 with errno (the server's error number
// when it refused the size).
int IP_QueueOpen(const char *name, int32_t nd, int size, int flags);
int IP_QueueClose(int queue);
// Writes one whole message; bytes written or -1 (EAGAIN when the queue is full).
int IP_QueueWrite(int queue, const void *data, int length, int reserved = 0);
// The same in two halves: Start sends the message and returns 0 (or -1 with errno), Finish
// waits for the queue server's answer and returns what IP_QueueWrite would have.
int IP_QueueWriteStart(int queue, const void *data, int length);
int IP_QueueWriteFinish(int queue);
// Reads one whole message; its length or -1 (ENOMSG when no message waits; EMSGSIZE when it is
// longer than size: the server keeps it).
int IP_QueueRead(int queue, void *buffer, int size);
// Reads one whole message into the storage of msg (at most size - 1 bytes, the spare byte
// stays free for a terminator), growing a resizable buffer as far as the message needs.
// Its length, or -1 with ENOMSG when none waits, or EMSGSIZE when it cannot be taken whole
// (a fixed buffer, no memory, longer than IP_QUEUE_MESSAGE_MAX, or cut by the server): such
// a message is taken off the queue and dropped whole, never handed over cut, and a line on
// standard error says so (at most one a second, with a count).
int IP_QueueReadMsg(int queue, IP_Msg *msg);
// The same into a buffer that cannot grow.
int IP_QueueReadWhole(int queue, void *buffer, int size);
// Asks the queue server to send pulse `code` to the process channel when `condition` holds.
// 0, or -1; errno is the server's result in both cases (0 on success).
int IP_QueueWait(int queue, int code, int condition);
const char *IP_QueueStrerror(int error);
