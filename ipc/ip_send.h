// Sending to tasks: connecting a task record to the target's channel, synchronous sends,
// queued (asynchronous) sends, raw sends and pulses, and opening, arming and closing queues.
// Connections and target queues are made on the first send that needs them and kept.
#pragma once

#include <cstdint>

#include "ipc/ip_msg.h"
#include "ipc/ip_task.h"

// Attaches a side-channel connection to the task's channel into `coid` (stored even when -1)
// and sets `remote_nd`. The connection id or -1.
int IP_TaskConnect(IP_Task *task);
// Stamps the sender's address into `message`, sends it to `to` and blocks until the reply,
// which lands in `reply` (may be `message`), terminated after its data. 0 / -1 with the
// errno of the send; the reply's own outcome is in its header status.
int IP_TaskSendSync(IP_Task *from, IP_Task *to, IP_Msg *message, IP_Msg *reply);
// Stamps the header and writes the message into the queue of `to`, opening it on first use.
// -1 with EINVAL when `to` has no queue name, else the errno of the open or write.
int IP_TaskSendAsync(IP_Task *from, IP_Task *to, IP_Msg *message, int reserved);
// The same in two halves: Start returns once the message is on its way to the queue server
// (0, or -1 with the errno of the open or of the write's start), Finish waits for the server's
// answer (0, or -1 with the write's errno: EAGAIN when the queue was full). The message's
// storage may be used again after Start; nothing else may be sent to `to` in between.
int IP_TaskSendAsyncStart(IP_Task *from, IP_Task *to, IP_Msg *message);
int IP_TaskSendAsyncFinish(IP_Task *to);
// Sends `size` bytes as they are and takes at most `reply_size` bytes of reply.
int IP_TaskSendRaw(IP_Task *to, const void *data, int size, void *reply, int reply_size);
// Sends a pulse with `code` and value 0 to the task; -1 when it cannot be connected.
int IP_PulseTrigger(IP_Task *to, int code);
// Opens the own queue (named `qname`, or the record's name when null) for reading, creating it,
// and arms its arrival pulse. The queue descriptor or -1 (EINVAL: no queue name).
int IP_TaskInitAsync(IP_Task *task, const char *qname, int queue_size);
// Opens another task's queue for writing unless one is open. The descriptor or -1.
int IP_TaskInitAsyncWrites(IP_Task *task);
// Arms the queue server to send the task's pulse code when `condition` holds.
int IP_TaskWaitAsync(IP_Task *task, int condition);
// Closes the queue and gives up its pulse code; async_flags stay for a reopen. Returns 0.
int IP_TaskCloseAsync(IP_Task *task);
// Does nothing: a connection, once attached, stays. Returns 0.
int IP_TaskCloseSync(IP_Task *task);
