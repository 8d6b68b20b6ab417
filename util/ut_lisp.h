// Expression text: the parenthesised text of atoms, quoted strings and nested lists in which every
// text message is written. A printf-like writer that quotes and escapes, an in-place parser that
// splits one expression into field pointers, and a reader that takes one expression from a stream.
// Used by the message layer, the point record codec, the point server and name server clients.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

// Writer results.
constexpr int32_t UT_LISP_OK = 0;
constexpr int32_t UT_LISP_BAD_FORMAT = 1;  // a directive letter not in the table below
constexpr int32_t UT_LISP_NO_ROOM = 16;    // an item does not fit; enlarge and call again

// Writes `format` into `out` (`size` bytes, terminator included). Directives, taking their
// arguments in order:
//   %a  const char *  the text, escaped, without quotes
//   %s  const char *  the text, escaped, between double quotes
//   %d  %i  int       decimal
//   %ld %li long      decimal. The argument is a C `long` (64 bits on Linux): every caller passes
//                     exactly `long`, casting explicitly (static_cast<long>(x)), never an int32_t
//                     or an int64_t, so the argument list is never read at the wrong width.
//   %f  %g  double    "%.20g"
// An `l` after the percent sign is accepted before every letter; it matters only for d and i.
// Other bytes of the format are copied unchanged. Escaped bytes: tab \t, newline \n, form feed \f,
// carriage return \r, \" \( \) and \\. Each item is checked against its worst case (every byte of
// a text escaped) before it is written, so 16 can come back although the text would have fitted.
// Returns 0, 1 (after printing "Bad format in lisp string: <format>" to standard output) or 16.
// The output is always terminated (when size >= 1) after the last complete item.
int32_t UT_VLispString(char *out, int32_t size, const char *format, va_list args);
int32_t UT_LispString(char *out, int32_t size, const char *format, ...);

// Splits one expression of `text` in place into at most `max_fields` fields: `fields[i]` point
// into `text`, which is changed (terminators over delimiters, escapes converted in atoms and
// quoted strings; nested lists keep their escapes for a later parse of the field). The outer
// parentheses are optional. Never reads past the terminator of `text`. Returns the position where
// parsing stopped: just past the closing parenthesis of the list (or of an atom that ended at
// it), just past the last field taken when `max_fields` was reached, else the end of the text.
// `fields` must have room for `max_fields` entries. Allocates nothing.
char *UT_LispParse(char *text, int32_t max_fields, int32_t *count, char **fields);

// Where the list that `text` begins with (after white space) ends: just past its closing
// parenthesis, or the end of the text when it is not closed; null when the text does not begin
// with a list. Lexes as UT_LispParse does, reads up to the terminator at most, changes nothing.
// Lets a reader step over a list that UT_LispParse left part-way.
const char *UT_LispListEnd(const char *text);

// Reads one expression (a list, a quoted string or an atom) from `stream` into `buffer`, skipping
// white space and comment lines that begin with ';'. Stores at most `size` bytes, terminator
// included. An atom or a quoted string that reaches the limit ends there, the rest stays unread;
// a list that does not fit is cut, and the rest of that list is consumed from the stream so the
// next call starts at the next expression. Returns a pointer to the stored terminator, or null at
// end of stream (or when `size` < 1). Blocks as the stream's reads do.
char *UT_ReadLispExpression(char *buffer, int32_t size, FILE *stream);
