// The queue server's protocol, the one home of what both ends rely on: the queue client
// (ipc/ip_queue) and the queue server brumel (servers/) include it. The devctl command words,
// the conditions of the notify request, and the sizes of its records and queues.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pf_kernel.h"
#include "platform/pf_resmgr.h"

constexpr const char *IP_QUEUE_ROOT = "/dev/brumel";  // the queue server's path

constexpr uint32_t IP_QUEUE_SET_SIZE = 0x80047A01;  // to device, 4 bytes, class 0x7A, command 1
constexpr uint32_t IP_QUEUE_NOTIFY = 0x80147A03;    // to device, 20 bytes, class 0x7A, command 3
static_assert(IP_QUEUE_SET_SIZE == pf::DevctlCommand(pf::kDevDirTo, 0x7A, 1, 4));
static_assert(IP_QUEUE_NOTIFY == pf::DevctlCommand(pf::kDevDirTo, 0x7A, 3, 20));

constexpr size_t IP_QUEUE_SIZE_BYTES = 4;  // the size request: the capacity, 32 bits
// The notify request: the pulse event, then the condition, 32 bits.
constexpr size_t IP_QUEUE_NOTIFY_BYTES = pf::kSigEventSize + 4;
static_assert(IP_QUEUE_NOTIFY_BYTES == 20);

// Capacity in messages of a queue its reader has not sized, and the size the client sends
// when its caller gives 0 or less.
constexpr int IP_QUEUE_DEFAULT_SIZE = 16;

// Conditions of the notify request.
constexpr int IP_QUEUE_COND_NONE = 0;     // disarm what this descriptor armed
constexpr int IP_QUEUE_COND_ROOM = 1;     // a writer: one pulse when room appears in a full queue
constexpr int IP_QUEUE_COND_ARRIVAL = 2;  // the reader: one pulse per message that arrives

// The longest message a queue stores: a reader whose buffer can grow to it reads every message
// (a read shorter than the first message is refused with EMSGSIZE and leaves it in place).
constexpr int IP_QUEUE_MESSAGE_MAX = 1 << 20;

constexpr int IP_QUEUE_PATH_MAX = 1024;  // room for the whole path "/dev/brumel/<name>"
