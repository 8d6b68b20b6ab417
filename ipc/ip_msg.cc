// Message buffers and the message header.
//
// Invariants of a usable buffer:
//  1. size == capacity + IP_MSG_OVERHEAD, and header points to size bytes of storage.
//  2. A failed resize leaves header, size, capacity and the framed message as they were.
//  3. Header fields are read and written one by one, little-endian, at their offsets; no
//     struct is ever laid over the storage.
#include "ipc/ip_msg.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/me_util.h"
#include "util/ut_lisp.h"

// Builds and reads framed messages in one growable storage block: a 22-byte little-endian header,
// the data area, then a spare byte. IP_MsgBrevan does all the framing; raw bytes and formatted
// text both end there, and growth goes through IP_MsgResize. Because growing may move the storage,
// a pointer into the header or data area must be taken again after any call that can resize.
static_assert(IP_MSG_HEADER_SIZE == 22);
static_assert(IP_MSG_OFF_STATUS + 2 == IP_MSG_HEADER_SIZE);

namespace {

constexpr int kLispFirstCapacity = 64;  // growth start for a buffer of capacity 0
constexpr int kLispTooSmall = 16;       // UT_VLispString: output does not fit
// Largest capacity whose total size still fits in int32_t: 2147483647 - 23 = 2147483624.
constexpr int kMaxCapacity = INT32_MAX - IP_MSG_OVERHEAD;

}  // namespace

uint16_t IP_GetLE16(const void *p) {
  const auto *b = static_cast<const unsigned char *>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t IP_GetLE32(const void *p) {
  const auto *b = static_cast<const unsigned char *>(p);
  // Each byte is widened before its shift, since a byte of 0x80 or more shifted left by 24 as a
  // plain int would run into the sign bit.
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

void IP_PutLE16(void *p, uint16_t v) {
  auto *b = static_cast<unsigned char *>(p);
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
}

void IP_PutLE32(void *p, uint32_t v) {
  auto *b = static_cast<unsigned char *>(p);
  for (int i = 0; i < 4; i++) b[i] = static_cast<unsigned char>(v >> (8 * i));
}

static const unsigned char *At(const void *storage, int offset) {
  return static_cast<const unsigned char *>(storage) + offset;
}

uint16_t IP_HeaderMagic(const void *s) {
  return IP_GetLE16(At(s, IP_MSG_OFF_MAGIC));
}
uint16_t IP_HeaderType(const void *s) {
  return IP_GetLE16(At(s, IP_MSG_OFF_TYPE));
}
uint32_t IP_HeaderLength(const void *s) {
  return IP_GetLE32(At(s, IP_MSG_OFF_LENGTH));
}
int32_t IP_HeaderSenderNd(const void *s) {
  return static_cast<int32_t>(IP_GetLE32(At(s, IP_MSG_OFF_SENDER_ND)));
}
int32_t IP_HeaderSenderPid(const void *s) {
  return static_cast<int32_t>(IP_GetLE32(At(s, IP_MSG_OFF_SENDER_PID)));
}
int32_t IP_HeaderSenderChid(const void *s) {
  return static_cast<int32_t>(IP_GetLE32(At(s, IP_MSG_OFF_SENDER_CHID)));
}
int16_t IP_HeaderStatus(const void *s) {
  // The cast through int16_t restores the sign: a status of -1 is stored as FF FF and comes back
  // as -1, not 65535.
  return static_cast<int16_t>(IP_GetLE16(At(s, IP_MSG_OFF_STATUS)));
}

void IP_HeaderSetSender(void *storage, int32_t nd, int32_t pid, int32_t chid) {
  auto *b = static_cast<unsigned char *>(storage);
  IP_PutLE32(b + IP_MSG_OFF_SENDER_ND, static_cast<uint32_t>(nd));
  IP_PutLE32(b + IP_MSG_OFF_SENDER_PID, static_cast<uint32_t>(pid));
  IP_PutLE32(b + IP_MSG_OFF_SENDER_CHID, static_cast<uint32_t>(chid));
}

int IP_MsgDefaultSize() {
  const char *text = getenv("IP_MSG_DEFAULT_SIZE");
  if (text == nullptr) return IP_MSG_DEFAULT_CAPACITY;
  long value = strtol(text, nullptr, 0);
  if (value < 0) return IP_MSG_NEGATIVE_DEFAULT;
  if (value > IP_MSG_MAX_DEFAULT) return IP_MSG_MAX_DEFAULT;
  return static_cast<int>(value);
}

IP_Msg *IP_MsgCreate(const void *image, int capacity, int fixed) {
  // The default may itself be 0, which is accepted and gives a buffer with storage for the header
  // and spare byte only.
  if (capacity == 0) capacity = IP_MsgDefaultSize();
  if (capacity < 0 || capacity > kMaxCapacity) {
    errno = EINVAL;
    return nullptr;
  }
  auto *msg = static_cast<IP_Msg *>(ME_ZMalloc(sizeof(IP_Msg)));
  char *storage = static_cast<char *>(ME_ZMalloc(capacity + IP_MSG_OVERHEAD));
  if (msg == nullptr || storage == nullptr) {
    ME_Free(msg);
    ME_Free(storage);
    errno = ENOMEM;
    return nullptr;
  }
  // The image starts at the header, not at the data area: with capacity 100 it fills the 22 header
  // bytes and the first 78 data bytes. The caller must supply as many readable bytes as the final
  // capacity, even when that came from the default.
  if (image != nullptr) memcpy(storage, image, capacity);
  msg->header = storage;
  msg->size = capacity + IP_MSG_OVERHEAD;
  msg->capacity = capacity;
  msg->flags = IP_MSG_OWNED | (fixed == 0 ? IP_MSG_RESIZABLE : 0);
  return msg;
}

void IP_MsgDestroy(IP_Msg *msg) {
  if (msg == nullptr) return;
  if (msg->header != nullptr && (msg->flags & IP_MSG_OWNED)) ME_Free(msg->header);
  ME_Free(msg);
}

int IP_MsgResize(IP_Msg *msg, int capacity) {
  constexpr uint8_t kNeeded = IP_MSG_OWNED | IP_MSG_RESIZABLE;
  // Both flags are required, because reallocating storage the buffer does not own would take it
  // from its owner.
  if ((msg->flags & kNeeded) != kNeeded) {
    errno = ENOSYS;
    return -1;
  }
  if (capacity < 0 || capacity > kMaxCapacity) {
    errno = EINVAL;
    return -1;
  }
  // Reallocate into a temporary so that a failure keeps the old storage and its message.
  char *storage = static_cast<char *>(ME_Realloc(msg->header, capacity + IP_MSG_OVERHEAD));
  if (storage == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  msg->header = storage;
  msg->size = capacity + IP_MSG_OVERHEAD;
  msg->capacity = capacity;
  return 0;
}

int IP_MsgBrevan(IP_Msg *msg, const void *data, int length, int type, int status) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  // Data that lies inside this buffer's storage moves with it when the storage is reallocated.
  const char *src = static_cast<const char *>(data);
  // Addresses are compared as integers because ordering pointers into unrelated objects has no
  // defined result in C++.
  const auto at = reinterpret_cast<uintptr_t>(src);
  const auto base = reinterpret_cast<uintptr_t>(msg->header);
  const bool inside = at >= base && at < base + static_cast<uintptr_t>(msg->size);
  const uintptr_t offset = inside ? at - base : 0;
  if (static_cast<unsigned>(length) > static_cast<unsigned>(msg->size - IP_MSG_OVERHEAD)) {
    // Growing comes before the first header write, so a failure here returns with the old message
    // still whole.
    if (IP_MsgResize(msg, length) != 0) return -1;
    // Data that began 30 bytes into the old storage is found 30 bytes into the new one.
    if (inside) src = msg->header + offset;
  }
  auto *h = reinterpret_cast<unsigned char *>(msg->header);
  IP_PutLE16(h + IP_MSG_OFF_MAGIC, IP_MSG_MAGIC);
  IP_PutLE16(h + IP_MSG_OFF_TYPE, static_cast<uint16_t>(type == 0 ? IP_MSG_RAW : type));
  IP_PutLE32(h + IP_MSG_OFF_LENGTH, static_cast<uint32_t>(length));
  IP_PutLE32(h + IP_MSG_OFF_SENDER_ND, 0);
  IP_PutLE16(h + IP_MSG_OFF_STATUS, static_cast<uint16_t>(status));
  char *area = IP_MsgData(msg);
  // The regions may overlap, hence memmove. Text that IP_VMsgLisp formatted in place is already at
  // the data area and needs no copy.
  if (src != area && length > 0) memmove(area, src, length);
  return 0;
}

int IP_MsgRaw(IP_Msg *msg, const void *data, int length) {
  return IP_MsgBrevan(msg, data, length, IP_MSG_RAW, 0);
}

int IP_VMsgLisp(IP_Msg *msg, int status, const char *format, va_list args) {
  // A capacity of 0 would stay 0 however often it is doubled, so the loop needs a nonzero start.
  if (msg->capacity == 0 && IP_MsgResize(msg, kLispFirstCapacity) != 0) return -1;
  for (;;) {
    va_list copy;
    // Formatting consumes a va_list, so each attempt works on a fresh copy and args stays usable
    // for the next, larger try.
    va_copy(copy, args);
    int result = UT_VLispString(IP_MsgData(msg), msg->capacity, format, copy);
    va_end(copy);
    if (result == 0) break;
    if (result != kLispTooSmall) return -1;
    // Checked before doubling so that capacity * 2 can neither overflow int nor exceed
    // kMaxCapacity.
    if (msg->capacity > kMaxCapacity / 2) {
      errno = ENOMEM;
      return -1;
    }
    if (IP_MsgResize(msg, msg->capacity * 2) != 0) return -1;
  }
  // The data area is fetched again since the loop may have moved the storage. The text "(a)" is
  // framed with length 4, its NUL included.
  char *area = IP_MsgData(msg);
  return IP_MsgBrevan(msg, area, static_cast<int>(strlen(area)) + 1, IP_MSG_LISP, status);
}

int IP_MsgLisp(IP_Msg *msg, int status, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = IP_VMsgLisp(msg, status, format, args);
  va_end(args);
  return result;
}
