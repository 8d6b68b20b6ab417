// Status codes that tasks return in the status of a reply header and that the point server client
// returns from its commands, their texts, and the replaceable process-wide error reporter.
#pragma once

#include <cstdint>

constexpr int32_t ST_OK = 0;               // "No error"
constexpr int32_t ST_ERROR = 1;            // "Error"
constexpr int32_t ST_NO_TASK = 2;          // "No such task"
constexpr int32_t ST_NO_MESSAGE = 3;       // "No message available"
constexpr int32_t ST_WOULD_BLOCK = 4;      // "Action would block"
constexpr int32_t ST_INTERRUPTED = 5;      // "Action was interrupted"
constexpr int32_t ST_QUEUE_FULL = 6;       // "Queue is full"
constexpr int32_t ST_LOCKED = 7;           // "Point is locked"
constexpr int32_t ST_SECURITY = 8;         // "Insufficient security level"
constexpr int32_t ST_NO_POINT = 9;         // "Point does not exist"
constexpr int32_t ST_INSIGNIFICANT = 10;   // "Value change was insignificant"
constexpr int32_t ST_UNKNOWN = 11;         // "Unknown error"
constexpr int32_t ST_NO_QUEUE = 12;        // "Target task has no queue, or queue server is absent"
constexpr int32_t ST_BAD_COMMAND = 13;     // "Command not found or syntax error"
constexpr int32_t ST_REPLY_COMPLETE = 14;  // "Reply complete"
constexpr int32_t ST_POINT_EXISTS = 20;    // "Point exists"; 15 to 19 are unassigned

// The constant text of a status code; "Unknown status" for every unassigned value. Never null.
const char *ST_StatusName(int32_t code);

// printf-style reporter: formats to standard output, adding nothing. Returns 0.
int ST_DefaultError(const char *format, ...);

// The process-wide reporter, initially ST_DefaultError. No code of the system calls through it.
extern int (*ST_Errorf)(const char *format, ...);
