// The receive operation: one wait on a task's channel for a synchronous message, a pulse (the
// task's queue arrival pulse reads one queued message), input on a registered descriptor, or
// an item claimed by the GUI filter; the result is a receive kind in a message info record.
// Also the registration of watched descriptors (0..31) and the GUI hooks.
#pragma once

#include <cstdint>

#include "ipc/ip_msg.h"
#include "ipc/ip_task.h"
#include "platform/pf_kernel.h"

// Receive kinds (there is no kind 6).
constexpr int IP_KIND_FAILED = -1;  // detail: error number (11 after a non-blocking timeout)
constexpr int IP_KIND_NOTHING = 0;  // empty queue or stale descriptor notification
constexpr int IP_KIND_QUEUE = 1;    // one queued message read; detail: the queue's pulse code
constexpr int IP_KIND_MESSAGE = 2;  // synchronous message with a system header; detail: rcvid
constexpr int IP_KIND_PULSE = 3;    // any other pulse; detail: its code (signed)
constexpr int IP_KIND_FD = 4;       // input on a registered descriptor; detail: descriptor
constexpr int IP_KIND_INTR = 5;     // interrupted by a signal
constexpr int IP_KIND_FOREIGN = 7;  // synchronous message without a system header; detail: rcvid
constexpr int IP_KIND_GUI = 8;      // claimed by the GUI filter

constexpr uint16_t IP_RECV_MAGIC_PRESET = 0x5A5A;  // written before a receive; counts as header
constexpr uint16_t IP_RECV_TYPE_PRESET = 0x7B7B;
constexpr int IP_FD_MAX = 31;  // highest descriptor the set can hold
// Longest synchronous message a receive grows its buffer for (header included); a longer one
// is refused whole (the sender's send fails with EMSGSIZE).
constexpr int32_t IP_RECV_MESSAGE_MAX = 16 << 20;

struct IP_MsgInfo {
  int32_t kind;
  uint16_t msg_type;          // header type for kinds 1 and 2
  int32_t detail;             // reply id, pulse code, descriptor or error number
  pf::MsgInfo platform_info;  // as the platform's receive filled it
  // Bytes placed in the buffer by the receive (kinds 1, 2 and 7), 0 otherwise; the storage is
  // terminated at that length, so the data area can be parsed as text.
  int32_t received;
};

// Waits for the next item for `task` (its chid, queue and pulse_code) into `msg`; the kind.
// Nothing is handed over cut: a message (synchronous or queued) longer than the storage grows
// a resizable buffer and arrives whole; one that cannot (a fixed buffer, no memory, beyond
// IP_RECV_MESSAGE_MAX or IP_QUEUE_MESSAGE_MAX) is refused whole, reported on standard error,
// and the receive gives kind 0 with detail EMSGSIZE (a synchronous sender's send fails with
// EMSGSIZE). The storage offered is size - 1 bytes: the spare byte keeps the terminator.
int IP_Receive(IP_Task *task, IP_Msg *msg, IP_MsgInfo *info);
// The same, returning at once (kind -1, detail 11) when nothing is waiting.
int IP_ReceiveNonblock(IP_Task *task, IP_Msg *msg, IP_MsgInfo *info);
// Classifies a receive the caller made itself (rcvid -1 failure with errno, 0 pulse, > 0
// message) held in `buffer` of `size` bytes. Writes kind and, as the kind needs, detail,
// msg_type and received. A queue message that does not fit the buffer is refused whole
// (kind 0, detail EMSGSIZE), never handed over cut.
int IP_ProcessMessage(IP_Task *task, int rcvid, void *buffer, int size, IP_MsgInfo *info);

// Registers descriptor `fd` (0..31) and arms its input notification. Bit fd when input is
// already there (no notification will come), else 0; -1 with EBADF outside 0..31 (nothing is
// registered) or EAGAIN when no pulse code is left for descriptor events.
int IP_AddFDHandler(int fd);
int IP_HaveFDHandler(int fd);    // the descriptor's bit when registered, else 0
int IP_RemoveFDHandler(int fd);  // disarms and unregisters; 0
int IP_SelectFD();               // arms all, lowest first; the first already ready, or -1
int IP_UnselectFD(int ignored);  // disarms all; 0

extern uint32_t IP_FDSet;  // bit n: descriptor n registered
extern int IP_FDLast;      // one more than the highest registered descriptor, 0 when none
extern int IP_FDPulse;     // pulse code of descriptor events, 0 until the first registration

using IP_GUIFilterFn = int (*)(int rcvid, void *storage, int size);
using IP_GUIHandlerFn = int (*)(void *storage, int size);
// Sets both hooks; null clears one. Returns 0.
int IP_SetGUIHandler(IP_GUIFilterFn filter, IP_GUIHandlerFn handler);

// The layer's trace routine: writes nothing.
void DebugOut(const char *format, ...);
