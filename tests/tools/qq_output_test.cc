/*
 * Checks how rows of cells become CSV, JSON lines or an aligned table. Printed() gives a RowWriter
 * a memory stream, lets a callback add rows, calls Finish and returns the text. TwoSamples is the
 * callback shared by several tests, so that only the format and the time style differ between
 * their results. The last tests call the name parser and the CSV and JSON quoting functions
 * directly.
 */
#include "tools/qq_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Runs `write` on a writer over a memory stream and returns what it printed.
template <typename F>
std::string Printed(OutputFormat format, TimeStyle style, std::vector<Column> columns, F write) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  {
    // The inner block ends the writer's life before its stream is closed.
    RowWriter w(format, style, std::move(columns), out);
    write(w);
    w.Finish();
  }
  // Closing brings text and size up to date, so the string is built only afterwards.
  fclose(out);
  std::string s(text, size);
  free(text);
  return s;
}

// One time has a fraction and one has none, and -0.1 has no exact binary form, so the output shows
// how each is shortened.
void TwoSamples(RowWriter &w) {
  w.Row({Cell::Time(1797917415.5), Cell::Number(12.25)});
  w.Row({Cell::Time(1797917416), Cell::Number(-0.1)});
}

TEST(OutputTest, CsvHasAHeaderLineAndExactNumbers) {
  EXPECT_EQ(Printed(OutputFormat::kCsv, TimeStyle::kEpoch, SampleColumns(), TwoSamples),
            "t,v\n1797917415.5,12.25\n1797917416,-0.1\n");
  // Calendar times keep three decimals even for a whole second, unlike epoch numbers.
  EXPECT_EQ(Printed(OutputFormat::kCsv, TimeStyle::kUtc, SampleColumns(), TwoSamples),
            "t,v\n2026-12-22T05:30:15.500Z,12.25\n2026-12-22T05:30:16.000Z,-0.1\n");
}

TEST(OutputTest, JsonLinesCarryTimesAsNumbersOrStrings) {
  EXPECT_EQ(Printed(OutputFormat::kJson, TimeStyle::kEpoch, SampleColumns(), TwoSamples),
            "{\"t\":1797917415.5,\"v\":12.25}\n{\"t\":1797917416,\"v\":-0.1}\n");
  EXPECT_EQ(Printed(OutputFormat::kJson, TimeStyle::kUtc, SampleColumns(), TwoSamples),
            "{\"t\":\"2026-12-22T05:30:15.500Z\",\"v\":12.25}\n"
            "{\"t\":\"2026-12-22T05:30:16.000Z\",\"v\":-0.1}\n");
}

TEST(OutputTest, JsonHasNoNanAndEscapesTexts) {
  const std::string s = Printed(OutputFormat::kJson, TimeStyle::kEpoch,
                                {{"point", Cell::kText}, {"v", Cell::kNumber}}, [](RowWriter &w) {
                                  w.Row({Cell::Text("a\"b\\c\n"), Cell::Number(std::nan(""))});
                                });
  EXPECT_EQ(s, "{\"point\":\"a\\\"b\\\\c\\u000a\",\"v\":null}\n");
}

// A comma or a quote puts the field in quotes, and inner quotes are doubled.
TEST(OutputTest, CsvQuotesFieldsWithSeparators) {
  const std::string s =
      Printed(OutputFormat::kCsv, TimeStyle::kEpoch, {{"point", Cell::kText}}, [](RowWriter &w) {
        w.Row({Cell::Text("a,b")});
        w.Row({Cell::Text("say \"x\"")});
      });
  EXPECT_EQ(s, "point\n\"a,b\"\n\"say \"\"x\"\"\"\n");
}

TEST(OutputTest, TableAlignsColumnsUnderARule) {
  // The time column is 29 wide, the length of a local time with its offset; a UTC time has 24
  // characters and is padded.
  const std::string s = Printed(OutputFormat::kTable, TimeStyle::kUtc, SampleColumns(), TwoSamples);
  // Times left-aligned, values right-aligned in a fixed width, so rows line up.
  EXPECT_EQ(s,
            "t                                             v\n"
            "-----------------------------  ----------------\n"
            "2026-12-22T05:30:15.500Z                  12.25\n"
            "2026-12-22T05:30:16.000Z                   -0.1\n");
}

// Without a call to Row, CSV still names its columns, while JSON carries names only inside rows
// and so prints nothing.
TEST(OutputTest, HeaderAloneWhenNoRowCame) {
  EXPECT_EQ(Printed(OutputFormat::kCsv, TimeStyle::kEpoch, SampleColumns(), [](RowWriter &) {}),
            "t,v\n");
  EXPECT_EQ(Printed(OutputFormat::kJson, TimeStyle::kEpoch, SampleColumns(), [](RowWriter &) {}),
            "");
}

TEST(OutputTest, FormatNames) {
  // Starts at a format that neither parse below expects, so each must really store its result.
  OutputFormat f = OutputFormat::kCsv;
  EXPECT_TRUE(ParseOutputFormat("json", &f));
  EXPECT_EQ(f, OutputFormat::kJson);
  EXPECT_TRUE(ParseOutputFormat("table", &f));
  EXPECT_EQ(f, OutputFormat::kTable);
  EXPECT_FALSE(ParseOutputFormat("xml", &f));
}

TEST(OutputTest, CsvFieldsAreQuotedOnlyWhenTheyMustBe) {
  EXPECT_EQ(CsvField("flow in m3/h"), "flow in m3/h");
  EXPECT_EQ(CsvField("flow, inlet"), "\"flow, inlet\"");
  EXPECT_EQ(CsvField("the \"main\" pump"), "\"the \"\"main\"\" pump\"");
  // The line break stays raw inside the quotes, so one CSV record may span two lines.
  EXPECT_EQ(CsvField("two\nlines"), "\"two\nlines\"");
}

TEST(OutputTest, JsonStringsEscapeQuotesAndControls) {
  EXPECT_EQ(JsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000a\\u0001\"");
}

}  // namespace
