// Reads expressions from arbitrary bytes through a memory stream until its end. The first byte
// chooses the buffer size, so that cut lists, atoms and quoted strings are exercised.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/ut_lisp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  const int32_t buffer_size = data[0] % 64;
  std::unique_ptr<char[]> copy(new char[size - 1]);
  memcpy(copy.get(), data + 1, size - 1);
  FILE *stream = fmemopen(copy.get(), size - 1, "r");
  if (stream == nullptr) return 0;
  std::unique_ptr<char[]> buffer(new char[buffer_size > 0 ? buffer_size : 1]);
  // Every call either consumes a byte or ends the stream, so this many calls always suffice.
  for (size_t calls = 0; calls <= size; ++calls) {
    char *end = UT_ReadLispExpression(buffer.get(), buffer_size, stream);
    if (end == nullptr) break;
    if (end < buffer.get() || end >= buffer.get() + buffer_size || *end != '\0') abort();
  }
  fclose(stream);
  return 0;
}
