#include "tools/qq_chart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "filestore/store_test_util.h"

using testing::HasSubstr;

namespace {

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ChartTest, KindFollowsTheExtension) {
  const struct {
    const char *path;
    bool ok;
    ChartKind kind;
  } cases[] = {{"a.png", true, ChartKind::kPng},     {"dir/A.PNG", true, ChartKind::kPng},
               {"trend.svg", true, ChartKind::kSvg}, {"trend.jpg", false, ChartKind::kPng},
               {".png", false, ChartKind::kPng},     {"png", false, ChartKind::kPng}};
  for (const auto &c : cases) {
    ChartKind kind = ChartKind::kSvg == c.kind ? ChartKind::kPng : ChartKind::kSvg;
    EXPECT_EQ(ChartKindOf(c.path, &kind), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(kind, c.kind) << c.path;
    }
  }
}

TEST(ChartTest, QuotedTextsExpandNothing) {
  EXPECT_EQ(GnuplotQuote("it's"), "'it''s'");
  EXPECT_EQ(GnuplotQuote("`rm x` @m \\n"), "'`rm x` @m \\n'");
  EXPECT_TRUE(ScriptSafe("Trend of line 3, \"hot\" side"));
  EXPECT_FALSE(ScriptSafe("two\nlines"));
}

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
  EXPECT_THAT(s, HasSubstr("set xdata time"));
  EXPECT_THAT(s, HasSubstr("set format x '%H:%M'"));
  EXPECT_THAT(s, HasSubstr("set xlabel 'time (UTC), 2026-12-22'"));
  EXPECT_THAT(s, HasSubstr("set ylabel 'value'"));
  EXPECT_THAT(s, HasSubstr("'/data/a.dat' using ($1):($2) with lines lt 1 title 'Ferolt_14_0117'"));
  EXPECT_THAT(s, HasSubstr("'/data/b.dat' using ($1):($2) with lines lt 2 title 'Ferolt_14_0502'"));
  EXPECT_THAT(s, HasSubstr("noenhanced"));  // underscores stay underscores
}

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

TEST(ChartTest, TickLabelsFitTheSpan) {
  const struct {
    double span;
    const char *format;
  } cases[] = {{600, "'%H:%M:%S'"},
               {86400, "'%H:%M'"},
               {7 * 86400, "'%d %b\\n%H:%M'"},
               {365 * 86400.0, "'%Y-%m-%d'"}};
  for (const auto &c : cases) {
    ChartPlan plan = Plan();
    plan.t1 = plan.t0 + c.span;
    EXPECT_THAT(ChartScript(plan), HasSubstr(std::string("set format x ") + c.format)) << c.span;
  }
}

TEST(ChartTest, LocalAxisIsShiftedByTheZoneOffset) {
  const char *old = getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(AxisTime(1797917400, TimeStyle::kLocal), 1797917400 + 3600.0);
  EXPECT_EQ(AxisTime(1782900000, TimeStyle::kLocal), 1782900000 + 7200.0);
  EXPECT_EQ(AxisTime(1797917400, TimeStyle::kUtc), 1797917400);
  ChartPlan plan = Plan();
  plan.axis = TimeStyle::kLocal;
  EXPECT_THAT(ChartScript(plan), HasSubstr("'time (local, UTC+01:00), 2026-12-22'"));
  plan.t1 = plan.t0 + 86400;
  EXPECT_THAT(ChartScript(plan), HasSubstr("'time (local, UTC+01:00), 2026-12-22 to 2026-12-23'"));
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// gnuplot itself: a PNG and an SVG that name their series, and its message when it fails.
class GnuplotTest : public testing::Test {
 protected:
  std::string Path(const std::string &name) { return dir_.path() + "/" + name; }
  store_test::TempDir dir_;
};

TEST_F(GnuplotTest, DrawsPngAndSvgFiles) {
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
  WriteFile(Path("bad.gp"), "set terminal svg\nset output '" + Path("x.svg") + "'\nplot '" +
                                Path("missing.dat") + "' using 1:2\n");
  std::string error;
  EXPECT_FALSE(RunGnuplot(Path("bad.gp"), &error));
  EXPECT_THAT(error, HasSubstr("gnuplot failed"));
  EXPECT_THAT(error, HasSubstr("missing.dat"));
}

TEST(ChartTest, SampleLinesAreExact) {
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  WriteChartSample(f, {1797917400.125, -0.1}, TimeStyle::kUtc);
  fclose(f);
  EXPECT_EQ(std::string(text, size), "1797917400.125 -0.1\n");
  free(text);
}

}  // namespace
