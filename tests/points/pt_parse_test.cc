/*
 * Checks the point record code: writing a PT_Point as text, raw or hex bytes, reading records
 * back, and copying, stamping, clearing and destroying them. Many tests make a round trip: Format
 * writes a record into a buffer of a chosen size, Parse reads it from a block of exactly its
 * length, and ExpectSame compares the two. Others compare the bytes themselves, or cut and alter
 * them, to see what a refused read leaves behind and where the reader says the next record starts.
 * Records own their string values, and the Point destructor frees them at the end of a test.
 */
#include "points/pt_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "util/me_util.h"
#include "util/ut_lisp.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A record that frees its string value when it goes.
struct Point : PT_Point {
  // Zeroing matters for the destructor: type 0 is PT_STRING, so a record that a test never fills
  // is cleared as a string with a null value.
  Point() : PT_Point{} {}
  ~Point() { PT_ClearPoint(this); }
  // Two copies would hold the same string pointer and free it twice.
  Point(const Point &) = delete;
  Point &operator=(const Point &) = delete;
};

// An array and not a literal, as PT_Point::name is a char *. Its 14 characters count in the record
// sizes below.
char kName[] = "Ferolt_14_0117";

// The value is an allocated copy, as PT_ClearPoint frees it. An earlier string in the record is
// overwritten without being freed, so call this on a record that holds none.
void SetString(PT_Point *p, const char *text) {
  p->type = PT_STRING;
  p->value.str = ME_Strsav(text);
}

void Stamp(PT_Point *p, int16_t conf, int16_t security, int16_t locked, uint32_t seconds,
           uint32_t nanoseconds) {
  p->conf = conf;
  p->security = security;
  p->locked = locked;
  p->seconds = seconds;
  p->nanoseconds = nanoseconds;
}

// The bytes PT_FormatPoint wrote, or "<-1>" when it failed.
std::string Format(const PT_Point &p, int32_t selector, int32_t size = 1 << 16,
                   const char *head = "write", int32_t security = 0) {
  // The extra byte takes the terminator when the output fills all `size` bytes.
  std::vector<char> out(static_cast<size_t>(size) + 1);
  const int32_t n = PT_FormatPoint(head, security, &p, out.data(), size, selector);
  if (n < 0) return "<-1>";
  EXPECT_EQ(out[n], '\0');
  // Built from the count, since a raw record has zero bytes inside.
  return std::string(out.data(), n);
}

// Reads `bytes` from a heap block of exactly their size, so that any read past it is caught.
int32_t Parse(PT_Point *p, char *name, int32_t name_size, const std::string &bytes,
              std::ptrdiff_t *consumed = nullptr) {
  std::vector<char> data(bytes.begin(), bytes.end());
  // The start value is neither null nor inside the data, so a null afterwards was stored by the
  // reader. That case is reported as -1, any other as the offset at which the next record starts.
  char *rest = reinterpret_cast<char *>(1);
  const int32_t r =
      PT_ParsePointData(p, name, name_size, data.data(), static_cast<int32_t>(data.size()), &rest);
  if (consumed != nullptr) *consumed = rest == nullptr ? -1 : rest - data.data();
  return r;
}

// Name and server are left out of the comparison. A null string equals an empty one, because a
// null value is written as empty text and read back as an allocated empty string.
void ExpectSame(const PT_Point &a, const PT_Point &b) {
  EXPECT_EQ(a.type, b.type);
  switch (a.type) {
    case PT_STRING:
      ASSERT_NE(b.value.str, nullptr);
      EXPECT_STREQ(a.value.str == nullptr ? "" : a.value.str, b.value.str);
      break;
    case PT_REAL:
      EXPECT_EQ(a.value.real, b.value.real);
      break;
    default:
      EXPECT_EQ(a.value.integer, b.value.integer);
  }
  EXPECT_EQ(a.conf, b.conf);
  EXPECT_EQ(a.security, b.security);
  EXPECT_EQ(a.locked, b.locked);
  EXPECT_EQ(a.seconds, b.seconds);
  EXPECT_EQ(a.nanoseconds, b.nanoseconds);
}

struct Form {
  const char *label;
  int32_t selector;
};
const Form kForms[] = {{"text", PT_FORMAT_TEXT}, {"bp", PT_FORMAT_RAW}, {"hp", PT_FORMAT_HEX}};

TEST(PointText, T1ExampleIsExact) {
  char t1[] = "T1";
  Point p;
  p.type = PT_REAL;
  p.value.real = 1.5;
  p.name = t1;
  Stamp(&p, 100, 0, 0, 1000, 5);
  char out[64];
  // The result 31 counts the characters without the terminator. After the name come type, value,
  // conf, security, locked, seconds and nanoseconds.
  EXPECT_EQ(PT_FormatPoint("write", 0, &p, out, sizeof out, PT_FORMAT_TEXT), 31);
  EXPECT_STREQ(out, "(write T1 1 1.5 100 0 0 1000 5)");

  p.value.real = 0.1;
  // The value is printed with 20 significant digits, more than the 17 that identify a double, so
  // the reader gets the same bits back.
  EXPECT_EQ(Format(p, PT_FORMAT_TEXT), "(write T1 1 0.10000000000000000555 100 0 0 1000 5)");
}

TEST(PointText, SecurityIsTheCallersUnlessOwnIsAsked) {
  Point p;
  p.type = PT_INTEGER;
  p.value.integer = -5;
  p.name = kName;
  Stamp(&p, 100, 3, 1, 7, 0);
  EXPECT_EQ(Format(p, PT_FORMAT_TEXT, 1 << 16, "write", 9),
            "(write Ferolt_14_0117 2 -5 100 9 1 7 0)");
  EXPECT_EQ(Format(p, PT_FORMAT_TEXT | PT_FORMAT_OWN_SECURITY, 1 << 16, "write", 9),
            "(write Ferolt_14_0117 2 -5 100 3 1 7 0)");
}

// Each type survives each form, with and without a name buffer.
TEST(PointRoundTrip, AllFormsAllTypes) {
  for (const Form &form : kForms) {
    for (int16_t type : {PT_STRING, PT_REAL, PT_INTEGER}) {
      SCOPED_TRACE(std::string(form.label) + " type " + std::to_string(type));
      Point in;
      in.name = kName;
      if (type == PT_STRING) {
        SetString(&in, "say \"hi\" (now)\\ \t\n");
      } else if (type == PT_REAL) {
        in.type = PT_REAL;
        in.value.real = -0.1;
      } else {
        in.type = PT_INTEGER;
        in.value.integer = -123456789;
      }
      // The stamp tries the limits: a negative conf, seconds above 2147483647 that need an
      // unsigned read, and the largest nanoseconds below one second.
      Stamp(&in, -3, 7, 1, 4000000000u, 999999999u);
      const std::string bytes = Format(in, form.selector | PT_FORMAT_OWN_SECURITY);
      ASSERT_NE(bytes, "<-1>");

      Point out;
      char name[PT_NAME_AREA_SIZE];
      std::ptrdiff_t consumed = 0;
      // The added zero byte is for the text form, which is refused without a terminator in reach.
      // It is not part of the record, so consumed ends before it.
      ASSERT_EQ(Parse(&out, name, sizeof name, bytes + '\0', &consumed), 0);
      ExpectSame(in, out);
      EXPECT_STREQ(name, kName);
      EXPECT_EQ(consumed, static_cast<std::ptrdiff_t>(bytes.size()));

      char keep[] = "keep";
      Point unnamed;
      unnamed.name = keep;
      ASSERT_EQ(Parse(&unnamed, nullptr, 0, bytes + '\0', &consumed), 0);
      ExpectSame(in, unnamed);
      EXPECT_EQ(unnamed.name, keep);
      EXPECT_STREQ(keep, "keep");
    }
  }
}

TEST(PointText, QuotedStringValueIsEscaped) {
  Point p;
  p.name = kName;
  SetString(&p, "a \"b\"");
  EXPECT_EQ(Format(p, PT_FORMAT_TEXT), "(write Ferolt_14_0117 0 \"a \\\"b\\\"\" 0 0 0 0 0)");
}

TEST(PointText, NullStringValueIsWrittenEmpty) {
  Point p;
  p.name = kName;
  p.type = PT_STRING;
  EXPECT_EQ(Format(p, PT_FORMAT_TEXT), "(write Ferolt_14_0117 0 \"\" 0 0 0 0 0)");
  for (const Form &form : kForms) {
    Point back;
    ASSERT_EQ(Parse(&back, nullptr, 0, Format(p, form.selector) + '\0'), 0) << form.label;
    ASSERT_NE(back.value.str, nullptr);
    EXPECT_STREQ(back.value.str, "");
  }
}

// %a leaves a space unescaped: "T1 9" would turn the value into the security level.
TEST(PointText, WordsThatWouldSplitAreRefused) {
  struct Case {
    const char *head;
    const char *name;
  } cases[] = {{"write", "T1 9"}, {"write", ""},     {"", "T1"},
               {"wr ite", "T1"},  {"write", "\vT1"}, {nullptr, "T1"}};
  // A vertical tab counts as white space like the blank, and a null or empty command word is
  // refused like an empty name.
  for (const Case &c : cases) {
    std::string name = c.name;
    Point p;
    p.type = PT_INTEGER;
    p.name = name.data();
    EXPECT_EQ(Format(p, PT_FORMAT_TEXT, 1 << 16, c.head), "<-1>") << c.name;
  }
  // The binary forms carry the name with its length, so any name is exact there.
  char spaced[] = "T1 9";
  Point p;
  p.type = PT_INTEGER;
  p.name = spaced;
  for (int32_t selector : {PT_FORMAT_RAW, PT_FORMAT_HEX}) {
    char name[PT_NAME_AREA_SIZE];
    Point back;
    ASSERT_EQ(Parse(&back, name, sizeof name, Format(p, selector)), 0);
    EXPECT_STREQ(name, "T1 9");
  }
}

TEST(PointText, UnknownTypeAndSmallOutputFail) {
  Point p;
  p.name = kName;
  p.type = 3;
  EXPECT_EQ(Format(p, PT_FORMAT_TEXT), "<-1>");
  p.type = PT_INTEGER;
  EXPECT_EQ(Format(p, PT_FORMAT_TEXT, 10), "<-1>");
  // Size 0 leaves no room even for the terminator; Format's spare byte gives the call a valid
  // pointer to work with.
  EXPECT_EQ(Format(p, PT_FORMAT_TEXT, 0), "<-1>");
}

TEST(PointText, FourFieldsTakeDefaults) {
  Point p;
  char text[] = "(write T1 2 7)";
  char name[PT_NAME_AREA_SIZE];
  // The missing time is filled with the current one. Two clock readings around the call bracket
  // it, so a change of second in between does no harm.
  const uint32_t before = static_cast<uint32_t>(time(nullptr));
  ASSERT_EQ(PT_ParsePointString(&p, name, sizeof name, text, nullptr), 0);
  const uint32_t after = static_cast<uint32_t>(time(nullptr));
  EXPECT_STREQ(name, "T1");
  EXPECT_EQ(p.type, PT_INTEGER);
  EXPECT_EQ(p.value.integer, 7);
  EXPECT_EQ(p.conf, 100);
  EXPECT_EQ(p.security, 0);
  EXPECT_EQ(p.locked, 0);
  EXPECT_EQ(p.nanoseconds, 0u);
  EXPECT_GE(p.seconds, before);
  EXPECT_LE(p.seconds, after);
}

TEST(PointText, EightFieldsLeaveNanosecondsZeroAndExtraFieldsAreIgnored) {
  Point p;
  // The counts include the command word: write, T1, 1, 2.5, 90, 4, 1 and 1234 make eight, and the
  // ninth would be the nanoseconds.
  char eight[] = "(write T1 1 2.5 90 4 1 1234)";
  ASSERT_EQ(PT_ParsePointString(&p, nullptr, 0, eight, nullptr), 0);
  EXPECT_EQ(p.conf, 90);
  EXPECT_EQ(p.security, 4);
  EXPECT_EQ(p.locked, 1);
  EXPECT_EQ(p.seconds, 1234u);
  EXPECT_EQ(p.nanoseconds, 0u);
  char eleven[] = "(write T1 1 2.5 90 4 1 1234 55 x y)";
  ASSERT_EQ(PT_ParsePointString(&p, nullptr, 0, eleven, nullptr), 0);
  EXPECT_EQ(p.nanoseconds, 55u);
}

// Fewer than 4 fields and 5 to 7 fields are refused before anything is stored, apart from
// the freed string value; type 3 is refused after.
TEST(PointText, BadFieldCountsAndTypesAreRefused) {
  const char *texts[] = {"(write T1 2)",
                         "(write T1 2 7 100)",
                         "(write T1 2 7 100 0)",
                         "(write T1 2 7 100 0 0)",
                         "",
                         "()"};
  for (const char *t : texts) {
    SCOPED_TRACE(t);
    std::string text = t;
    Point p;
    SetString(&p, "old");
    p.conf = 5;
    char name[PT_NAME_AREA_SIZE] = "untouched";
    EXPECT_EQ(PT_ParsePointString(&p, name, sizeof name, text.data(), nullptr), 1);
    EXPECT_EQ(p.type, PT_STRING);
    EXPECT_EQ(p.value.str, nullptr);
    EXPECT_EQ(p.conf, 5);
    EXPECT_STREQ(name, "untouched");
  }
  // Four fields or more and an unknown type: refused, but the name is the caller's.
  for (const char *t : {"(write T1 3 7 100 0 0 10 0)", "(write T1 9 7)"}) {
    SCOPED_TRACE(t);
    std::string text = t;
    Point p;
    char name[PT_NAME_AREA_SIZE] = "untouched";
    EXPECT_EQ(PT_ParsePointString(&p, name, sizeof name, text.data(), nullptr), 1);
    EXPECT_STREQ(name, "T1");
  }
}

// More than 16 fields: the whole record is refused, and the next read starts after it, never
// inside it.
TEST(PointText, RecordOfMoreThanSixteenFieldsIsRefusedWhole) {
  struct Case {
    const char *text;
    int32_t result;
    const char *rest;  // what the next read starts at
  };
  // The command word, the name and seven more fields up to the nanoseconds make nine; a to g bring
  // them to 16, which is still read. The x is the 17th. A nested list or a quoted ")" must not be
  // taken for the record's end, or the skip would stop early.
  const Case cases[] = {
      {"(write A 2 1 100 0 0 10 0 a b c d e f g) (write B 2 7)", 0, " (write B 2 7)"},
      {"(write A 2 1 100 0 0 10 0 a b c d e f g x) (write B 2 7)", 1, " (write B 2 7)"},
      {"(write A 2 1 100 0 0 10 0 a b c d e f g x B 1 99) (write B 2 7)", 1, " (write B 2 7)"},
      {"(write A 2 1 100 0 0 10 0 a b c d e f g (x (y)) B 1 99)(write B 2 7)", 1, "(write B 2 7)"},
      {"(write A 2 1 100 0 0 10 0 a b c d e f g \")\" B 1 99) (write B 2 7)", 1, " (write B 2 7)"},
      {"(write A 2 1 100 0 0 10 0 a b c d e f g x B 1 99", 1, ""},  // never closed
      {"write A 2 1 100 0 0 10 0 a b c d e f g x B 1 99", 1, ""},   // no parentheses
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    Point p;
    char name[PT_NAME_AREA_SIZE] = "untouched";
    char *rest = nullptr;
    EXPECT_EQ(PT_ParsePointString(&p, name, sizeof name, text.data(), &rest), c.result);
    // Unlike a cut binary record, a text record with too many fields has a rest even when it is
    // not closed: the end of the text.
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(std::string(rest), c.rest);
    if (c.result != 0) {
      EXPECT_STREQ(name, "untouched");
    }
  }
}

// The forms without sizes take a name area of PT_NAME_AREA_SIZE bytes and read the same.
TEST(PointMessage, FourArgumentFormsReadAsTheSizedOnes) {
  char c_name[] = "Ferolt_14_0117";
  Point in;
  in.name = c_name;
  SetString(&in, "a value");
  Stamp(&in, 100, 0, 0, 1000, 5);
  for (const Form &form : kForms) {
    SCOPED_TRACE(form.label);
    std::string bytes = Format(in, form.selector) + "(write B 2 7)";
    std::vector<char> data(bytes.begin(), bytes.end());
    data.push_back('\0');
    Point back;
    char name[PT_NAME_AREA_SIZE] = "";
    char *rest = nullptr;
    // Raw bytes contain zeros, so they cannot go through the call that takes zero-terminated text;
    // hex has none before its end and can.
    const int32_t r = form.selector == PT_FORMAT_RAW
                          ? PT_ReadBinaryPoint(&back, name, data.data(), &rest)
                          : PT_ParsePointString(&back, name, data.data(), &rest);
    ASSERT_EQ(r, 0);
    EXPECT_STREQ(name, "Ferolt_14_0117");
    ExpectSame(in, back);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(std::string(rest), "(write B 2 7)");
  }
  // A name longer than the area is refused, and a null area reads the record all the same.
  std::string long_name(PT_NAME_AREA_SIZE, 'n');
  in.name = long_name.data();
  std::string hex = Format(in, PT_FORMAT_HEX);
  char area[PT_NAME_AREA_SIZE];
  Point back;
  CaptureStdout();
  EXPECT_EQ(PT_ReadBinaryPoint(&back, area, hex.data(), nullptr), 1);
  EXPECT_EQ(PT_ReadBinaryPoint(&back, nullptr, hex.data(), nullptr), 0);
  GetCapturedStdout();
}

TEST(PointText, TextWithoutTerminatorInReachIsRefused) {
  Point p;
  std::ptrdiff_t consumed = 0;
  // The parentheses are closed, but the block ends with them. The reader looks for a zero byte
  // within the given length and gives up without one.
  EXPECT_EQ(Parse(&p, nullptr, 0, "(write T1 2 7)", &consumed), 1);
  EXPECT_EQ(consumed, -1);
}

// A report holds records one after another, in any form; each read hands on the position of
// the next.
TEST(PointMessage, RecordsAreReadOneAfterAnother) {
  char text[] = "(write A 2 1 100 0 0 10 0) (write B 1 2.5 100 0 0 11 0)";
  Point p;
  char name[PT_NAME_AREA_SIZE];
  char *rest = nullptr;
  ASSERT_EQ(PT_ParsePointString(&p, name, sizeof name, text, &rest), 0);
  EXPECT_STREQ(name, "A");
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(std::string(rest), " (write B 1 2.5 100 0 0 11 0)");
  // The rest begins with the blank between the records, which this read skips. Passing rest as
  // both input and output works because its value is taken before the call.
  ASSERT_EQ(PT_ParsePointString(&p, name, sizeof name, rest, &rest), 0);
  EXPECT_STREQ(name, "B");
  EXPECT_EQ(p.value.real, 2.5);
  EXPECT_EQ(*rest, '\0');

  char c_name[] = "C";
  Point bin;
  bin.name = c_name;
  bin.type = PT_INTEGER;
  bin.value.integer = 3;
  std::string message =
      "(write A 2 1 100 0 0 10 0)" + Format(bin, PT_FORMAT_RAW) + Format(bin, PT_FORMAT_HEX) + '\0';
  std::vector<char> data(message.begin(), message.end());
  char *pos = data.data();
  char *end = data.data() + data.size();
  std::string names;
  // Three ends are possible: null after a refused record, the end of the buffer, or the zero byte
  // that closes the message. The loop stops at the last one, so pos ends on the terminator itself.
  while (pos != nullptr && pos < end && *pos != '\0') {
    ASSERT_EQ(PT_ParsePointData(&p, name, sizeof name, pos, static_cast<int32_t>(end - pos), &pos),
              0);
    names += name;
  }
  EXPECT_EQ(names, "ACC");
  EXPECT_EQ(pos, end - 1);
}

TEST(PointBinary, SizesOfRawAndHexRecords) {
  char tank[] = "Tank";
  Point p;
  p.name = tank;
  p.type = PT_INTEGER;
  p.value.integer = 1;
  const std::string raw = Format(p, PT_FORMAT_RAW);
  EXPECT_EQ(raw.size(), 46u);
  EXPECT_EQ(raw.substr(0, 2), "bp");
  EXPECT_EQ(raw.substr(42), "Tank");
  const std::string hex = Format(p, PT_FORMAT_HEX);
  EXPECT_EQ(hex.size(), 2u + 80 + 4);
  EXPECT_EQ(hex.substr(0, 2), "hp");
  EXPECT_EQ(hex.substr(82), "Tank");
  // Raw wins when both bits are set.
  EXPECT_EQ(Format(p, PT_FORMAT_RAW | PT_FORMAT_HEX), raw);
}

// The fixed part, byte by byte, against the writer and the reader.
TEST(PointBinary, FixedPartLayoutIsExact) {
  // Multi-byte numbers stand low byte first, at fixed offsets that add up to 40. The two pointer
  // slots, name and server task, are sent as zeros, as an address means nothing to another
  // process. locked comes before security here, the reverse of the text form.
  const uint8_t fixed[PT_FIXED_SIZE] = {
      0x01, 0x00, 0x00, 0x00,                          // type 1, padding
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x40,  // 2.25
      0x34, 0x12, 0x00, 0x00,                          // conf 0x1234, padding
      0x00, 0x00, 0x00, 0x00,                          // name pointer
      0xfe, 0xff, 0x09, 0x00,                          // locked -2, security 9
      0x00, 0x00, 0x00, 0x00,                          // server task
      0xef, 0xcd, 0xab, 0x89,                          // seconds
      0x7b, 0x00, 0x00, 0x00,                          // nanoseconds 123
      0x02, 0x00, 0x00, 0x00,                          // name length 2, data length 0
  };
  std::string expected =
      "bp" + std::string(reinterpret_cast<const char *>(fixed), sizeof fixed) + "T1";
  char t1[] = "T1";
  Point p;
  p.name = t1;
  p.type = PT_REAL;
  p.value.real = 2.25;
  Stamp(&p, 0x1234, 9, -2, 0x89abcdefu, 123);
  EXPECT_EQ(Format(p, PT_FORMAT_RAW | PT_FORMAT_OWN_SECURITY), expected);

  // Padding is not interpreted.
  expected[2 + 2] = 'x';
  expected[2 + 14] = 'y';
  Point back;
  char name[PT_NAME_AREA_SIZE];
  ASSERT_EQ(Parse(&back, name, sizeof name, expected), 0);
  ExpectSame(p, back);
  EXPECT_STREQ(name, "T1");

  // An integer fills bytes 4-7 only; a string leaves the value bytes zero and sends its data.
  p.type = PT_INTEGER;
  p.value.integer = -2;
  std::string integer = Format(p, PT_FORMAT_RAW);
  // The explicit length 8 is needed, as the literal has zero bytes that would otherwise end it. -2
  // is fffffffe, stored as fe ff ff ff.
  EXPECT_EQ(integer.substr(2 + 4, 8), std::string("\xfe\xff\xff\xff\0\0\0\0", 8));
  SetString(&p, "abc");
  std::string str = Format(p, PT_FORMAT_RAW);
  EXPECT_EQ(str.substr(2 + 4, 8), std::string(8, '\0'));
  EXPECT_EQ(str.substr(2 + 38, 2), std::string("\x03\x00", 2));
  EXPECT_EQ(str.substr(2 + 40), "T1abc");
}

TEST(PointHex, DoubleIsWrittenLowByteFirst) {
  char t1[] = "T1";
  Point p;
  p.name = t1;
  p.type = PT_REAL;
  p.value.real = 1.5;
  // The value starts at byte 4 of the fixed part, so at digit 8 after the prefix. 1.5 is
  // 3ff8000000000000, which turned round byte by byte ends in f83f.
  EXPECT_EQ(Format(p, PT_FORMAT_HEX).substr(2 + 8, 16), "000000000000f83f");
}

TEST(PointHex, EveryByteValueSurvivesInEitherCase) {
  char n[] = "N";
  for (int b = 0; b < 256; ++b) {
    Point p;
    p.name = n;
    p.type = PT_INTEGER;
    // The factor puts b into all four bytes: 0xab gives 0xabababab. The product is made in
    // unsigned arithmetic, where large values of b do not overflow.
    p.value.integer = static_cast<int32_t>(0x01010101u * static_cast<uint32_t>(b));
    const std::string hex = Format(p, PT_FORMAT_HEX);
    char digits[3];
    snprintf(digits, sizeof digits, "%02x", b);
    EXPECT_EQ(hex.substr(2 + 8, 8), std::string(digits) + digits + digits + digits);
    Point back;
    ASSERT_EQ(Parse(&back, nullptr, 0, hex), 0);
    EXPECT_EQ(back.value.integer, p.value.integer);
  }
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  Point p;
  p.name = n;
  SetString(&p, all.c_str());
  std::string hex = Format(p, PT_FORMAT_HEX);
  // The loop starts at 2 to leave the prefix hp in lower case, since that is what marks the form.
  for (size_t i = 2; i < hex.size(); ++i) {
    if (i != 82) hex[i] = static_cast<char>(toupper(hex[i]));  // the name at 82 is raw
  }
  Point back;
  ASSERT_EQ(Parse(&back, nullptr, 0, hex), 0);
  ASSERT_NE(back.value.str, nullptr);
  EXPECT_EQ(std::string(back.value.str), all);
}

// A pair is read by a base-16 conversion that stops at the first non-digit.
TEST(PointHex, PairStopsAtFirstNonDigit) {
  char n[] = "N";
  Point p;
  p.name = n;
  p.type = PT_INTEGER;
  std::string hex = Format(p, PT_FORMAT_HEX);
  // conf is byte 12 of the fixed part, thus digits 24 to 27 after the prefix. "4z" reads as 4 and
  // "z4" as 0, low byte first, so conf becomes 0x0004.
  hex.replace(2 + 2 * 12, 4, "4zz4");  // conf bytes
  Point back;
  ASSERT_EQ(Parse(&back, nullptr, 0, hex), 0);
  EXPECT_EQ(back.conf, 4);
}

TEST(PointBinary, StringValueIsOwnedWithItsTerminator) {
  Point p;
  p.name = kName;
  SetString(&p, "12345");
  std::string raw = Format(p, PT_FORMAT_RAW);
  raw += "trailing";  // the next record, not part of this value
  Point back;
  std::ptrdiff_t consumed = 0;
  ASSERT_EQ(Parse(&back, nullptr, 0, raw, &consumed), 0);
  EXPECT_STREQ(back.value.str, "12345");
  EXPECT_EQ(consumed, static_cast<std::ptrdiff_t>(raw.size() - 8));
}

// Every cut of a record is refused, with no rest, and nothing is read past the cut.
TEST(PointBinary, RecordCrossingTheEndIsRefused) {
  Point p;
  p.name = kName;
  SetString(&p, "value");
  for (int32_t selector : {PT_FORMAT_RAW, PT_FORMAT_HEX}) {
    const std::string whole = Format(p, selector);
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      Point back;
      // The real value 9.5 and the name text are markers: a refused record must leave both alone,
      // at whichever byte it was cut.
      back.type = PT_REAL;
      back.value.real = 9.5;
      char name[PT_NAME_AREA_SIZE] = "untouched";
      std::ptrdiff_t consumed = 0;
      EXPECT_EQ(Parse(&back, name, sizeof name, whole.substr(0, cut), &consumed), 1) << cut;
      EXPECT_EQ(consumed, -1);
      EXPECT_EQ(back.value.real, 9.5);
      EXPECT_STREQ(name, "untouched");
      // Raw bytes are left out here, as a zero inside them would end the text before the cut. Hex
      // cuts shorter than the prefix are left out too, as nothing marks them as hex yet.
      if (selector == PT_FORMAT_HEX && cut >= PT_PREFIX_SIZE) {  // ends at its terminator
        std::string text = whole.substr(0, cut);
        char *rest = text.data();
        EXPECT_EQ(PT_ParsePointString(&back, name, sizeof name, text.data(), &rest), 1) << cut;
        EXPECT_EQ(rest, nullptr);
      }
    }
    Point back;
    EXPECT_EQ(Parse(&back, nullptr, 0, whole), 0);
  }
}

// The name of a binary record is found where it lies, in both forms and for every type, up to
// its first zero byte as a decoded copy reads it, with the record's length when it is whole; a
// record cut before its name ends, text and a bare prefix have none.
TEST(PointBinary, NameIsFoundInPlaceAsTheDecodeCopiesIt) {
  char with_zero[] = "Fer\0olt";
  struct Case {
    char *name;
    int16_t type;
    size_t length;  // of the name a decode copies out
  } const cases[] = {{kName, PT_REAL, 14}, {kName, PT_STRING, 14}, {with_zero, PT_INTEGER, 3}};
  for (const Case &c : cases) {
    for (int32_t selector : {PT_FORMAT_RAW, PT_FORMAT_HEX}) {
      SCOPED_TRACE(std::to_string(c.type) + " in form " + std::to_string(selector));
      Point p;
      p.name = c.name;
      p.type = c.type;
      if (c.type == PT_STRING) SetString(&p, "value");
      std::string whole = Format(p, selector);
      if (c.name == with_zero) {  // the writer stops at the zero: put the rest in by hand
        const size_t at = whole.find("Fer") + 3;
        whole.insert(at, std::string("\0olt", 4));
        // The name length is at byte 36 of the fixed part: position 38 in a raw record and, with
        // two digits per byte, 74 in a hex one. Only its low byte changes, from 3 to 7.
        const size_t length_at = PT_PREFIX_SIZE + 36 * (selector == PT_FORMAT_RAW ? 1 : 2);
        if (selector == PT_FORMAT_RAW) {
          whole[length_at] = 7;
        } else {
          whole[length_at] = '0';
          whole[length_at + 1] = '7';
        }
      }
      const char *name = nullptr;
      int32_t n = -1;
      ASSERT_TRUE(PT_BinaryName(whole.data(), static_cast<int32_t>(whole.size()), &name, &n));
      EXPECT_EQ(std::string(name, n), std::string(c.name, c.length));
      Point back;
      char copied[PT_NAME_AREA_SIZE];
      ASSERT_EQ(Parse(&back, copied, sizeof copied, whole), 0);
      EXPECT_EQ(std::string(copied), std::string(name, n));
      // The end counts the bytes the record holds, not the shorter name reported: 3 + 4 for the
      // name with the zero.
      const size_t name_end =
          static_cast<size_t>(name - whole.data()) + strlen(c.name) + (c.name == with_zero ? 4 : 0);
      int32_t record = 0;
      ASSERT_TRUE(
          PT_BinaryName(whole.data(), static_cast<int32_t>(whole.size()), &name, &n, &record));
      EXPECT_EQ(record, static_cast<int32_t>(whole.size()));
      for (size_t cut = 0; cut < whole.size(); ++cut) {
        std::vector<char> bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        const int32_t length = static_cast<int32_t>(cut);
        // A cut in the string data leaves the name whole but not the record.
        EXPECT_EQ(PT_BinaryName(bytes.data(), length, &name, &n), cut >= name_end) << cut;
        EXPECT_EQ(PT_BinaryName(bytes.data(), length, &name, &n, &record), cut >= name_end);
        // -1 is stored for any cut, also where the name is whole and the call returns true, so a
        // caller must look at the length as well before it steps on to the next record.
        EXPECT_EQ(record, -1) << cut;
      }
    }
  }
  const char *name = nullptr;
  int32_t n = 0;
  const std::string text = "(write Ferolt_14_0117 1 2.5)";
  EXPECT_FALSE(PT_BinaryName(text.data(), static_cast<int32_t>(text.size()), &name, &n));
  EXPECT_FALSE(PT_BinaryName(nullptr, 0, &name, &n));
}

TEST(PointBinary, UnknownTypeIsWrittenWithoutDataAndRefused) {
  Point p;
  p.name = kName;
  p.type = 3;
  CaptureStdout();
  // Text refuses this type outright. The raw writer warns and still writes the fixed part and the
  // name, and it is the reader that refuses the record, without a rest.
  const std::string raw = Format(p, PT_FORMAT_RAW);
  EXPECT_EQ(GetCapturedStdout(), "Bad point type in binary point write.\n");
  EXPECT_EQ(raw.size(), 2u + 40 + strlen(kName));
  Point back;
  std::ptrdiff_t consumed = 0;
  EXPECT_EQ(Parse(&back, nullptr, 0, raw, &consumed), 1);
  EXPECT_EQ(consumed, -1);
}

// A name that does not fit the caller's area is refused in every form.
TEST(PointName, NameLongerThanTheAreaIsRefused) {
  char ten[] = "ABCDEFGHIJ";
  Point p;
  p.name = ten;
  p.type = PT_INTEGER;
  for (const Form &form : kForms) {
    SCOPED_TRACE(form.label);
    const std::string bytes = Format(p, form.selector) + '\0';
    char area[12];
    // The fill shows any byte written by a refused read. Ten letters need eleven bytes with the
    // terminator, so 10 is refused and 11 is enough.
    memset(area, 'x', sizeof area);
    Point back;
    EXPECT_EQ(Parse(&back, area, 10, bytes), 1);
    EXPECT_EQ(std::string(area, sizeof area), std::string(12, 'x'));
    EXPECT_EQ(Parse(&back, area, 11, bytes), 0);
    EXPECT_STREQ(area, "ABCDEFGHIJ");
  }
}

TEST(PointName, LongBinaryNameWarnsAndNeedsNoArea) {
  std::string long_name(300, 'n');
  Point p;
  p.name = long_name.data();
  p.type = PT_INTEGER;
  const std::string raw = Format(p, PT_FORMAT_RAW);
  ASSERT_EQ(raw.size(), 2u + 40 + 300);
  char area[PT_NAME_AREA_SIZE];
  Point back;
  CaptureStdout();
  std::ptrdiff_t stepped = 0;
  // The record is whole and its length known, so although the name is refused the rest points past
  // it, where a cut record gives null.
  EXPECT_EQ(Parse(&back, area, sizeof area, raw, &stepped), 1);
  EXPECT_EQ(GetCapturedStdout(), "Bad name length on point name: 300\n");
  EXPECT_EQ(stepped, static_cast<std::ptrdiff_t>(raw.size())) << "the reader goes on after it";
  CaptureStdout();
  std::ptrdiff_t consumed = 0;
  // Without an area there is nothing to overflow: the same name is read, with the warning only.
  EXPECT_EQ(Parse(&back, nullptr, 0, raw, &consumed), 0);
  EXPECT_EQ(GetCapturedStdout(), "Bad name length on point name: 300\n");
  EXPECT_EQ(consumed, static_cast<std::ptrdiff_t>(raw.size()));

  // The length is printed as a signed 16-bit number.
  std::string huge = raw.substr(0, 42);
  // 40000 is 0x9c40: 0x40 goes to byte 36 and 0x9c to byte 37. Read as signed it is 40000 - 65536
  // = -25536. The block ends after the fixed part, so the record is refused as cut.
  huge[2 + 36] = static_cast<char>(40000 & 0xFF);
  huge[2 + 37] = static_cast<char>(40000 >> 8);
  CaptureStdout();
  EXPECT_EQ(Parse(&back, nullptr, 0, huge), 1);
  EXPECT_EQ(GetCapturedStdout(), "Bad name length on point name: -25536\n");
}

TEST(PointBinary, UnlikelyDataLengthWarnsAndIsRead) {
  std::string big(5000, 'v');
  Point p;
  p.name = kName;
  SetString(&p, big.c_str());
  for (int32_t selector : {PT_FORMAT_RAW, PT_FORMAT_HEX}) {
    const std::string bytes = Format(p, selector);
    Point back;
    CaptureStdout();
    EXPECT_EQ(Parse(&back, nullptr, 0, bytes), 0);
    EXPECT_EQ(GetCapturedStdout(), "Unlikely length on point data: 5000\n");
    EXPECT_EQ(std::string(back.value.str), big);
  }
}

// The binary forms put the terminator after `size` bytes: the caller's buffer holds size + 1.
TEST(PointBinary, OutputThatDoesNotFitFails) {
  char tank[] = "Tank";
  Point integer;
  integer.name = tank;
  integer.type = PT_INTEGER;
  Point str;
  str.name = tank;
  SetString(&str, "abc");
  struct Case {
    const PT_Point *point;
    int32_t selector;
    int32_t written;
    int32_t smallest_size;
  } cases[] = {
      {&integer, PT_FORMAT_RAW, 46, 47},  // the name needs a byte left after it
      {&integer, PT_FORMAT_HEX, 86, 87},
      {&str, PT_FORMAT_RAW, 49, 49},  // the data may fill the room exactly
      {&str, PT_FORMAT_HEX, 92, 92},
  };
  for (const Case &c : cases) {
    // Every size below the limit must fail. For the string the limits follow from the layout: 2 +
    // 40 + 4 + 3 = 49 raw, and 2 + 80 + 4 + 6 = 92 in hex, where each data byte takes two digits.
    for (int32_t size = 0; size <= c.smallest_size; ++size) {
      const std::string out = Format(*c.point, c.selector, size);
      if (size < c.smallest_size) {
        EXPECT_EQ(out, "<-1>") << c.selector << " size " << size;
      } else {
        EXPECT_EQ(out.size(), static_cast<size_t>(c.written)) << c.selector;
      }
    }
  }
}

TEST(PointRecord, RawCopyKeepsNameAndServerAndFreesOldText) {
  char t1[] = "T1";
  Point src;
  src.name = t1;
  src.type = PT_INTEGER;
  src.value.integer = 77;
  Stamp(&src, 50, 2, 1, 10, 20);
  const std::string raw = Format(src, PT_FORMAT_RAW | PT_FORMAT_OWN_SECURITY);

  char other[] = "other";
  Point p;
  p.name = other;
  // An address that is only compared. The raw record has zeros in its name and server slots, and
  // those must not replace the values the receiver holds.
  p.server = reinterpret_cast<IP_Task *>(0x1234);
  SetString(&p, "old text");
  PT_RawCopy(&p, raw.data() + PT_PREFIX_SIZE);
  ExpectSame(src, p);
  EXPECT_EQ(p.name, other);
  EXPECT_EQ(p.server, reinterpret_cast<IP_Task *>(0x1234));
}

// Number fields read as strtol and strtod read them, plain numbers and every other form alike.
TEST(PointRecord, ReadPointCommandReadsNumbersAsTheCLibrary) {
  const char *reals[] = {"20.123456789012345679",
                         "-0",
                         "1e21",
                         "4.9406564584124654e-324",
                         "1e-400",
                         "1e999",
                         "-1e999",
                         "+2.5",
                         "0x1p3",
                         "inf",
                         "-nan",

                         "12abc",
                         ".5",
                         "5.",
                         "-",
                         "e5",
                         "1.7976931348623157e308"};
  const char *longs[] = {"0",
                         "-7",
                         "+7",
                         "0012",
                         "99999999999999999999",
                         "-99999999999999999999",
                         "4294967295",
                         "12abc",
                         "-",
                         "x",
                         "2147483648"};
  // Parses the command text and reads it into *p.
  auto read = [](std::string text, Point *p) {
    char *fields[16];
    int32_t count = 0;
    // The fields point into text, the lambda's own copy, and are gone when it returns. That is
    // enough because the numbers are converted before then.
    UT_LispParse(text.data(), 16, &count, fields);
    return PT_ReadPointCommand(p, nullptr, count, fields);
  };
  for (const char *v : reals) {
    Point p;
    ASSERT_EQ(read(std::string("(write T1 1 ") + v + " 1 2 3 4 5)", &p), 0) << v;
    const double expected = strtod(v, nullptr);
    // The bytes are compared because == cannot do it: -0 equals 0, and a NaN differs from itself.
    EXPECT_EQ(memcmp(&p.value.real, &expected, sizeof expected), 0) << v;
  }
  for (const char *v : longs) {
    const std::string f = std::string(" ") + v;
    Point p;
    // The same word fills value, conf, security, locked, seconds and nanoseconds.
    ASSERT_EQ(read("(write T1 2" + f + f + f + f + f + f + ")", &p), 0) << v;
    // The long from strtol is cut down to the width of each field, not limited to its range: where
    // long has 64 bits, 4294967295 becomes -1 as the value and in conf, but stays itself in
    // seconds.
    const long expected = strtol(v, nullptr, 10);
    EXPECT_EQ(p.value.integer, static_cast<int32_t>(expected)) << v;
    EXPECT_EQ(p.conf, static_cast<int16_t>(expected)) << v;
    EXPECT_EQ(p.seconds, static_cast<uint32_t>(expected)) << v;
    EXPECT_EQ(p.nanoseconds, static_cast<uint32_t>(expected)) << v;
  }
}

TEST(PointRecord, ReadPointCommandOwnsItsString) {
  char text[] = "(write T1 0 \"v w\" 1 2 3 4 5)";
  char *fields[16];
  int32_t count = 0;
  UT_LispParse(text, 16, &count, fields);
  Point p;
  char *name_field = nullptr;
  ASSERT_EQ(PT_ReadPointCommand(&p, &name_field, count, fields), 0);
  EXPECT_EQ(name_field, fields[1]);
  EXPECT_STREQ(p.value.str, "v w");
  // name_field points into the parsed text, but the string value is a copy; the record's
  // destructor frees it, which would be wrong for a pointer into text.
  EXPECT_NE(p.value.str, fields[3]);
  EXPECT_EQ(p.conf, 1);
  EXPECT_EQ(p.security, 2);
  EXPECT_EQ(p.locked, 3);
  EXPECT_EQ(p.seconds, 4u);
  EXPECT_EQ(p.nanoseconds, 5u);
}

TEST(PointRecord, SetCurrentTimeStampsOnlyWhenUnstampedOrForced) {
  Point p;
  p.seconds = 1000;
  // Seconds other than 0 mark a record as stamped, and without the second argument such a record
  // is left alone.
  PT_SetCurrentTime(&p, 0);
  EXPECT_EQ(p.seconds, 1000u);
  EXPECT_EQ(p.nanoseconds, 0u);

  const uint32_t before = static_cast<uint32_t>(time(nullptr));
  PT_SetCurrentTime(&p, 1);
  EXPECT_GE(p.seconds, before);
  Point unstamped;
  PT_SetCurrentTime(&unstamped, 0);
  EXPECT_GE(unstamped.seconds, before);
  PT_SetCurrentTime(nullptr, 1);
}

TEST(PointRecord, ClearKeepsNameAndZeroesTheRest) {
  Point p;
  p.name = kName;
  SetString(&p, "owned");
  Stamp(&p, 1, 2, 3, 4, 5);
  p.server = reinterpret_cast<IP_Task *>(0x1234);
  memset(p.tail, 0xAA, sizeof p.tail);
  PT_ClearPoint(&p);
  // The name is not owned by the record: it is neither freed nor cleared, and here it is a static
  // array that must not be freed.
  EXPECT_EQ(p.name, kName);
  EXPECT_EQ(p.type, 0);
  EXPECT_EQ(p.value.str, nullptr);
  EXPECT_EQ(p.conf, 0);
  EXPECT_EQ(p.security, 0);
  EXPECT_EQ(p.locked, 0);
  EXPECT_EQ(p.server, nullptr);
  EXPECT_EQ(p.seconds, 0u);
  EXPECT_EQ(p.nanoseconds, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(p.tail), sizeof p.tail),
            std::string(sizeof p.tail, '\0'));
  PT_ClearPoint(nullptr);
}

TEST(PointRecord, DestroyFreesRecordAndValue) {
  // PT_DestroyPoint frees the record as well as its value, so it must come from the heap. A Point
  // would not do, as its destructor would clear the record once more.
  auto *p = static_cast<PT_Point *>(ME_ZMalloc(sizeof(PT_Point)));
  ASSERT_NE(p, nullptr);
  SetString(p, "owned");
  PT_DestroyPoint(p);  // the leak checker of the sanitizer build sees anything left
  PT_DestroyPoint(nullptr);
}

}  // namespace
