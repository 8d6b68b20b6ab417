// Pulse and event records: the byte layouts that travel inside messages and devctl data.
#include <string.h>

#include "platform/pf_internal.h"
#include "platform/pf_kernel.h"

namespace pf {

using internal::GetLE16;
using internal::GetLE32;
using internal::PutLE16;
using internal::PutLE32;

int PulseCode(const void *pulse) {
  // The cast to a signed byte keeps negative codes intact: a stored 0xFF reads as -1, not 255.
  return static_cast<int8_t>(static_cast<const uint8_t *>(pulse)[kPulseCodeOffset]);
}

int32_t PulseValue(const void *pulse) {
  return static_cast<int32_t>(GetLE32(static_cast<const uint8_t *>(pulse) + kPulseValueOffset));
}

SigEvent PulseEvent(int coid, int priority, int code, int32_t value) {
  SigEvent ev;
  ev.notify = kSigevPulse;
  ev.coid = coid;
  ev.value = value;
  // Code and priority have 16 bits in the record, so a larger int loses its upper bits: 70000
  // becomes 4464.
  ev.code = static_cast<int16_t>(code);
  ev.priority = static_cast<int16_t>(priority);
  return ev;
}

// Fills bytes 0 to 15 without gaps; DecodeSigEvent reads the same offsets, so both must change
// together.
void EncodeSigEvent(const SigEvent &event, uint8_t out[kSigEventSize]) {
  PutLE32(out, static_cast<uint32_t>(event.notify));
  PutLE32(out + 4, static_cast<uint32_t>(event.coid));
  PutLE32(out + 8, static_cast<uint32_t>(event.value));
  PutLE16(out + 12, static_cast<uint16_t>(event.code));
  PutLE16(out + 14, static_cast<uint16_t>(event.priority));
}

SigEvent DecodeSigEvent(const uint8_t in[kSigEventSize]) {
  // Notify is taken as it comes, unchecked. The signed casts restore negatives: a coid of -1
  // travels as 0xFFFFFFFF and returns as -1.
  SigEvent ev;
  ev.notify = static_cast<int32_t>(GetLE32(in));
  ev.coid = static_cast<int32_t>(GetLE32(in + 4));
  ev.value = static_cast<int32_t>(GetLE32(in + 8));
  ev.code = static_cast<int16_t>(GetLE16(in + 12));
  ev.priority = static_cast<int16_t>(GetLE16(in + 14));
  return ev;
}

}  // namespace pf
