// Parses arbitrary text in place, then every nested list field again, in a buffer exactly as long
// as the text so that any read past its terminator is caught. Also checks that a text written
// with %s comes back unchanged from the parser.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/ut_lisp.h"

namespace {

constexpr int32_t kMaxFields = 16;

void ParseAll(char *text, int depth) {
  const size_t length = strlen(text);
  char *fields[kMaxFields];
  int32_t count = -1;
  char *stop = UT_LispParse(text, kMaxFields, &count, fields);
  if (count < 0 || count > kMaxFields || stop < text || stop > text + length) abort();
  for (int32_t i = 0; i < count; ++i) {
    if (fields[i] < text || fields[i] > text + length) abort();
  }
  if (depth > 8) return;
  for (int32_t i = 0; i < count; ++i) {
    if (fields[i][0] == '(') ParseAll(fields[i], depth + 1);
  }
}

void CheckRoundTrip(const uint8_t *data, size_t size) {
  std::unique_ptr<char[]> original(new char[size + 1]);
  memcpy(original.get(), data, size);
  original[size] = '\0';
  const int32_t room = static_cast<int32_t>(2 * size + 8);
  std::unique_ptr<char[]> text(new char[room]);
  if (UT_LispString(text.get(), room, "(%s)", original.get()) != UT_LISP_OK) abort();
  char *fields[2];
  int32_t count = 0;
  UT_LispParse(text.get(), 2, &count, fields);
  if (count != 1 || strcmp(fields[0], original.get()) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  std::unique_ptr<char[]> text(new char[size + 1]);
  memcpy(text.get(), data, size);
  text[size] = '\0';
  ParseAll(text.get(), 0);
  if (memchr(data, 0, size) == nullptr) CheckRoundTrip(data, size);
  return 0;
}
