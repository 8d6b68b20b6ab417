/*
 * Tests three parts that work on the same text form: a writer that formats and escapes, a parser
 * that splits a text into fields in place, and a reader that takes one expression at a time from a
 * stream. Most checks are tables of input and expected output, run by one loop per table. The
 * parser writes terminators into its input and returns pointers into it, so the tests give it
 * writable text and keep that text alive while the fields are used. The later tests join the
 * parts: written text is parsed back, a nested field is parsed again, and a stream's expression is
 * split into fields.
 */
#include "util/ut_lisp.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- writer -----------------------------------------------------------------------------------

struct WriteCase {
  const char *name;
  // Each row supplies its own call, because the number and types of the variable arguments differ
  // from row to row. The lambdas capture nothing and so convert to plain function pointers.
  int32_t (*write)(char *out, int32_t size);
  int32_t status;
  // For a failing row this is the text that was already written when the bad directive was met.
  const char *expected;
};

// Escaping applies to the arguments and not to the format's own bytes: a quote in the format comes
// out as it is, while one in an argument gets a backslash. A bad directive ends the output at
// once, so "(%d %x)" with 3 leaves "(3 " without the closing parenthesis.
const WriteCase kWriteCases[] = {
    {"atom", [](char *o, int32_t n) { return UT_LispString(o, n, "(report %a)", "abc"); }, 0,
     "(report abc)"},
    {"atom escapes the eight bytes",
     [](char *o, int32_t n) { return UT_LispString(o, n, "%a", "\t\n\f\r\"()\\"); }, 0,
     "\\t\\n\\f\\r\\\"\\(\\)\\\\"},
    {"space and vertical tab unchanged",
     [](char *o, int32_t n) { return UT_LispString(o, n, "%a", "a b\vc"); }, 0, "a b\vc"},
    {"string is quoted", [](char *o, int32_t n) { return UT_LispString(o, n, "%s", "a b"); }, 0,
     "\"a b\""},
    {"empty string", [](char *o, int32_t n) { return UT_LispString(o, n, "(%s)", ""); }, 0,
     "(\"\")"},
    {"null text is empty",
     [](char *o, int32_t n) {
       // The null %a adds nothing and the null %s adds only its two quotes, which together give
       // the two-byte result.
       return UT_LispString(o, n, "%a%s", static_cast<const char *>(nullptr),
                            static_cast<const char *>(nullptr));
     },
     0, "\"\""},
    {"format bytes are not escaped",
     [](char *o, int32_t n) { return UT_LispString(o, n, "(a\\b \"c\")"); }, 0, "(a\\b \"c\")"},
    {"%d", [](char *o, int32_t n) { return UT_LispString(o, n, "%d", -5); }, 0, "-5"},
    {"%i", [](char *o, int32_t n) { return UT_LispString(o, n, "%i", INT_MIN); }, 0, "-2147483648"},
    {"%ld", [](char *o, int32_t n) { return UT_LispString(o, n, "%ld", -5L); }, 0, "-5"},
    {"%li takes the whole long",
     [](char *o, int32_t n) { return UT_LispString(o, n, "%li", LONG_MAX); }, 0,
     "9223372036854775807"},
    {"%ld keeps later arguments in place",
     [](char *o, int32_t n) {
       // 4294967295 has its low 32 bits all set and would come out as -1 if it were cut to an int.
       // The 7 and "x" behind it show that the arguments after a long are still fetched correctly.
       return UT_LispString(o, n, "(%ld %ld %d %a)", static_cast<long>(4294967295u),
                            static_cast<long>(-1), 7, "x");
     },
     0, "(4294967295 -1 7 x)"},
    {"%g of 0.1", [](char *o, int32_t n) { return UT_LispString(o, n, "%g", 0.1); }, 0,
     "0.10000000000000000555"},
    {"%g of 1.5", [](char *o, int32_t n) { return UT_LispString(o, n, "%g", 1.5); }, 0, "1.5"},
    {"%f of 100", [](char *o, int32_t n) { return UT_LispString(o, n, "%f", 100.0); }, 0, "100"},
    {"l is accepted before other letters",
     [](char *o, int32_t n) { return UT_LispString(o, n, "%la %lg %ls", "x", 2.0, "y"); }, 0,
     "x 2 \"y\""},
    {"mixed",
     [](char *o, int32_t n) {
       return UT_LispString(o, n, "(%a %a %g %d %d)", "div", "T1", 4.0, 1000, 5);
     },
     0, "(div T1 4 1000 5)"},
    {"%% is bad", [](char *o, int32_t n) { return UT_LispString(o, n, "ab%%"); }, 1, "ab"},
    {"%x is bad", [](char *o, int32_t n) { return UT_LispString(o, n, "(%d %x)", 3, 4); }, 1,
     "(3 "},
    {"trailing percent is bad", [](char *o, int32_t n) { return UT_LispString(o, n, "(a %"); }, 1,
     "(a "},
    {"trailing %l is bad", [](char *o, int32_t n) { return UT_LispString(o, n, "a%l"); }, 1, "a"},
};

TEST(LispWriter, DirectivesQuotingAndBadFormats) {
  for (const WriteCase &c : kWriteCases) {
    SCOPED_TRACE(c.name);
    char out[128];
    // Filled with a visible byte, so that a missing terminator shows up as extra text in the
    // comparison.
    memset(out, 'X', sizeof out);
    // A bad format is also reported on standard output. Capturing it lets the loop check both that
    // report and the silence of the good rows.
    testing::internal::CaptureStdout();
    const int32_t status = c.write(out, sizeof out);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(out, c.expected);
    if (c.status == UT_LISP_BAD_FORMAT) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(printed.rfind("Bad format in lisp string: ", 0), 0u) << printed;
      EXPECT_EQ(printed.back(), '\n');
    } else {
      EXPECT_EQ(printed, "");
    }
  }
}

TEST(LispWriter, BadFormatMessageQuotesTheWholeFormat) {
  char out[32];
  testing::internal::CaptureStdout();
  EXPECT_EQ(UT_LispString(out, sizeof out, "(%d %x)", 3), UT_LISP_BAD_FORMAT);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Bad format in lisp string: (%d %x)\n");
}

// The %a check asks for more than twice the text's length, so sizes 9 to 14 fail although the
// result needs 13 bytes; the buffer then holds what was written before the directive.
TEST(LispWriter, WorstCaseFitCheck) {
  // The text before the directive takes 8 bytes. Size 15 leaves 7, more than twice the 3 bytes of
  // "abc", and passes; size 14 leaves 6 and fails. Size 8 already fails in the plain text, as 7
  // bytes and the terminator fill it.
  struct Case {
    int32_t size;
    int32_t status;
    const char *expected;
  } const cases[] = {
      {1, 16, ""},          {2, 16, "("},         {8, 16, "(report"},      {9, 16, "(report "},
      {12, 16, "(report "}, {14, 16, "(report "}, {15, 0, "(report abc)"}, {64, 0, "(report abc)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    // Exactly as long as the size passed on, so a write behind the end leaves the heap block,
    // where a memory checker can see it.
    std::vector<char> out(c.size, 'X');
    EXPECT_EQ(UT_LispString(out.data(), c.size, "(report %a)", "abc"), c.status);
    EXPECT_STREQ(out.data(), c.expected);
  }
}

TEST(LispWriter, ItemChecksForStringsAndNumbers) {
  struct Case {
    const char *format;
    int32_t size;
    int32_t status;
    const char *expected;
  } const cases[] = {
      {"%s", 6, 16, ""},  // "ab" may need 2 * 2 + 2 bytes and the terminator
      {"%s", 7, 0, "\"ab\""},
      {"%g", 22, 16, ""},  // 0.10000000000000000555 is 22 bytes
      {"%g", 23, 0, "0.10000000000000000555"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.format) + " size " + std::to_string(c.size));
    std::vector<char> out(c.size, 'X');
    // The argument must have the type the directive reads, so the format's letter picks between a
    // text and a double.
    const int32_t status = c.format[1] == 's' ? UT_LispString(out.data(), c.size, c.format, "ab")
                                              : UT_LispString(out.data(), c.size, c.format, 0.1);
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(out.data(), c.expected);
  }
}

TEST(LispWriter, SizeZeroWritesNothing) {
  char out = 'X';
  // Not even the terminator fits in a size of 0, so the byte stays as it was. A size of 1 holds
  // just the terminator and is enough for an empty format.
  EXPECT_EQ(UT_LispString(&out, 0, "a"), UT_LISP_NO_ROOM);
  EXPECT_EQ(out, 'X');
  EXPECT_EQ(UT_LispString(&out, 1, ""), UT_LISP_OK);
  EXPECT_EQ(out, '\0');
}

// Numbers come out as the C library's "%.20g", "%ld" and "%d" write them: the edges of each
// type and a spread of bit patterns, so that every exponent and digit count is met.
TEST(LispWriter, NumbersAsTheCLibraryWritesThem) {
  std::vector<double> reals = {0.0,      -0.0,      0.1,    1.5,     -20.25,   1e21,
                               1e-5,     1e-300,    5e-324, DBL_MAX, -DBL_MIN, 1700000000.125,
                               HUGE_VAL, -HUGE_VAL, NAN,    -NAN};
  // A fixed seed gives the same bit patterns on each run, so a failure can be repeated.
  std::mt19937_64 bits(14);
  for (int i = 0; i < 20000; i++) {
    uint64_t b = bits();
    double v;
    // Copies the bits instead of converting the number, which also yields very small values,
    // infinities and NaNs.
    memcpy(&v, &b, sizeof v);
    reals.push_back(v);
  }
  // The longest real has a sign, 20 digits, a point and an exponent such as "e-308", 27 bytes in
  // all, so 64 leaves ample room for the writer's check.
  char out[64], expected[64];
  for (double v : reals) {
    snprintf(expected, sizeof expected, "%.20g", v);
    ASSERT_EQ(UT_LispString(out, sizeof out, "%g", v), UT_LISP_OK);
    // The texts are compared, not the numbers: -0.0 equals 0.0 and a NaN does not equal itself,
    // yet each has its own written form.
    ASSERT_STREQ(out, expected);
  }
  for (long v : {0L, -1L, LONG_MIN, LONG_MAX, 4294967295L, static_cast<long>(bits())}) {
    snprintf(expected, sizeof expected, "%ld", v);
    ASSERT_EQ(UT_LispString(out, sizeof out, "%ld", v), UT_LISP_OK);
    EXPECT_STREQ(out, expected);
  }
  for (int v : {0, -7, INT_MIN, INT_MAX, static_cast<int>(bits())}) {
    snprintf(expected, sizeof expected, "%d", v);
    ASSERT_EQ(UT_LispString(out, sizeof out, "%d", v), UT_LISP_OK);
    EXPECT_STREQ(out, expected);
  }
}

// The fields of one parse, as texts.
std::vector<std::string> ParseFields(char *text, int32_t max = 16) {
  char *fields[16];
  int32_t count = 0;
  UT_LispParse(text, max, &count, fields);
  return std::vector<std::string>(fields, fields + count);
}

// ---- parser -----------------------------------------------------------------------------------

struct ParseCase {
  const char *name;
  const char *text;
  // At most 8, the length of the field array in the loop that runs these cases.
  int32_t max;
  std::vector<std::string> fields;
  // Counted from the start of the text. In "(a b c d e)" with a maximum of 2, the parse stops at
  // offset 5, on the "c", with the blank after "b" already passed.
  size_t stop;  // offset of the returned position
};

// Several rows follow from terminating fields in place. In "(ab(c))" the terminator of "ab"
// replaces the inner opening parenthesis, so "c" becomes an atom of the outer list and the first
// closing parenthesis ends it at offset 6. Escapes are resolved in atoms and closed quoted texts,
// but a nested list keeps them for a parse of its own.
const ParseCase kParseCases[] = {
    {"empty list", "()", 8, {}, 2},
    {"empty text", "", 8, {}, 0},
    {"white space only", " \t\v\f\r\n", 8, {}, 6},
    {"atoms", "(a bc 12.5)", 8, {"a", "bc", "12.5"}, 11},
    {"bare atoms", "a b c", 8, {"a", "b", "c"}, 5},
    {"maximum stops after the last field", "(a b c d e)", 2, {"a", "b"}, 5},
    {"maximum 0", "(a)", 0, {}, 1},
    {"white space class", "(\v\f\ra\r\rb\tc\nd )", 8, {"a\r\rb", "c", "d"}, 14},
    {"quoted", "(\"a b\" c)", 8, {"a b", "c"}, 9},
    {"empty quoted", "(\"\")", 8, {""}, 4},
    {"quoted escapes", "(\"x\\\"y\\n\\t\\r\\f\\\\z\\q\")", 8, {"x\"y\n\t\r\f\\zq"}, 21},
    {"atom escapes", "(a\\ b c\\(d\\))", 8, {"a b", "c(d)"}, 13},
    {"nested", "(a (b c) d)", 8, {"a", "(b c)", "d"}, 11},
    {"nested keeps its escapes", "(x (a \"(\" \\)) y)", 8, {"x", "(a \"(\" \\))", "y"}, 16},
    {"nested against the enclosing parenthesis", "(a (b))", 8, {"a", "(b)"}, 7},
    {"bare text ending in a nested list", "a (b)", 8, {"a", "(b)"}, 5},
    {"atom against a quote loses the quote", "(ab\"cd\")", 8, {"ab", "cd"}, 8},
    {"atom against a parenthesis", "(ab(c))", 8, {"ab", "c"}, 6},
    {"unterminated quoted keeps its escapes", "(\"ab\\ncd", 8, {"ab\\ncd"}, 8},
    {"unterminated nested list", "(a (b c", 8, {"a", "(b c"}, 7},
    {"closing parenthesis in bare text", ") x", 8, {""}, 1},
    {"backslash at the end is dropped", "ab\\", 8, {"ab"}, 3},
    {"first of two expressions", "(a b) (c)", 8, {"a", "b"}, 5},
};

TEST(LispParser, FieldsAndReturnedPosition) {
  for (const ParseCase &c : kParseCases) {
    SCOPED_TRACE(c.name);
    // Exactly as long as the text: reading past the terminator is caught by the sanitizer build.
    const size_t length = strlen(c.text);
    std::unique_ptr<char[]> text(new char[length + 1]);
    memcpy(text.get(), c.text, length + 1);
    char *fields[8] = {};
    // Starts at a value no parse can give, so the cases without fields show that the count is
    // really set to 0.
    int32_t count = -1;
    char *stop = UT_LispParse(text.get(), c.max, &count, fields);
    ASSERT_EQ(count, static_cast<int32_t>(c.fields.size()));
    for (int32_t i = 0; i < count; ++i) EXPECT_EQ(fields[i], c.fields[i]) << "field " << i;
    EXPECT_EQ(static_cast<size_t>(stop - text.get()), c.stop);
  }
}

TEST(LispParser, MaximumLeavesTheRestUntouched) {
  char text[] = "(a b c d e)";
  char *fields[2];
  int32_t count;
  char *stop = UT_LispParse(text, 2, &count, fields);
  // The rest can be handed to another call, as no terminator has been written beyond the second
  // field.
  EXPECT_STREQ(stop, "c d e)");
}

// The byte after a nested list is overwritten and stepped over; when it is the terminator, the
// parse must stop there and not go on with whatever lies behind it in memory.
TEST(LispParser, NestedListAtTheEndDoesNotStepPastTerminator) {
  // The literal holds two texts: the first ends with the terminator at offset 5 and the second
  // starts at offset 6. Stepping over the terminator would add fields from the second and damage
  // it.
  char text[] = "a (b)\0(c d)";
  char *fields[8];
  int32_t count;
  char *stop = UT_LispParse(text, 8, &count, fields);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(stop, text + 5);
  EXPECT_STREQ(text + 6, "(c d)");
}

TEST(LispParser, SeveralExpressionsInOneText) {
  char text[] = "(a b) (c) d";
  char *fields[8];
  int32_t count;
  std::vector<std::vector<std::string>> got;
  // Each call starts where the last one stopped, behind the closing parenthesis. The blanks in
  // between are skipped by the next call, and the loop ends at the terminator.
  for (char *p = text; *p != '\0';) {
    p = UT_LispParse(p, 8, &count, fields);
    got.emplace_back(fields, fields + count);
  }
  const std::vector<std::vector<std::string>> expected = {{"a", "b"}, {"c"}, {"d"}};
  EXPECT_EQ(got, expected);
}

TEST(LispParser, NestedFieldParsesAgain) {
  char text[] = "(set (x \"a\\)b\") 3)";
  std::vector<std::string> outer = ParseFields(text);
  ASSERT_EQ(outer, (std::vector<std::string>{"set", "(x \"a\\)b\")", "3"}));
  // The inner field still has its backslash after the first parse, which protects the parenthesis
  // in the quoted text. The second parse removes it and gives "a)b".
  EXPECT_EQ(ParseFields(outer[1].data()), (std::vector<std::string>{"x", "a)b"}));
}

// What the writer escapes, the parser restores: %s for any text, %a for one without white space.
TEST(LispRoundTrip, WriterThenParserGivesTheText) {
  const char *const texts[] = {"\t\n\f\r\"()\\", "plain", "", "a b\v c", "\\n", "((\"x\"))"};
  for (const char *original : texts) {
    SCOPED_TRACE(original);
    char out[128];
    ASSERT_EQ(UT_LispString(out, sizeof out, "(%s)", original), UT_LISP_OK);
    EXPECT_EQ(ParseFields(out), (std::vector<std::string>{original}));
    // Blanks and vertical tabs are not escaped by %a and would split the atom, and an empty text
    // would leave no atom at all. Tabs and line ends are escaped, so a text with those still
    // passes.
    if (*original != '\0' && strpbrk(original, " \v") == nullptr) {
      ASSERT_EQ(UT_LispString(out, sizeof out, "(%a x)", original), UT_LISP_OK);
      EXPECT_EQ(ParseFields(out), (std::vector<std::string>{original, "x"}));
    }
  }
}

TEST(LispRoundTrip, AtomWithSpaceBecomesTwoAtoms) {
  char out[32];
  ASSERT_EQ(UT_LispString(out, sizeof out, "(%a)", "a b"), UT_LISP_OK);
  EXPECT_EQ(ParseFields(out), (std::vector<std::string>{"a", "b"}));
}

// ---- stream reader ----------------------------------------------------------------------------

struct ReadCase {
  const char *name;
  const char *input;
  // Includes the terminator, so 4 allows three bytes of text for each expression.
  int32_t size;
  std::vector<std::string> expressions;  // in order; then end of stream
};

// Input that does not fit is treated by kind. With size 5 a long list is cut to "(abc" and the
// rest of it is consumed, so the next read gives "(x)". With size 4 the atom "abcdef" is not
// dropped but continued by the next read, as "abc" and "def". Escapes stay in the text, since
// resolving them is the parser's work.
const ReadCase kReadCases[] = {
    {"list", "(a b)", 64, {"(a b)"}},
    {"comments are skipped", "; one\n  ;two\n(a b)\n; tail", 64, {"(a b)"}},
    {"atoms", "  abc\tdef\n", 64, {"abc", "def"}},
    {"atom ends before a parenthesis", "abc(d)e)", 64, {"abc", "(d)", "e", ")"}},
    {"atom keeps a quote", "ab\"c d", 64, {"ab\"c", "d"}},
    {"atom keeps escaped bytes", "a\\(b\\ c d", 64, {"a\\(b\\ c", "d"}},
    {"quoted", "\"a (b\\\" c\" x", 64, {"\"a (b\\\" c\"", "x"}},
    {"nested list with quotes and escapes",
     "(a (b \")\") \\) c) (d)",
     64,
     {"(a (b \")\") \\) c)", "(d)"}},
    {"lone opening parenthesis", "(", 64, {}},
    {"list cut by the end", "(ab \"c", 64, {"(ab \"c"}},
    {"empty", " \n\t ", 64, {}},
    {"list longer than the buffer is consumed", "(abcdef (g)) (x)", 5, {"(abc", "(x)"}},
    {"atom longer than the buffer continues", "abcdef", 4, {"abc", "def"}},
    {"quoted longer than the buffer continues", "\"abcd\"", 4, {"\"ab", "cd\""}},
    {"size one stores nothing of a list", "(ab) c", 1, {"", ""}},
};

TEST(LispReader, ExpressionsFromAStream) {
  for (const ReadCase &c : kReadCases) {
    SCOPED_TRACE(c.name);
    std::string input = c.input;
    // The length leaves out the terminator, so the stream ends right after the last visible byte.
    // The stream reads from the string's own memory, which therefore has to outlive it.
    FILE *stream = fmemopen(input.data(), input.size(), "r");
    ASSERT_NE(stream, nullptr);
    std::vector<char> buffer(c.size, 'X');
    std::vector<std::string> got;
    // The limit ends the loop even if the reader kept returning empty expressions; no row expects
    // as many as ten.
    for (int i = 0; i < 10; ++i) {
      char *end = UT_ReadLispExpression(buffer.data(), c.size, stream);
      if (end == nullptr) break;
      // The returned pointer marks the terminator, so a caller gets the length by subtracting the
      // buffer's start.
      ASSERT_EQ(end, buffer.data() + strlen(buffer.data()));
      got.emplace_back(buffer.data());
    }
    EXPECT_EQ(got, c.expressions);
    fclose(stream);
  }
}

TEST(LispReader, ReadThenParse) {
  std::string input = "; report\n(write T1 1 0.5 100 0 0 1000 5)\n";
  FILE *stream = fmemopen(input.data(), input.size(), "r");
  ASSERT_NE(stream, nullptr);
  char buffer[64];
  ASSERT_NE(UT_ReadLispExpression(buffer, sizeof buffer, stream), nullptr);
  // The expression has been copied into the buffer, so it can be parsed after the stream is
  // closed.
  fclose(stream);
  const std::vector<std::string> fields = ParseFields(buffer);
  EXPECT_EQ(fields,
            (std::vector<std::string>{"write", "T1", "1", "0.5", "100", "0", "0", "1000", "5"}));
}

}  // namespace
