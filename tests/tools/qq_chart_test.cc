/*
 * Checks a chart's way from a ChartPlan to a picture: ChartScript turns the plan into gnuplot
 * commands, and RunGnuplot runs a file that holds them. The ChartTest cases compare text alone,
 * while the GnuplotTest cases write scripts and data into a temporary directory and need the
 * gnuplot program. Plan() supplies the base plan, and a test changes only its own copy. That plan
 * starts at 1797917400, which is 2026-12-22 05:30 UTC. The one test that switches the process to
 * another time zone puts the old one back before it ends.
 */
#include "tools/qq_chart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "filestore/store_test_util.h"

using testing::HasSubstr;
using testing::Not;

namespace {

// Binary mode keeps the \r\n inside a PNG signature as it is. A file that cannot be opened yields
// an empty string, so the caller's comparison fails instead of crashing.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary that is flushed and closed at the end of the statement, so gnuplot
// finds the whole text when it opens the file next.
void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The extension counts in either case, but it needs a stem before it: ".png" and "png" are both
// refused.
TEST(ChartTest, KindFollowsTheExtension) {
  const struct {
    const char *path;
    bool ok;
    ChartKind kind;
  } cases[] = {{"a.png", true, ChartKind::kPng},     {"dir/A.PNG", true, ChartKind::kPng},
               {"trend.svg", true, ChartKind::kSvg}, {"trend.jpg", false, ChartKind::kPng},
               {".png", false, ChartKind::kPng},     {"png", false, ChartKind::kPng}};
  for (const auto &c : cases) {
    // Starts at the opposite of the expected kind, so a ChartKindOf that returns true without
    // storing a kind fails the check below.
    ChartKind kind = ChartKind::kSvg == c.kind ? ChartKind::kPng : ChartKind::kSvg;
    EXPECT_EQ(ChartKindOf(c.path, &kind), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(kind, c.kind) << c.path;
    }
  }
}

// Gnuplot's single quotes leave backquotes, @macros and backslashes alone; only the apostrophe
// needs care and is doubled. A raw line break would end the command in the middle of the text,
// which is why ScriptSafe turns it down.
TEST(ChartTest, QuotedTextsExpandNothing) {
  EXPECT_EQ(GnuplotQuote("it's"), "'it''s'");
  EXPECT_EQ(GnuplotQuote("`rm x` @m \\n"), "'`rm x` @m \\n'");
  EXPECT_TRUE(ScriptSafe("Trend of line 3, \"hot\" side"));
  EXPECT_FALSE(ScriptSafe("two\nlines"));
}

// The kind stays at its default, which the script test below sees as PNG. The UTC axis keeps
// expected labels independent of the machine's zone.
ChartPlan Plan() {
  ChartPlan plan;
  plan.output = "trend.png";
  plan.t0 = 1797917400;
  plan.t1 = 1797921000;  // one hour
  plan.axis = TimeStyle::kUtc;
  plan.series = {{"Ferolt_14_0117", "/data/a.dat"}, {"Ferolt_14_0502", "/data/b.dat"}};
  return plan;
}

TEST(ChartTest, ScriptDrawsEachSeriesWithItsLegendAndTimeAxis) {
  const std::string s = ChartScript(Plan());
  EXPECT_THAT(s, HasSubstr("set terminal pngcairo"));
  EXPECT_THAT(s, HasSubstr("set output './trend.png'"));
  EXPECT_THAT(s, HasSubstr("set title 'Ferolt_14_0117, Ferolt_14_0502: 2026-12-22 05:30:00 to "
                           "2026-12-22 06:30:00 UTC' noenhanced"));
  EXPECT_THAT(s, HasSubstr("set xrange [1797917400:1797921000]"));  // seconds, UTC
  // One hour gets ticks ten minutes apart: 1797917400 + 600 = 1797918000, labelled 05:40.
  EXPECT_THAT(s, HasSubstr("set xtics (\"05:30\" 1797917400, \"05:40\" 1797918000"));
  EXPECT_THAT(s, HasSubstr("set xlabel 'time (UTC), 2026-12-22'"));
  EXPECT_THAT(s, HasSubstr("set ylabel 'value'"));
  EXPECT_THAT(s, HasSubstr("set yrange [*:*]"));
  EXPECT_THAT(s, HasSubstr("'/data/a.dat' using 1:2 with lines lt 1 title 'Ferolt_14_0117'"));
  EXPECT_THAT(s, HasSubstr("'/data/b.dat' using 1:2 with lines lt 2 title 'Ferolt_14_0502'"));
  EXPECT_THAT(s, HasSubstr("noenhanced"));  // underscores stay underscores
  // Sixteen pens stay apart: the colours, then the same colours dashed.
  EXPECT_THAT(s, HasSubstr("set linetype 1 lc rgb '#1f77b4' lw 2 dt solid\n"));
  // Eight colours make sixteen pens: 9 is colour 1 again but dashed, and 16 is colour 8 dashed.
  // After that the cycle starts over.
  EXPECT_THAT(s, HasSubstr("set linetype 9 lc rgb '#1f77b4' lw 2 dt 2\n"));
  EXPECT_THAT(s, HasSubstr("set linetype 16 lc rgb '#17becf' lw 2 dt 2\n"));
  EXPECT_THAT(s, HasSubstr("set linetype cycle 16\n"));
}

// Gnuplot takes an output name that begins with | as a command to pipe into. The leading ./ on
// relative names prevents that; an absolute path already begins with a slash and is left without
// it.
TEST(ChartTest, OutputNameNeverBecomesAPipe) {
  ChartPlan plan = Plan();
  plan.output = "|touch x.png";
  EXPECT_THAT(ChartScript(plan), HasSubstr("set output './|touch x.png'"));
  plan.output = "/abs/it's.svg";
  plan.kind = ChartKind::kSvg;
  const std::string s = ChartScript(plan);
  EXPECT_THAT(s, HasSubstr("set output '/abs/it''s.svg'"));
  EXPECT_THAT(s, HasSubstr("set terminal svg"));
}

// Labels fit the span; a line break in them is a real one in gnuplot's double quotes, not the
// two characters \ and n.
TEST(ChartTest, TickLabelsFitTheSpan) {
  const struct {
    double span;
    const char *first_label;
  } cases[] = {{600, "05:30:00"},
               {86400, "06:00"},
               {7 * 86400, "23 Dec\n00:00"},
               {365 * 86400.0, "2026-12-23"}};
  // The first tick is the first round step inside the span, not always its start: from 05:30 a day
  // begins at 06:00 and a week at midnight of 23 Dec.
  for (const auto &c : cases) {
    const std::vector<TimeTick> ticks =
        TimeTicks(1797917400, 1797917400 + c.span, TimeStyle::kUtc, 10);
    // ticks[0] is read below, so an empty result has to stop the test here.
    ASSERT_GE(ticks.size(), 2u) << c.span;
    // The last argument limits the steps, not the ticks: ten steps have eleven ends.
    EXPECT_LE(ticks.size(), 11u) << c.span;
    EXPECT_EQ(ticks[0].label, c.first_label) << c.span;
    ChartPlan plan = Plan();
    plan.t1 = plan.t0 + c.span;
    const std::string script = ChartScript(plan);
    EXPECT_THAT(script, Not(HasSubstr("'%d %b\\n")));
    // Under labels of two lines the axis name moves down a line, in one panel or several.
    const bool two_lines = strchr(c.first_label, '\n') != nullptr;
    // Both directions are checked: the extra room must appear under two-line labels and must be
    // absent under the others.
    EXPECT_EQ(script.find("noenhanced offset 0,-0.6") != std::string::npos, two_lines) << c.span;
    EXPECT_EQ(script.find("set bmargin 4.5") != std::string::npos, two_lines) << c.span;
    plan.per_pen = true;
    const std::string panels = ChartScript(plan);
    EXPECT_THAT(panels, HasSubstr(two_lines ? "set bmargin 5\n" : "set bmargin 4\n")) << c.span;
    if (c.span == 7 * 86400) {
      // The label itself holds a real line break, but the script must spell it as backslash and n
      // inside double quotes, since a raw one would split the set xtics command.
      EXPECT_THAT(script, HasSubstr("\"23 Dec\\n00:00\" "));
    }
  }
}

// On the autumn change of daylight saving time the axis goes on in UTC: ticks stay evenly
// spaced and in order, and the labels name the local hour twice.
TEST(ChartTest, DaylightSavingChangeNeverFoldsTheAxis) {
  const char *old = getenv("TZ");
  // Copied before setenv, which may invalidate the string that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  // POSIX writes offsets with the sign reversed, so CET-1 is one hour east of UTC. Summer time
  // runs from the last Sunday of March to the last Sunday of October at 03:00.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // 2026-10-25 00:00 UTC (02:00 CEST) to 04:00 UTC (05:00 CET): 03:00 CEST becomes 02:00 CET.
  const double t0 = 1792886400, t1 = t0 + 4 * 3600;
  // Four hours in at most eight steps give 1800 s each, hence nine ticks with both ends. Stepping
  // in UTC keeps the distance constant while the local labels go back from 02:30 to 02:00.
  const std::vector<TimeTick> ticks = TimeTicks(t0, t1, TimeStyle::kLocal, 8);
  std::vector<std::string> labels;
  for (size_t i = 0; i < ticks.size(); ++i) {
    labels.push_back(ticks[i].label);
    if (i > 0) {
      EXPECT_EQ(ticks[i].t - ticks[i - 1].t, 1800);
    }
  }
  EXPECT_THAT(labels, testing::ElementsAre("02:00", "02:30", "02:00", "02:30", "03:00", "03:30",
                                           "04:00", "04:30", "05:00"));
  ChartPlan plan = Plan();
  plan.axis = TimeStyle::kLocal;
  plan.t0 = t0;
  plan.t1 = t1;
  const std::string script = ChartScript(plan);
  EXPECT_THAT(script, HasSubstr("set xrange [1792886400:1792900800]"));
  EXPECT_THAT(script, HasSubstr("with a change of daylight saving time"));
  // Both ends of this winter day share one offset, so the axis name can state UTC+01:00, which it
  // could not do across the change.
  plan.t0 = 1797917400;
  plan.t1 = plan.t0 + 86400;
  EXPECT_THAT(ChartScript(plan), HasSubstr("'time (local, UTC+01:00), 2026-12-22 to 2026-12-23'"));
  // The zone belongs to the whole process, so it must be restored for later tests. The checks
  // above are all EXPECT, which lets a failing run still get here.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ChartTest, LimitsAxesPerPenAndSmallSizes) {
  ChartPlan plan = Plan();
  // Set limits replace the [*:*] that leaves scaling to gnuplot.
  plan.ymin = -5;
  plan.ymax = 12.5;
  plan.per_pen = true;
  plan.width = kChartMinWidth;
  plan.height = kChartMinHeight;
  const std::string s = ChartScript(plan);
  EXPECT_THAT(s, HasSubstr("set yrange [-5:12.5]"));
  EXPECT_THAT(s, HasSubstr("set multiplot layout 2,1 title 'Ferolt_14_0117, Ferolt_14_0502"));
  EXPECT_THAT(s, HasSubstr("set ylabel 'Ferolt_14_0117' noenhanced tc lt 1"));
  EXPECT_THAT(s, HasSubstr("set ylabel 'Ferolt_14_0502' noenhanced tc lt 2"));
  EXPECT_THAT(s, HasSubstr("font 'Sans,8'"));  // smaller, still readable
  EXPECT_THAT(s, HasSubstr("set key inside"));
  // The step is the range divided by the wanted count, raised to a round number: 100 / 5 is 20,
  // and 5 / 3 = 1.67 becomes 2. An empty range gives 0, meaning no step.
  EXPECT_EQ(ValueTickStep(0, 100, 5), 20);
  EXPECT_EQ(ValueTickStep(17.5, 22.5, 3), 2);
  EXPECT_EQ(ValueTickStep(1, 1, 3), 0);
  EXPECT_EQ(SvgWithTitle("<svg><title>Gnuplot</title><desc/>", "A & <B>"),
            "<svg><title>A &amp; &lt;B&gt;</title><desc/>");
}

// gnuplot itself: a PNG and an SVG that name their series, and its message when it fails.
class GnuplotTest : public testing::Test {
 protected:
  std::string Path(const std::string &name) { return dir_.path() + "/" + name; }
  // Googletest builds a new fixture for each test, so the two tests never share files.
  store_test::TempDir dir_;
};

TEST_F(GnuplotTest, DrawsPngAndSvgFiles) {
  // Two rows at 1797917500 draw a vertical jump from 1 to 3.
  WriteFile(Path("a.dat"), "1797917400 1\n1797917500 1\n1797917500 3\n1797917600 3\n");
  WriteFile(Path("b.dat"), "1797917400 2\n1797917600 2.5\n");
  for (const char *name : {"c.png", "c.svg"}) {
    ChartPlan plan = Plan();
    plan.output = Path(name);
    ASSERT_TRUE(ChartKindOf(name, &plan.kind));
    plan.t1 = plan.t0 + 200;
    plan.series = {{"Ferolt_14_0117", Path("a.dat")}, {"Ferolt_14_0502", Path("b.dat")}};
    WriteFile(Path("c.gp"), ChartScript(plan));
    std::string error;
    // A failed run ends the test with gnuplot's message before a missing picture is read.
    ASSERT_TRUE(RunGnuplot(Path("c.gp"), &error)) << error;
    const std::string chart = Slurp(plan.output);
    if (plan.kind == ChartKind::kPng) {
      EXPECT_EQ(chart.substr(0, 8), "\x89PNG\r\n\x1a\n");
    } else {
      EXPECT_THAT(chart, HasSubstr("<svg"));
      EXPECT_THAT(chart, HasSubstr("Ferolt_14_0117"));
      EXPECT_THAT(chart, HasSubstr("Ferolt_14_0502"));
    }
  }
}

TEST_F(GnuplotTest, FailureCarriesGnuplotsMessage) {
  // The script is valid up to the plot command; only the data file is absent, so the error must
  // come from gnuplot and name that file.
  WriteFile(Path("bad.gp"), "set terminal svg\nset output '" + Path("x.svg") + "'\nplot '" +
                                Path("missing.dat") + "' using 1:2\n");
  std::string error;
  EXPECT_FALSE(RunGnuplot(Path("bad.gp"), &error));
  EXPECT_THAT(error, HasSubstr("gnuplot failed"));
  EXPECT_THAT(error, HasSubstr("missing.dat"));
}

// Each column's extremes in the order the curve passes them; a column without a value in force
// breaks the line.
TEST(ChartTest, PlotRowsBecomeTheLineThroughEveryExtreme) {
  const double nan = NAN;
  // As the expected text shows, a row holds the column's two ends, a number that is not printed,
  // then the lowest, highest, first and last value. Extremes go at the middle of the column: 10 to
  // 20 puts 1 and 4 at 15. Equal extremes give one middle point, as at 35.
  const std::vector<PlotRow> rows = {{0, 10, 0, nan, nan, nan, nan},
                                     {10, 20, 3, 1, 4, nan, 2},
                                     {20, 30, 2, -1, 2, 2, -1},
                                     {30, 40, 0, -1, -1, -1, -1}};
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  WritePlotRows(f, rows);
  // open_memstream sets text and size only on a flush or close, so this must come before they are
  // read. The buffer then belongs to the caller, who frees it.
  fclose(f);
  EXPECT_EQ(std::string(text, size),
            "15 1\n15 4\n20 2\n"          // begins inside the column: no value at its start
            "20 2\n25 2\n25 -1\n30 -1\n"  // falls: the maximum first
            "30 -1\n35 -1\n40 -1\n");
  free(text);
}

}  // namespace
