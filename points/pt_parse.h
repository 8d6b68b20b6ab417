// Point records and their three encodings: expression text, raw binary ("bp") and
// hexadecimal ("hp"). The point server client writes every command that carries a value with
// PT_FormatPoint and decodes every reply and report with PT_ParsePointString /
// PT_ParsePointData; the historian reads its live samples through the same decoder.
#pragma once

#include <cstdint>

struct IP_Task;  // task record of the message layer; only its address is kept here

// Value types.
constexpr int16_t PT_STRING = 0;
constexpr int16_t PT_REAL = 1;
constexpr int16_t PT_INTEGER = 2;

// Format selector bits of PT_FormatPoint; the point server client's format numbers
// (1 text, 2 raw binary, 4 hexadecimal) are used directly as a selector.
constexpr int32_t PT_FORMAT_TEXT = 1;          // neither 2 nor 4: expression text
constexpr int32_t PT_FORMAT_RAW = 2;           // "bp" form
constexpr int32_t PT_FORMAT_HEX = 4;           // "hp" form; ignored when PT_FORMAT_RAW is set
constexpr int32_t PT_FORMAT_OWN_SECURITY = 8;  // write the record's security, not the caller's

// Binary layout: the prefix, a 40-byte fixed part whose first 36 bytes are the common part,
// then the name and the data.
constexpr int32_t PT_PREFIX_SIZE = 2;
constexpr int32_t PT_COMMON_SIZE = 36;
constexpr int32_t PT_FIXED_SIZE = 40;
constexpr int32_t PT_MAX_NAME = 256;                    // longest name a binary reader accepts
constexpr int32_t PT_NAME_AREA_SIZE = PT_MAX_NAME + 1;  // area that takes every binary name
constexpr int32_t PT_LIKELY_DATA = 4096;  // longer string data is read, with a warning

// One point in memory. The record owns its string value (ME_Malloc / ME_Strsav, freed with
// ME_Free); `name` and `server` belong to whoever set them and are never freed here.
struct PT_Point {
  int16_t type;  // PT_STRING, PT_REAL or PT_INTEGER
  union {
    char *str;  // owned, may be null
    double real;
    int32_t integer;
  } value;
  int16_t conf;
  char *name;
  int16_t locked;
  int16_t security;
  IP_Task *server;  // cached point server task, set by the point server client
  uint32_t seconds;
  uint32_t nanoseconds;
  uint8_t tail[32];  // reserved; cleared with the record, not used otherwise
};

// Writes `point` into `out` in the form `selector` asks for, followed by a terminator.
// `head` is the first word of the text form ("write" for the point server client); `security`
// is written unless PT_FORMAT_OWN_SECURITY is set. Text form: `size` counts the terminator.
// Binary forms: up to `size` bytes and a terminator after them, so `out` must hold size + 1
// bytes (a message buffer's capacity has that spare byte). Returns the bytes written without
// the terminator, or -1 when the output does not fit, the type is unknown (text form), or the
// head word or name is empty or holds a space or vertical tab (text form: it would not read
// back as one field); what was written before stays in `out`.
int32_t PT_FormatPoint(const char *head, int32_t security, const PT_Point *point, char *out,
                       int32_t size, int32_t selector);

// Reads one record from `data`, of which `length` bytes may be read; a report's data length
// counts its final zero byte. The text form is changed in place while it is parsed and needs
// its terminator within `length`. `name`, when not null, receives the point name and its
// terminator and holds `name_size` bytes; without it the record keeps its own name. `rest`,
// when not null, receives the position after the record (after a refused text record too, so
// a reader can step over it; a binary record refused for its name or for memory is stepped
// over as well), or null when nothing more can be read: a binary record whose fixed part is
// refused or that crosses the end, or a text without terminator. Returns 0, or 1 when the
// record is refused: fewer than 4, 5 to 7 or more than 16 text fields (the whole record), an
// unknown type, a name that does not fit `name`, a binary record that crosses the end. A text
// record of 4 or more fields that fails on its type still leaves its name in `name`. After a
// failure the string value is null.
int32_t PT_ParsePointData(PT_Point *point, char *name, int32_t name_size, char *data,
                          int32_t length, char **rest);

// PT_ParsePointData over a terminated text. A raw binary record holds zero bytes, so it can
// only be read with its length through PT_ParsePointData.
int32_t PT_ParsePointString(PT_Point *point, char *name, int32_t name_size, char *text,
                            char **rest);
// The same with a name buffer (may be null) of PT_NAME_AREA_SIZE bytes.
int32_t PT_ParsePointString(PT_Point *point, char *name, char *text, char **rest);

// Reads a binary record ("bp" or "hp" prefix) from `length` bytes of `data`; results as above.
// Nothing is changed but the freed string value unless the whole record is valid.
int32_t PT_ReadBinaryPoint(PT_Point *point, char *name, int32_t name_size, char *data,
                           int32_t length, char **rest);
// The same without a length, for a record the caller holds whole in memory: an "hp" record up
// to its terminator, a "bp" record as long as its fixed part says (the fixed part is read to
// learn it). `name` (may be null) holds PT_NAME_AREA_SIZE bytes. Data received from elsewhere
// goes through the form with its length.
int32_t PT_ReadBinaryPoint(PT_Point *point, char *name, char *data, char **rest);

// The point name of the binary record in `length` bytes of `data`, where it lies in the record:
// *name at its first byte, *name_length its bytes before the first zero byte, as the name a
// decode copies out reads. For a reader that looks the name up without reading back the copy it
// just made. False when the bytes hold no binary prefix, fixed part and name.
bool PT_BinaryName(const char *data, int32_t length, const char **name, int32_t *name_length);
// The same, and the bytes of the whole record into *record_length, -1 when its string data
// crosses the end (or there is no name). Only the lengths are checked: the decode decides
// whether the record is good.
bool PT_BinaryName(const char *data, int32_t length, const char **name, int32_t *name_length,
                   int32_t *record_length);

// Decodes `count` fields from UT_LispParse: head word, name, type, value, then either nothing
// (defaults: conf 100, security 0, locked 0, seconds now, nanoseconds 0) or conf, security,
// locked, seconds and optionally nanoseconds. `*name_field`, when asked for, points at the
// name field. A string value becomes an owned copy. Returns 0, or 1 for fewer than 4 or 5 to 7
// fields (record unchanged) and for an unknown type (the fields before the value stay stored).
int32_t PT_ReadPointCommand(PT_Point *point, char **name_field, int32_t count, char **fields);

// Copies the 36-byte common part at `common`, in the binary layout, into the record, keeping
// its name and cached server task. A string value comes back null (no pointer travels); the
// old string value is freed.
void PT_RawCopy(PT_Point *point, const char *common);

// Stamps the record with the real-time clock when it has no time stamp or `force` is nonzero.
void PT_SetCurrentTime(PT_Point *point, int32_t force);

// Frees the string value and zeroes the record, keeping its name pointer. Null: nothing.
void PT_ClearPoint(PT_Point *point);

// PT_ClearPoint, then ME_Free of the record itself. Null: nothing.
void PT_DestroyPoint(PT_Point *point);
