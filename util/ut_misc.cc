// Text hash, text comparators, field splitter, tokenizer and real-time clock.
#include "util/ut_misc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
// Position of the split in progress, shared by strtok_ok and UT_StringFields.
char *TokenPosition = nullptr;
}  // namespace

int32_t UT_StringHash(const char *text) {
  const size_t length = strlen(text);
  // Through unsigned char, a byte above 127 counts as 128 to 255 instead of going negative where
  // char is signed.
  const unsigned first = static_cast<unsigned char>(text[0]);
  return static_cast<int32_t>((first + length) & 0xFF);
}

int32_t UT_HashStringComp(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// qsort passes addresses of elements, and the elements are themselves pointers, hence one more
// dereference than in UT_HashStringComp.
int UT_HashStringSort(const void *a, const void *b) {
  return strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

char *strtok_ok(char *text, const char *delimiters) {
  return strtok_r(text, delimiters, &TokenPosition);
}

int32_t UT_StringFields(char *text, const char *delimiters, int32_t max_fields, int32_t *count,
                        char **fields) {
  *count = 0;
  // The loop stores before it compares the count, so a maximum of 0 would already write fields[0]
  // and never match.
  if (max_fields < 1) return 0;
  for (char *field = strtok_ok(text, delimiters); field != nullptr;
       field = strtok_ok(nullptr, delimiters)) {
    fields[(*count)++] = field;
    // Leaving before the next strtok_ok call keeps it from writing a terminator into the remaining
    // text.
    if (*count == max_fields) break;
  }
  return 0;
}

int32_t UT_ClockGetTime(uint32_t *seconds, uint32_t *nanoseconds) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  *seconds = static_cast<uint32_t>(now.tv_sec);
  *nanoseconds = static_cast<uint32_t>(now.tv_nsec);
  return 0;
}

double UT_MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool UT_ParseLong(const char *text, long min, long max, long *out) {
  if (text == nullptr) return false;
  // strtol would skip white space before the number.
  const char *digits = *text == '-' || *text == '+' ? text + 1 : text;
  // Demanding a digit here also rejects "", "-" and "+-5".
  if (*digits < '0' || *digits > '9') return false;
  char *end = nullptr;
  // strtol reports overflow through errno but never clears it, so an older error would reject a
  // good number.
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}
