// Small stateless helpers shared by the libraries: an 8-bit text hash, the two text comparators
// that fit the dynamic arrays, a field splitter, a tokenizer with its own saved position, the
// real-time clock and the strict reading of a whole number.
#pragma once

#include <cstdint>

// (first byte + length) mod 256; the empty text hashes to 0.
int32_t UT_StringHash(const char *text);

// Search comparator for arrays of texts (element, key): strcmp(a, b).
int32_t UT_HashStringComp(const void *a, const void *b);

// Sort comparator (qsort convention) for arrays of texts: strcmp(*a, *b) on pointers to slots.
int UT_HashStringSort(const void *a, const void *b);

// Splits `text` in place at bytes of `delimiters` into at most `max_fields` non-empty fields
// (pointers into `text`, stored in `fields`); the text after the last field taken is left
// untouched. A maximum below 1 gives count 0 and leaves the text untouched. Returns 0.
// Shares the saved position of strtok_ok: one split at a time per process.
int32_t UT_StringFields(char *text, const char *delimiters, int32_t max_fields, int32_t *count,
                        char **fields);

// strtok_r with a position saved in this module: a text starts a new split, null continues it.
// Returns the next field, or null when none is left. Not thread-safe (one shared position).
char *strtok_ok(char *text, const char *delimiters);

// Real-time clock, whole seconds since the epoch and nanoseconds within the second. Returns 0.
int32_t UT_ClockGetTime(uint32_t *seconds, uint32_t *nanoseconds);

// The monotonic clock in seconds, for intervals and pacing.
double UT_MonotonicSeconds();

// A whole decimal number from `min` to `max`: an optional sign and digits, nothing before or
// after them (no white space), within range. True with the value in `*out`; false for
// anything else (null, empty, overflow), `*out` then unchanged.
bool UT_ParseLong(const char *text, long min, long max, long *out);
