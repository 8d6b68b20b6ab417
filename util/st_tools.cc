// Status code texts and the default error reporter.
#include "util/st_tools.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Turns a status number into constant text through a table indexed by code, with one code tested
// apart and a fallback for the rest, and supplies the printf-style reporter that a replaceable
// function pointer starts with.
constexpr const char *kUnknownStatus = "Unknown status";

// Indexed by code 0..14; 20 is handled on its own, 15..19 are unassigned.
constexpr const char *kStatusTexts[] = {
    "No error",
    "Error",
    "No such task",
    "No message available",
    "Action would block",
    "Action was interrupted",
    "Queue is full",
    "Point is locked",
    "Insufficient security level",
    "Point does not exist",
    "Value change was insignificant",
    "Unknown error",
    "Target task has no queue, or queue server is absent",
    "Command not found or syntax error",
    "Reply complete",
};
constexpr int32_t kStatusTextCount = sizeof kStatusTexts / sizeof kStatusTexts[0];
// Codes 0 to 14 need 15 texts; another number of entries stops the build.
static_assert(kStatusTextCount == ST_REPLY_COMPLETE + 1);

}  // namespace

const char *ST_StatusName(int32_t code) {
  // The lower bound matters because callers may pass -1.
  if (code >= 0 && code < kStatusTextCount) return kStatusTexts[code];
  if (code == ST_POINT_EXISTS) return "Point exists";
  return kUnknownStatus;
}

int ST_DefaultError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stdout, format, args);
  va_end(args);
  return 0;
}

int (*ST_Errorf)(const char *format, ...) = ST_DefaultError;
