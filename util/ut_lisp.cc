// Expression text writer, in-place parser and stream reader.
//
// 1. The writer checks each item against its worst case before writing it, so a caller that gets
//    16 can enlarge its buffer and repeat with the same arguments; the output is terminated after
//    the last complete item whatever happens.
// 2. The parser reads nothing beyond the terminator of its text and allocates nothing. Removing a
//    backslash shortens the field in place: the field is moved down over the removed bytes and
//    terminated; what lies between its new end and its old delimiter is dead space.
// 3. The stream reader stores at most `size` bytes, terminator included, and never reads a byte
//    that it neither stores nor is allowed to drop (the rest of an over-long list is consumed, the
//    rest of an over-long atom or quoted string stays in the stream).
#include "util/ut_lisp.h"

#include <cctype>
#include <charconv>
#include <cstring>

namespace {

constexpr int kNumberScratch = 32;  // the longest "%.20g" text has 27 characters

bool IsAtomEnd(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '(' || c == ')';
}

// The escaped form of one byte, or 0 when the byte is written unchanged.
char EscapeLetter(char c) {
  switch (c) {
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    case '"':
    case '(':
    case ')':
    case '\\':
      return c;
    default:
      return 0;
  }
}

// Writes the escaped form of `text` at `out` (no terminator); returns the bytes written. The
// caller has checked that twice the length fits.
int32_t WriteQuoted(char *out, const char *text) {
  char *w = out;
  for (const char *p = text; *p != '\0'; ++p) {
    const char letter = EscapeLetter(*p);
    if (letter != 0) {
      *w++ = '\\';
      *w++ = letter;
    } else {
      *w++ = *p;
    }
  }
  return static_cast<int32_t>(w - out);
}

// The value of the byte after a backslash. The terminator stays the terminator: the text ends
// there and the backslash is dropped.
char EscapeChar(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'f':
      return '\f';
    default:
      return c;
  }
}

char *SkipWhite(char *p) {
  while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Scans an atom from `p` to its first unescaped delimiter (or the terminator), converting escapes
// in place. Returns the delimiter; the converted atom is terminated at `*end`.
char *SkipTo(char *p, char **end) {
  char *w = p;
  while (*p != '\0' && !IsAtomEnd(*p)) {
    if (*p == '\\') {
      ++p;
      if (*p == '\0') break;
      *w++ = EscapeChar(*p++);
    } else {
      *w++ = *p++;
    }
  }
  *end = w;
  return p;
}

// Finds the closing quote of a string whose first byte is `p`, stepping over escaped bytes.
// Returns the closing quote or the terminator when there is none.
char *FindQuote(char *p) {
  while (*p != '\0' && *p != '"') {
    if (*p == '\\' && p[1] != '\0') ++p;
    ++p;
  }
  return p;
}

// Converts the escapes of a quoted string that starts at `p`, in place, and terminates it.
// Returns the position after its closing quote, or null when the string is unterminated (it is
// then left as it is).
char *SkipFast(char *p) {
  char *quote = FindQuote(p);
  if (*quote == '\0') return nullptr;
  char *w = p;
  while (p < quote) {
    if (*p == '\\') {
      ++p;  // FindQuote saw to it that the escaped byte lies before the quote
      *w++ = EscapeChar(*p++);
    } else {
      *w++ = *p++;
    }
  }
  *w = '\0';
  return quote + 1;
}

// From the opening parenthesis at `p`, finds the matching closing one: quoted strings count as a
// whole and a byte after a backslash is not looked at. Returns it, or the terminator of the text.
char *SkipToClosing(char *p) {
  int depth = 0;
  for (; *p != '\0'; ++p) {
    if (*p == '\\') {
      if (p[1] == '\0') return p + 1;
      ++p;
    } else if (*p == '"') {
      p = FindQuote(p + 1);
      if (*p == '\0') break;
    } else if (*p == '(') {
      ++depth;
    } else if (*p == ')') {
      if (--depth == 0) return p;
    }
  }
  return p;
}

// Where the stream reader stores: at most size - 1 bytes, then the terminator.
struct Sink {
  char *buffer;
  int32_t room;  // bytes that may still be stored before the terminator
  int32_t used;

  bool Full() const { return room == 0; }
  void Put(int c) {
    if (room > 0) {
      buffer[used++] = static_cast<char>(c);
      --room;
    }
  }
};

// Stores a quoted run after its opening quote, through the closing quote. With `bounded` the run
// stops where the sink is full, leaving the rest in the stream; otherwise the rest is consumed.
void ReadTo(Sink *sink, FILE *stream, bool bounded) {
  while (!(bounded && sink->Full())) {
    const int c = fgetc(stream);
    if (c == EOF) return;
    sink->Put(c);
    if (c == '"') return;
    if (c == '\\') {
      if (bounded && sink->Full()) return;
      const int next = fgetc(stream);
      if (next == EOF) return;
      sink->Put(next);
    }
  }
}

// Stores the bytes of a list after its opening parenthesis through the matching closing one.
// Bytes beyond the sink's room are read and dropped, so the whole list leaves the stream.
void ReadToClosing(Sink *sink, FILE *stream) {
  int depth = 1;
  for (;;) {
    const int c = fgetc(stream);
    if (c == EOF) return;
    sink->Put(c);
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return;
    } else if (c == '"') {
      ReadTo(sink, stream, false);
    } else if (c == '\\') {
      const int next = fgetc(stream);
      if (next == EOF) return;
      sink->Put(next);
    }
  }
}

// Stores an atom from its first byte up to the first space, tab, newline or parenthesis, which
// goes back into the stream. A backslash keeps the byte after it in the atom, as the writer
// escaped it.
void ReadAtom(Sink *sink, FILE *stream, int first) {
  if (sink->Full()) return;  // no room at all: the first byte is dropped
  for (int c = first;;) {
    sink->Put(c);
    if (c == '\\' && !sink->Full()) {
      const int escaped = fgetc(stream);
      if (escaped == EOF) return;
      sink->Put(escaped);
    }
    c = fgetc(stream);
    if (c == EOF) return;
    // A delimiter, or the first byte that no longer fits, goes back into the stream.
    if (c == ' ' || c == '\t' || c == '\n' || c == '(' || c == ')' || sink->Full()) {
      ungetc(c, stream);
      return;
    }
  }
}

}  // namespace

int32_t UT_VLispString(char *out, int32_t size, const char *format, va_list args) {
  if (size < 1) return UT_LISP_NO_ROOM;  // not even the terminator fits
  int32_t result = UT_LISP_OK;
  char *w = out;
  int64_t remaining = size;
  const char *f = format;
  while (*f != '\0' && result == UT_LISP_OK) {
    if (*f != '%') {
      if (remaining > 1) {
        *w++ = *f;
        --remaining;
      } else {
        result = UT_LISP_NO_ROOM;
      }
      ++f;
      continue;
    }
    ++f;
    const bool is_long = *f == 'l';
    if (is_long) ++f;
    const char directive = *f;
    switch (directive) {
      case 'a':
      case 's': {
        const char *text = va_arg(args, const char *);
        if (text == nullptr) text = "";  // a missing text is written as the empty one
        const bool quoted = directive == 's';
        const int64_t worst = 2 * static_cast<int64_t>(strlen(text)) + (quoted ? 2 : 0);
        if (remaining <= worst) {
          result = UT_LISP_NO_ROOM;
          break;
        }
        int32_t n = 0;
        if (quoted) w[n++] = '"';
        n += WriteQuoted(w + n, text);
        if (quoted) w[n++] = '"';
        w += n;
        remaining -= n;
        break;
      }
      case 'd':
      case 'i':
      case 'f':
      case 'g': {
        // to_chars writes what snprintf's "%.20g", "%ld" and "%d" write, several times faster:
        // every record of a point report passes here seven times.
        char scratch[kNumberScratch];
        std::to_chars_result end;
        if (directive == 'f' || directive == 'g') {
          end = std::to_chars(scratch, scratch + sizeof scratch, va_arg(args, double),
                              std::chars_format::general, 20);
        } else if (is_long) {
          end = std::to_chars(scratch, scratch + sizeof scratch, va_arg(args, long));
        } else {
          end = std::to_chars(scratch, scratch + sizeof scratch, va_arg(args, int));
        }
        const int n = static_cast<int>(end.ptr - scratch);
        if (remaining <= n) {
          result = UT_LISP_NO_ROOM;
          break;
        }
        memcpy(w, scratch, static_cast<size_t>(n));
        w += n;
        remaining -= n;
        break;
      }
      default:
        printf("Bad format in lisp string: %s\n", format);
        result = UT_LISP_BAD_FORMAT;
        break;
    }
    if (directive != '\0') ++f;
  }
  *w = '\0';
  return result;
}

int32_t UT_LispString(char *out, int32_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t result = UT_VLispString(out, size, format, args);
  va_end(args);
  return result;
}

char *UT_LispParse(char *text, int32_t max_fields, int32_t *count, char **fields) {
  int32_t n = 0;
  char *p = SkipWhite(text);
  const bool is_list = *p == '(';
  if (is_list) ++p;
  bool stop = false;
  while (n < max_fields && !stop) {
    p = SkipWhite(p);
    if (*p == '\0') break;
    if (*p == '"') {
      fields[n++] = p + 1;
      char *after = SkipFast(p + 1);
      if (after == nullptr) {
        p += strlen(p);  // unterminated: the rest of the text is the field
        stop = true;
      } else {
        p = after;
      }
    } else if (*p == '(') {
      fields[n++] = p;
      char *closing = SkipToClosing(p);
      if (*closing == '\0') {
        p = closing;  // unbalanced: the rest of the text is the field
        stop = true;
      } else {
        // The byte after the list ends the field. When that byte is the end of the text, it is
        // already the terminator, and stepping over it would leave the text.
        p = closing + 1;
        if (*p != '\0') *p++ = '\0';
      }
    } else if (*p == ')' && is_list) {
      ++p;
      stop = true;
    } else {
      fields[n++] = p;
      char *end;
      char *delimiter = SkipTo(p, &end);
      stop = *delimiter == ')';
      const bool at_text_end = *delimiter == '\0';
      *end = '\0';
      p = at_text_end ? delimiter : delimiter + 1;
      if (!at_text_end) *delimiter = '\0';
    }
  }
  *count = n;
  return p;
}

const char *UT_LispListEnd(const char *text) {
  // Neither helper writes: they only walk the text.
  char *p = SkipWhite(const_cast<char *>(text));
  if (*p != '(') return nullptr;
  char *closing = SkipToClosing(p);
  return *closing == '\0' ? closing : closing + 1;
}

char *UT_ReadLispExpression(char *buffer, int32_t size, FILE *stream) {
  if (size < 1) return nullptr;
  Sink sink{buffer, size - 1, 0};
  for (;;) {
    int c = fgetc(stream);
    while (c != EOF && isspace(c)) c = fgetc(stream);
    if (c == EOF) return nullptr;
    if (c == ';') {
      while (c != EOF && c != '\n') c = fgetc(stream);
      continue;
    }
    if (c == '(') {
      const int next = fgetc(stream);
      if (next == EOF) return nullptr;  // a lone opening parenthesis at the end is no expression
      ungetc(next, stream);
      sink.Put(c);
      ReadToClosing(&sink, stream);
    } else if (c == '"') {
      sink.Put(c);
      ReadTo(&sink, stream, true);
    } else {
      ReadAtom(&sink, stream, c);
    }
    buffer[sink.used] = '\0';
    return buffer + sink.used;
  }
}
