// Little-endian fields in byte buffers: records on the wire and on disk are laid out byte by
// byte, whatever the host's order or alignment.
#pragma once

#include <cstdint>

inline uint16_t UT_GetLE16(const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

inline uint32_t UT_GetLE32(const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  return UT_GetLE16(b) | static_cast<uint32_t>(UT_GetLE16(b + 2)) << 16;
}

inline uint64_t UT_GetLE64(const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  return UT_GetLE32(b) | static_cast<uint64_t>(UT_GetLE32(b + 4)) << 32;
}

inline void UT_PutLE16(void *p, uint16_t v) {
  auto *b = static_cast<uint8_t *>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}

inline void UT_PutLE32(void *p, uint32_t v) {
  auto *b = static_cast<uint8_t *>(p);
  UT_PutLE16(b, static_cast<uint16_t>(v));
  UT_PutLE16(b + 2, static_cast<uint16_t>(v >> 16));
}

inline void UT_PutLE64(void *p, uint64_t v) {
  auto *b = static_cast<uint8_t *>(p);
  UT_PutLE32(b, static_cast<uint32_t>(v));
  UT_PutLE32(b + 4, static_cast<uint32_t>(v >> 32));
}
