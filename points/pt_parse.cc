// Point records and their text, "bp" and "hp" encodings.
//
// 1. A record owns its string value and nothing else. Every path that replaces or drops the
//    value of a string record frees it first; after any failure the value is null.
// 2. Binary fields are encoded and decoded one by one, little-endian, at the offsets of the
//    fixed part. No C++ record is copied to or from the wire: pointers do not travel.
// 3. A reader never looks at more than the `length` bytes it was given, never writes more than
//    `name_size` bytes of name, and changes nothing but the freed string value unless the
//    binary record is whole and valid.
#include "points/pt_parse.h"

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/me_util.h"
#include "util/ut_le.h"
#include "util/ut_lisp.h"
#include "util/ut_misc.h"

namespace {

// strtol(text, nullptr, 10) and strtod(text, nullptr), with a fast path for a field that is
// one plain number and nothing else, the form every writer of records uses. Anything else
// (white space, a plus sign, trailing text, a hexadecimal or out-of-range number) goes to the C
// library, so every field reads as it always did.
long FieldLong(const char *text) {
  long v = 0;
  const char *end = text + strlen(text);
  const auto r = std::from_chars(text, end, v, 10);
  return r.ec == std::errc() && r.ptr == end && end != text ? v : strtol(text, nullptr, 10);
}

double FieldReal(const char *text) {
  // Infinities and NaNs (with their payloads) stay with strtod.
  const size_t n = strlen(text);
  if (n == 0 || strspn(text, "0123456789.eE+-") != n) return strtod(text, nullptr);
  double v = 0;
  const auto r = std::from_chars(text, text + n, v);
  return r.ec == std::errc() && r.ptr == text + n ? v : strtod(text, nullptr);
}

constexpr int32_t kMaxTextFields = 16;
constexpr int32_t kDefaultFieldCount = 4;  // head, name, type, value
constexpr int32_t kStampFieldCount = 8;    // ... conf, security, locked, seconds
constexpr int32_t kFullFieldCount = 9;     // ... nanoseconds
constexpr int16_t kDefaultConf = 100;
constexpr size_t kMaxLength16 = 0xFFFF;  // name and data lengths travel in 16 bits

constexpr int32_t CommonPointSize() {
  return PT_COMMON_SIZE;
}

// Offsets in the fixed part. Bytes 2-3 and 14-15 are padding, 16-19 stand for the name
// pointer and 24-27 for the cached server task; all of them are written as zero.
constexpr int kOffType = 0;
constexpr int kOffValue = 4;
constexpr int kOffConf = 12;
constexpr int kOffLocked = 20;
constexpr int kOffSecurity = 22;
constexpr int kOffSeconds = 28;
constexpr int kOffNanoseconds = 32;
constexpr int kOffNameLength = 36;
constexpr int kOffDataLength = 38;
static_assert(kOffNanoseconds + 4 == CommonPointSize());
static_assert(kOffDataLength + 2 == PT_FIXED_SIZE);

bool IsBinaryPrefix(const char *data, int32_t length) {
  return length >= PT_PREFIX_SIZE && (data[0] == 'b' || data[0] == 'h') && data[1] == 'p';
}

void FreeString(PT_Point *point) {
  if (point->type == PT_STRING && point->value.str != nullptr) {
    ME_Free(point->value.str);
    point->value.str = nullptr;
  }
}

// Bytes of data that follow the name: the string value without terminator.
size_t DataLength(const PT_Point *point) {
  switch (point->type) {
    case PT_STRING:
      return point->value.str == nullptr ? 0 : strlen(point->value.str);
    case PT_REAL:
    case PT_INTEGER:
      return 0;
    default:
      printf("Bad point type in binary point write.\n");
      return 0;
  }
}

void FillBinPoint(uint8_t *fixed, const PT_Point *point, int32_t security, size_t name_length,
                  size_t data_length) {
  memset(fixed, 0, PT_FIXED_SIZE);
  UT_PutLE16(fixed + kOffType, static_cast<uint16_t>(point->type));
  if (point->type == PT_REAL) {
    UT_PutLE64(fixed + kOffValue, std::bit_cast<uint64_t>(point->value.real));
  } else if (point->type == PT_INTEGER) {
    UT_PutLE32(fixed + kOffValue, static_cast<uint32_t>(point->value.integer));
  }
  UT_PutLE16(fixed + kOffConf, static_cast<uint16_t>(point->conf));
  UT_PutLE16(fixed + kOffLocked, static_cast<uint16_t>(point->locked));
  UT_PutLE16(fixed + kOffSecurity, static_cast<uint16_t>(security));
  UT_PutLE32(fixed + kOffSeconds, point->seconds);
  UT_PutLE32(fixed + kOffNanoseconds, point->nanoseconds);
  UT_PutLE16(fixed + kOffNameLength, static_cast<uint16_t>(name_length));
  UT_PutLE16(fixed + kOffDataLength, static_cast<uint16_t>(data_length));
}

char HexDig(unsigned nibble) {
  return "0123456789abcdef"[nibble & 0xF];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A base-16 conversion of two digits that stops at the first non-digit: "4z" is 4, "z4" is 0.
uint8_t Hex2ToInt(const char *digits) {
  int value = 0;
  for (int i = 0; i < 2; ++i) {
    const int d = HexValue(digits[i]);
    if (d < 0) break;
    value = value * 16 + d;
  }
  return static_cast<uint8_t>(value);
}

// Writes n bytes raw or as digit pairs within `room`; the bytes written, or -1 when not all
// of them fit.
int32_t WriteBinData(char *out, int32_t room, const uint8_t *bytes, size_t n, int32_t form) {
  switch (form) {
    case PT_FORMAT_RAW:
      if (n > static_cast<size_t>(room)) return -1;
      memcpy(out, bytes, n);
      return static_cast<int32_t>(n);
    case PT_FORMAT_HEX: {
      size_t i = 0;
      for (; i < n && room - static_cast<int64_t>(2 * i) >= 2; ++i) {
        out[2 * i] = HexDig(bytes[i] >> 4);
        out[2 * i + 1] = HexDig(bytes[i]);
      }
      return i == n ? static_cast<int32_t>(2 * n) : -1;
    }
    default:
      printf("Bad case in raw memory write to point buffer\n");
      return -1;
  }
}

int32_t WritePointData(char *out, int32_t room, const PT_Point *point, size_t data_length,
                       int32_t form) {
  if (point->type != PT_STRING || data_length == 0) return 0;
  return WriteBinData(out, room, reinterpret_cast<const uint8_t *>(point->value.str), data_length,
                      form);
}

void ReadBinData(uint8_t *out, const char *in, size_t n, int32_t form) {
  if (form == PT_FORMAT_RAW) {
    memcpy(out, in, n);
    return;
  }
  for (size_t i = 0; i < n; ++i) out[i] = Hex2ToInt(in + 2 * i);
}

// %a writes a space or vertical tab unescaped: such a word would not read back as one field.
bool IsOneField(const char *word) {
  return word != nullptr && word[0] != '\0' && strpbrk(word, " \v") == nullptr;
}

int32_t WriteTextPoint(const char *head, int32_t security, const PT_Point *point, char *out,
                       int32_t size) {
  if (size < 1 || !IsOneField(head) || !IsOneField(point->name)) return -1;
  const int type = point->type;
  const int conf = point->conf;
  const int locked = point->locked;
  const long seconds = static_cast<long>(point->seconds);
  const long nanoseconds = static_cast<long>(point->nanoseconds);
  int status;
  switch (point->type) {
    case PT_STRING:
      status = UT_LispString(out, size, "(%a %a %d %s %d %d %d %ld %ld)", head, point->name, type,
                             point->value.str == nullptr ? "" : point->value.str, conf,
                             static_cast<int>(security), locked, seconds, nanoseconds);
      break;
    case PT_REAL:
      status = UT_LispString(out, size, "(%a %a %d %g %d %d %d %ld %ld)", head, point->name, type,
                             point->value.real, conf, static_cast<int>(security), locked, seconds,
                             nanoseconds);
      break;
    case PT_INTEGER:
      status = UT_LispString(out, size, "(%a %a %d %d %d %d %d %ld %ld)", head, point->name, type,
                             static_cast<int>(point->value.integer), conf,
                             static_cast<int>(security), locked, seconds, nanoseconds);
      break;
    default:
      return -1;
  }
  return status == 0 ? static_cast<int32_t>(strlen(out)) : -1;
}

int32_t WriteBinaryPoint(int32_t security, const PT_Point *point, char *out, int32_t size,
                         int32_t form) {
  if (size < PT_PREFIX_SIZE || point->name == nullptr) return -1;
  const size_t name_length = strlen(point->name);
  const size_t data_length = DataLength(point);
  if (name_length > kMaxLength16 || data_length > kMaxLength16) return -1;

  uint8_t fixed[PT_FIXED_SIZE];
  FillBinPoint(fixed, point, security, name_length, data_length);
  out[0] = form == PT_FORMAT_RAW ? 'b' : 'h';
  out[1] = 'p';
  char *pos = out + PT_PREFIX_SIZE;
  int32_t left = size - PT_PREFIX_SIZE;

  int32_t n = WriteBinData(pos, left, fixed, PT_FIXED_SIZE, form);
  if (n < 0) return -1;
  pos += n;
  left -= n;
  // The name is copied as it is in both forms.
  if (static_cast<size_t>(left) <= name_length) return -1;
  memcpy(pos, point->name, name_length);
  pos += name_length;
  left -= static_cast<int32_t>(name_length);
  n = WritePointData(pos, left, point, data_length, form);
  if (n < 0) return -1;
  pos += n;
  *pos = '\0';  // may be out[size]: the caller's buffer holds size + 1 bytes
  return static_cast<int32_t>(pos - out);
}

int32_t ReadTextPoint(PT_Point *point, char *name, int32_t name_size, char *text, char **rest) {
  // A record of more fields than a record may hold is refused whole, and the read goes on after
  // it: one field more than the limit tells it, and where its list ends is found before the
  // parse changes the text. Without parentheses the record runs to the end of the text.
  char *list_end = const_cast<char *>(UT_LispListEnd(text));
  char *fields[kMaxTextFields + 1];
  int32_t count = 0;
  char *stop = UT_LispParse(text, kMaxTextFields + 1, &count, fields);
  if (count > kMaxTextFields) {
    if (rest != nullptr) *rest = list_end != nullptr ? list_end : stop + strlen(stop);
    return 1;
  }
  char *name_field = nullptr;
  int32_t result = PT_ReadPointCommand(point, &name_field, count, fields);
  // The name is copied once the record has its fields, also when its type is unknown.
  if (name_field != nullptr && name != nullptr) {
    const size_t n = strlen(name_field);
    if (name_size < 1 || n >= static_cast<size_t>(name_size)) {
      FreeString(point);
      result = 1;
    } else {
      memmove(name, name_field, n + 1);
    }
  }
  if (rest != nullptr) *rest = stop;
  return result;
}

}  // namespace

int32_t PT_FormatPoint(const char *head, int32_t security, const PT_Point *point, char *out,
                       int32_t size, int32_t selector) {
  if (point == nullptr || out == nullptr) return -1;
  if (selector & PT_FORMAT_OWN_SECURITY) security = point->security;
  if (selector & PT_FORMAT_RAW) return WriteBinaryPoint(security, point, out, size, PT_FORMAT_RAW);
  if (selector & PT_FORMAT_HEX) return WriteBinaryPoint(security, point, out, size, PT_FORMAT_HEX);
  return WriteTextPoint(head, security, point, out, size);
}

int32_t PT_ParsePointData(PT_Point *point, char *name, int32_t name_size, char *data,
                          int32_t length, char **rest) {
  if (rest != nullptr) *rest = nullptr;
  if (point == nullptr || data == nullptr || length < 0) return 1;
  FreeString(point);
  if (IsBinaryPrefix(data, length))
    return PT_ReadBinaryPoint(point, name, name_size, data, length, rest);
  // The expression parser runs to the terminator, which must lie within what was received.
  if (memchr(data, '\0', static_cast<size_t>(length)) == nullptr) return 1;
  return ReadTextPoint(point, name, name_size, data, rest);
}

int32_t PT_ParsePointString(PT_Point *point, char *name, int32_t name_size, char *text,
                            char **rest) {
  const size_t length = text == nullptr ? 0 : strlen(text);
  if (text == nullptr || length >= INT32_MAX) {
    if (rest != nullptr) *rest = nullptr;
    return 1;
  }
  // The terminator ends the text but is no part of a binary record.
  if (IsBinaryPrefix(text, static_cast<int32_t>(length))) {
    return PT_ReadBinaryPoint(point, name, name_size, text, static_cast<int32_t>(length), rest);
  }
  return PT_ParsePointData(point, name, name_size, text, static_cast<int32_t>(length + 1), rest);
}

int32_t PT_ReadBinaryPoint(PT_Point *point, char *name, int32_t name_size, char *data,
                           int32_t length, char **rest) {
  if (rest != nullptr) *rest = nullptr;
  if (point == nullptr || data == nullptr) return 1;
  FreeString(point);
  if (!IsBinaryPrefix(data, length)) return 1;
  const int32_t form = data[0] == 'b' ? PT_FORMAT_RAW : PT_FORMAT_HEX;
  const size_t per_byte = form == PT_FORMAT_RAW ? 1 : 2;
  const char *pos = data + PT_PREFIX_SIZE;
  size_t left = static_cast<size_t>(length - PT_PREFIX_SIZE);

  uint8_t fixed[PT_FIXED_SIZE];
  if (left < PT_FIXED_SIZE * per_byte) return 1;
  ReadBinData(fixed, pos, PT_FIXED_SIZE, form);
  pos += PT_FIXED_SIZE * per_byte;
  left -= PT_FIXED_SIZE * per_byte;

  const uint16_t name_length = UT_GetLE16(fixed + kOffNameLength);
  const uint16_t data_length = UT_GetLE16(fixed + kOffDataLength);
  if (name_length > PT_MAX_NAME) {
    printf("Bad name length on point name: %d\n", static_cast<int16_t>(name_length));
  }
  if (data_length > PT_LIKELY_DATA) {
    printf("Unlikely length on point data: %d\n", static_cast<int16_t>(data_length));
  }
  const int16_t type = static_cast<int16_t>(UT_GetLE16(fixed + kOffType));
  if (type != PT_STRING && type != PT_REAL && type != PT_INTEGER) return 1;
  // Real and integer points carry their value in the fixed part: no data follows the name.
  const size_t data_bytes = type == PT_STRING ? data_length * per_byte : 0;
  if (left < name_length || left - name_length < data_bytes) return 1;
  // From here the record's lengths hold within the data: a record refused now is stepped over.
  char *after = const_cast<char *>(pos) + name_length + data_bytes;
  if (name != nullptr && name_length >= name_size) {
    if (rest != nullptr) *rest = after;
    return 1;
  }

  char *text = nullptr;
  if (type == PT_STRING) {
    text = static_cast<char *>(ME_Malloc(data_length + 1));
    if (text == nullptr) {
      if (rest != nullptr) *rest = after;
      return 1;
    }
  }
  PT_RawCopy(point, reinterpret_cast<const char *>(fixed));
  if (name != nullptr) {
    memcpy(name, pos, name_length);
    name[name_length] = '\0';
  }
  pos += name_length;
  if (type == PT_STRING) {
    ReadBinData(reinterpret_cast<uint8_t *>(text), pos, data_length, form);
    text[data_length] = '\0';
    point->value.str = text;
  }
  if (rest != nullptr) *rest = after;
  return 0;
}

bool PT_BinaryName(const char *data, int32_t length, const char **name, int32_t *name_length) {
  int32_t record = 0;
  return PT_BinaryName(data, length, name, name_length, &record);
}

bool PT_BinaryName(const char *data, int32_t length, const char **name, int32_t *name_length,
                   int32_t *record_length) {
  if (record_length != nullptr) *record_length = -1;
  if (data == nullptr || name == nullptr || name_length == nullptr || record_length == nullptr) {
    return false;
  }
  if (!IsBinaryPrefix(data, length)) return false;
  const int32_t form = data[0] == 'b' ? PT_FORMAT_RAW : PT_FORMAT_HEX;
  const size_t per_byte = form == PT_FORMAT_RAW ? 1 : 2;
  const size_t left = static_cast<size_t>(length - PT_PREFIX_SIZE);
  if (left < PT_FIXED_SIZE * per_byte) return false;
  uint8_t fixed[PT_FIXED_SIZE];
  ReadBinData(fixed, data + PT_PREFIX_SIZE, PT_FIXED_SIZE, form);
  const size_t n = UT_GetLE16(fixed + kOffNameLength);
  if (left - PT_FIXED_SIZE * per_byte < n) return false;
  const char *first = data + PT_PREFIX_SIZE + PT_FIXED_SIZE * per_byte;
  const void *zero = memchr(first, '\0', n);
  *name = first;
  *name_length =
      static_cast<int32_t>(zero != nullptr ? static_cast<const char *>(zero) - first : n);
  const bool string = static_cast<int16_t>(UT_GetLE16(fixed + kOffType)) == PT_STRING;
  const size_t data_bytes = string ? UT_GetLE16(fixed + kOffDataLength) * per_byte : 0;
  *record_length =
      left - PT_FIXED_SIZE * per_byte - n < data_bytes
          ? -1
          : static_cast<int32_t>(PT_PREFIX_SIZE + PT_FIXED_SIZE * per_byte + n + data_bytes);
  return true;
}

int32_t PT_ParsePointString(PT_Point *point, char *name, char *text, char **rest) {
  return PT_ParsePointString(point, name, PT_NAME_AREA_SIZE, text, rest);
}

int32_t PT_ReadBinaryPoint(PT_Point *point, char *name, char *data, char **rest) {
  // The hexadecimal form is text up to its terminator; the raw form is as long as its lengths
  // say, once its fixed part is read.
  int32_t length = 0;
  if (data != nullptr && IsBinaryPrefix(data, 2)) {
    if (data[0] == 'h') {
      length = static_cast<int32_t>(strnlen(data, INT32_MAX));
    } else {
      const auto *fixed = reinterpret_cast<const uint8_t *>(data + PT_PREFIX_SIZE);
      const bool string = static_cast<int16_t>(UT_GetLE16(fixed + kOffType)) == PT_STRING;
      length = PT_PREFIX_SIZE + PT_FIXED_SIZE + UT_GetLE16(fixed + kOffNameLength) +
               (string ? UT_GetLE16(fixed + kOffDataLength) : 0);
    }
  }
  return PT_ReadBinaryPoint(point, name, PT_NAME_AREA_SIZE, data, length, rest);
}

int32_t PT_ReadPointCommand(PT_Point *point, char **name_field, int32_t count, char **fields) {
  if (point == nullptr || fields == nullptr) return 1;
  // Conf, security, locked and seconds come as a group or not at all.
  if (count < kDefaultFieldCount || (count > kDefaultFieldCount && count < kStampFieldCount)) {
    return 1;
  }
  if (name_field != nullptr) *name_field = fields[1];
  FreeString(point);
  point->type = static_cast<int16_t>(FieldLong(fields[2]));
  if (count == kDefaultFieldCount) {
    point->conf = kDefaultConf;
    point->security = 0;
    point->locked = 0;
    point->seconds = static_cast<uint32_t>(time(nullptr));
    point->nanoseconds = 0;
  } else {
    point->conf = static_cast<int16_t>(FieldLong(fields[4]));
    point->security = static_cast<int16_t>(FieldLong(fields[5]));
    point->locked = static_cast<int16_t>(FieldLong(fields[6]));
    point->seconds = static_cast<uint32_t>(FieldLong(fields[7]));
    point->nanoseconds = count >= kFullFieldCount ? static_cast<uint32_t>(FieldLong(fields[8])) : 0;
  }
  switch (point->type) {
    case PT_STRING:
      // The field points into the caller's text: the record keeps its own copy.
      point->value.str = ME_Strsav(fields[3]);
      return point->value.str == nullptr ? 1 : 0;
    case PT_REAL:
      point->value.real = FieldReal(fields[3]);
      return 0;
    case PT_INTEGER:
      point->value.integer = static_cast<int32_t>(FieldLong(fields[3]));
      return 0;
    default:
      return 1;
  }
}

void PT_RawCopy(PT_Point *point, const char *common) {
  if (point == nullptr || common == nullptr) return;
  FreeString(point);
  const uint8_t *b = reinterpret_cast<const uint8_t *>(common);
  point->type = static_cast<int16_t>(UT_GetLE16(b + kOffType));
  if (point->type == PT_REAL) {
    point->value.real = std::bit_cast<double>(UT_GetLE64(b + kOffValue));
  } else if (point->type == PT_INTEGER) {
    point->value.integer = static_cast<int32_t>(UT_GetLE32(b + kOffValue));
  } else {
    point->value.str = nullptr;  // a pointer that travelled means nothing here
  }
  point->conf = static_cast<int16_t>(UT_GetLE16(b + kOffConf));
  point->locked = static_cast<int16_t>(UT_GetLE16(b + kOffLocked));
  point->security = static_cast<int16_t>(UT_GetLE16(b + kOffSecurity));
  point->seconds = UT_GetLE32(b + kOffSeconds);
  point->nanoseconds = UT_GetLE32(b + kOffNanoseconds);
}

void PT_SetCurrentTime(PT_Point *point, int32_t force) {
  if (point == nullptr) return;
  if (force != 0 || (point->seconds == 0 && point->nanoseconds == 0)) {
    UT_ClockGetTime(&point->seconds, &point->nanoseconds);
  }
}

void PT_ClearPoint(PT_Point *point) {
  if (point == nullptr) return;
  FreeString(point);
  char *name = point->name;
  *point = PT_Point{};
  point->name = name;
}

void PT_DestroyPoint(PT_Point *point) {
  if (point == nullptr) return;
  PT_ClearPoint(point);
  ME_Free(point);
}
