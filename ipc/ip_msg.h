// Message buffers and the 22-byte message header: the one wire format shared by every task.
// Messages are built, sent, received, queued and replied to in a message buffer; the framing
// calls fill in the header. Used by every sender and receiver above the platform layer.
#pragma once

#include <cstdarg>
#include <cstdint>

// Header layout: little-endian fields at fixed offsets, no gaps; the data area follows.
constexpr int IP_MSG_HEADER_SIZE = 22;
constexpr int IP_MSG_OFF_MAGIC = 0;         // unsigned 16
constexpr int IP_MSG_OFF_TYPE = 2;          // unsigned 16
constexpr int IP_MSG_OFF_LENGTH = 4;        // unsigned 32: data bytes after the header
constexpr int IP_MSG_OFF_SENDER_ND = 8;     // 32
constexpr int IP_MSG_OFF_SENDER_PID = 12;   // 32
constexpr int IP_MSG_OFF_SENDER_CHID = 16;  // 32
constexpr int IP_MSG_OFF_STATUS = 20;       // signed 16
// Storage = header + capacity + one spare byte, so a full data area can still be terminated.
constexpr int IP_MSG_OVERHEAD = IP_MSG_HEADER_SIZE + 1;

constexpr uint16_t IP_MSG_MAGIC = 0x1701;
constexpr uint16_t IP_MSG_RAW = 0x4077;   // raw bytes; also the type chosen for type 0
constexpr uint16_t IP_MSG_LISP = 0x4078;  // NUL-terminated expression text

constexpr uint8_t IP_MSG_OWNED = 1;      // the storage is freed with the buffer
constexpr uint8_t IP_MSG_RESIZABLE = 2;  // the storage may be reallocated

constexpr int IP_MSG_DEFAULT_CAPACITY = 8192;  // when IP_MSG_DEFAULT_SIZE is not set
constexpr int IP_MSG_MAX_DEFAULT = 65400;      // largest default capacity
constexpr int IP_MSG_NEGATIVE_DEFAULT = 4096;  // a negative IP_MSG_DEFAULT_SIZE gives this

struct IP_Msg {
  char *header;      // storage: header, data area, spare byte
  int32_t size;      // bytes of storage: capacity + IP_MSG_OVERHEAD
  int32_t capacity;  // data bytes the storage can take
  uint8_t flags;     // IP_MSG_OWNED | IP_MSG_RESIZABLE
};

// Default data capacity of new buffers, from the environment variable "IP_MSG_DEFAULT_SIZE"
// (strtol base 0; negative gives 4096, above 65400 gives 65400, no digits gives 0).
int IP_MsgDefaultSize();

// New buffer with `capacity` data bytes (0: IP_MsgDefaultSize()); `image`, when given, supplies
// the first `capacity` bytes of the storage. `fixed` nonzero: never resized.
// Null with errno ENOMEM when memory runs out (nothing is left allocated).
IP_Msg *IP_MsgCreate(const void *image, int capacity, int fixed);
void IP_MsgDestroy(IP_Msg *msg);

// Gives the buffer exactly `capacity` data bytes, keeping the contents that fit.
// -1 ENOSYS: not owned or not resizable; -1 ENOMEM: no memory, and then the buffer keeps its
// old storage, capacity and message; -1 EINVAL: negative or impossible capacity.
int IP_MsgResize(IP_Msg *msg, int capacity);

// Frames `length` bytes of `data` (which may lie anywhere, even inside this buffer) as a message
// of `type` (0: IP_MSG_RAW) with `status` stored as 16 bits, growing the buffer when needed.
// Clears sender_nd; sender_pid and sender_chid stay. On failure the old message is intact.
int IP_MsgBrevan(IP_Msg *msg, const void *data, int length, int type, int status);
int IP_MsgRaw(IP_Msg *msg, const void *data, int length);

// Formats expression text (directives %a %s %d %ld %g) into the data area and frames it as
// IP_MSG_LISP; the length counts the terminating NUL. -1 on a bad directive or when the buffer
// cannot grow enough; the header is then untouched.
int IP_VMsgLisp(IP_Msg *msg, int status, const char *format, va_list args);
int IP_MsgLisp(IP_Msg *msg, int status, const char *format, ...);

// Data area of the buffer (offset 22 of the storage).
inline char *IP_MsgData(const IP_Msg *msg) {
  return msg->header + IP_MSG_HEADER_SIZE;
}

// Header fields of a message held in `storage` (at least IP_MSG_HEADER_SIZE bytes).
uint16_t IP_HeaderMagic(const void *storage);
uint16_t IP_HeaderType(const void *storage);
uint32_t IP_HeaderLength(const void *storage);
int32_t IP_HeaderSenderNd(const void *storage);
int32_t IP_HeaderSenderPid(const void *storage);
int32_t IP_HeaderSenderChid(const void *storage);
int16_t IP_HeaderStatus(const void *storage);
void IP_HeaderSetSender(void *storage, int32_t nd, int32_t pid, int32_t chid);

// Little-endian field access used by the framing and by the records this layer sends.
uint16_t IP_GetLE16(const void *p);
uint32_t IP_GetLE32(const void *p);
void IP_PutLE16(void *p, uint16_t v);
void IP_PutLE32(void *p, uint32_t v);
