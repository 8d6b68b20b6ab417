// The PromQL subset: what parses, into what, and what is refused (as a syntax error or as
// beyond the subset).
#include "prom/pm_promql.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using pm::Expr;
using pm::MatchOp;

// Each row gives the root node's kind, its matcher count and its range in milliseconds. A metric
// name before the braces counts as one matcher, so x{point="a"} has 2 and {point=~"Ferolt_.*"} has
// 1. Parentheses leave no trace at the root: (x) is still a kSelector.
TEST(PromQL, GoodExpressions) {
  const struct {
    const char *text;
    Expr::Kind kind;
    size_t matchers;
    int64_t range_ms;
  } kCases[] = {
      {"Ferolt_14_0117", Expr::kSelector, 1, 0},
      {"  up  ", Expr::kSelector, 1, 0},
      {"x{point=\"a\"}", Expr::kSelector, 2, 0},
      {"{point=~\"Ferolt_.*\"}", Expr::kSelector, 1, 0},
      {"{point=~'Ferolt_.*', domain!=\"x\",}", Expr::kSelector, 2, 0},
      {"x{domain!~`d.*`}", Expr::kSelector, 2, 0},
      {"plant:3AT1", Expr::kSelector, 1, 0},
      {"x[5m]", Expr::kRange, 1, 300000},
      {"x[1h30m]", Expr::kRange, 1, 5400000},
      {"x[250ms]", Expr::kRange, 1, 250},
      {"min_over_time(x[5m])", Expr::kFunction, 1, 300000},
      {"max_over_time( x{point=\"p\"} [1m] )", Expr::kFunction, 2, 60000},
      {"avg_over_time(x[1d])", Expr::kFunction, 1, 86400000},
      {"last_over_time(x[2w])", Expr::kFunction, 1, 14 * 86400000LL},
      {"count_over_time({__name__=\"x\"}[10s])", Expr::kFunction, 1, 10000},
      {"(x)", Expr::kSelector, 1, 0},
      {"1", Expr::kNumber, 0, 0},
      {"1+1", Expr::kArith, 0, 0},
      {"-2^2", Expr::kNegate, 0, 0},
      {"# a comment\nx", Expr::kSelector, 1, 0},
  };
  for (const auto &c : kCases) {
    const pm::ParseResult r = pm::ParseQuery(c.text);
    // The assertion ends the test on a null expression, because the checks below dereference it.
    ASSERT_NE(r.expr, nullptr) << c.text << ": " << r.error;
    // For -2^2 the root is kNegate because the power binds tighter than the sign.
    EXPECT_EQ(r.expr->kind, c.kind) << c.text;
    EXPECT_EQ(r.expr->matchers.size(), c.matchers) << c.text;
    // Compound ranges are summed: 1h30m is 3600000 + 1800000 = 5400000. A function node carries
    // the range and matchers of its argument, and expressions without a range keep 0.
    EXPECT_EQ(r.expr->range_ms, c.range_ms) << c.text;
  }
}

TEST(PromQL, MatchersAndFunctions) {
  pm::ParseResult r = pm::ParseQuery("max_over_time(m{point=~\"a|b\", domain!=\"d\\\"q\"}[30s])");
  ASSERT_NE(r.expr, nullptr) << r.error;
  EXPECT_EQ(r.expr->function, pm::RangeFunction::kMax);
  ASSERT_EQ(r.expr->matchers.size(), 3u);
  // The bare name m becomes an equality matcher on __name__ placed first, so the matchers from the
  // braces start at index 1.
  EXPECT_EQ(r.expr->matchers[0].name, "__name__");
  EXPECT_EQ(r.expr->matchers[0].value, "m");
  EXPECT_EQ(r.expr->matchers[1].op, MatchOp::kRegex);
  EXPECT_TRUE(r.expr->matchers[1].Matches("a"));
  EXPECT_FALSE(r.expr->matchers[1].Matches("ab"));  // anchored at both ends
  EXPECT_EQ(r.expr->matchers[2].op, MatchOp::kNotEqual);
  EXPECT_EQ(r.expr->matchers[2].value, "d\"q");
  // After C++ unescaping, the query text still holds four escapes for the parser to decode: a code
  // point that becomes two UTF-8 bytes, a hex and an octal escape that both give A, and a newline.
  r = pm::ParseQuery("x{point=\"\\u00e9\\x41\\101\\n\"}");
  ASSERT_NE(r.expr, nullptr) << r.error;
  // The expected literal is split because a C++ hex escape takes every hex digit that follows, so
  // \xA9 would swallow the two As.
  EXPECT_EQ(r.expr->matchers[1].value,
            "\xC3\xA9"
            "AA\n");
}

// The rows pin precedence and associativity. Power groups from the right: 2^3^2 is 2^9 = 512,
// where grouping from the left would give 64.
TEST(PromQL, NumbersEvaluate) {
  const struct {
    const char *text;
    double value;
  } kCases[] = {{"1+1", 2},     {"2*3+4", 10}, {"2*(3+4)", 14}, {"-2^2", -4},
                {"2^3^2", 512}, {"7 % 4", 3},  {"1/4", 0.25},   {"1e3", 1000},
                {"0x10", 16},   {".5", 0.5},   {"--1", 1},      {"+Inf", INFINITY}};
  for (const auto &c : kCases) {
    const pm::ParseResult r = pm::ParseQuery(c.text);
    ASSERT_NE(r.expr, nullptr) << c.text << ": " << r.error;
    ASSERT_TRUE(r.expr->IsScalar()) << c.text;
    // Exact comparison works here because these results are representable as doubles, and infinity
    // equals itself.
    EXPECT_EQ(pm::EvalScalar(*r.expr), c.value) << c.text;
  }
  // NaN is unequal to itself, so it cannot be a row of the table above and needs isnan.
  const pm::ParseResult nan = pm::ParseQuery("NaN");
  ASSERT_NE(nan.expr, nullptr);
  EXPECT_TRUE(std::isnan(pm::EvalScalar(*nan.expr)));
}

TEST(PromQL, BadExpressionsAreParseErrors) {
  const char *kBad[] = {
      "",
      "x{",
      "x{point}",
      "x{point=}",
      "x{point=\"a}",
      "x{point==\"a\"}",
      "x{1a=\"b\"}",
      "x{point=~\"(\"}",  // a regular expression that does not compile
      "{point=\"\"}",     // matches everything: not allowed alone
      "{point=~\".*\"}",
      "x{__name__=\"y\"}",  // the name twice
      "x[5]",
      "x[]",
      "x[5m",
      "x[0s]",
      "x[5m3h]",  // units out of order
      "min_over_time(x)",
      "min_over_time(x[5m], y[5m])",
      "min_over_time(x[5m]",
      "(x",
      "1 +",
      "x y",
      "@",
      "x{point=\"a\\q\"}",
  };
  for (const char *text : kBad) {
    const pm::ParseResult r = pm::ParseQuery(text);
    EXPECT_EQ(r.expr, nullptr) << text;
    EXPECT_FALSE(r.unsupported) << text << ": " << r.error;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(r.error.rfind("parse error", 0), 0u) << text << ": " << r.error;
  }
}

// These differ from parse errors by the flag and the message prefix. Operand types matter: 1+1 is
// accepted as scalar arithmetic, while 1 + x, which involves a selector, is unsupported.
TEST(PromQL, BeyondTheSubsetIsUnsupported) {
  const char *kUnsupported[] = {
      "rate(x[5m])",
      "sum(x)",
      "sum by (point) (x)",
      "x + 1",
      "1 + x",
      "-x",
      "x > 1",
      "x == 1",
      "x and y",
      "x offset 5m",
      "x @ 100",
      "min_over_time(x[5m:1m])",
      "min_over_time(x[5m]) * 2",
      "(x)[5m]",
      "\"text\"",
      "quantile_over_time(0.5, x[5m])",
      "x or y",
  };
  for (const char *text : kUnsupported) {
    const pm::ParseResult r = pm::ParseQuery(text);
    EXPECT_EQ(r.expr, nullptr) << text;
    EXPECT_TRUE(r.unsupported) << text << ": " << r.error;
    EXPECT_EQ(r.error.rfind("unsupported expression", 0), 0u) << text << ": " << r.error;
  }
}

TEST(PromQL, HostileInputIsRefusedCleanly) {
  EXPECT_EQ(pm::ParseQuery(std::string(pm::kMaxQueryLength + 1, 'x')).expr, nullptr);
  EXPECT_EQ(pm::ParseQuery(std::string(100000 / 2, '(')).expr, nullptr);
  // A chain of signs before a number is otherwise good grammar, as --1 shows, so this refusal has
  // to come from a limit and not from the syntax.
  EXPECT_EQ(pm::ParseQuery(std::string(10000, '-') + "1").expr, nullptr);
  // A regular expression that backtracking engines take exponential time over.
  const pm::ParseResult r = pm::ParseQuery("{point=~\"(a+)+b\"}");
  ASSERT_NE(r.expr, nullptr);
  // With no b in the input the match must fail, and failure is what drives a backtracking engine
  // through every way of splitting the run of a's.
  EXPECT_FALSE(r.expr->matchers[0].Matches(std::string(5000, 'a')));
}

// ParseSelector accepts a plain selector only; ranges and functions that ParseQuery takes are
// refused here.
TEST(PromQL, SeriesSelectorsAlone) {
  EXPECT_NE(pm::ParseSelector("x{point=\"a\"}").expr, nullptr);
  EXPECT_NE(pm::ParseSelector("{domain=\"default\"}").expr, nullptr);
  EXPECT_EQ(pm::ParseSelector("min_over_time(x[1m])").expr, nullptr);
  EXPECT_EQ(pm::ParseSelector("x[1m]").expr, nullptr);
}

// Parts add up, as in 1m30s500ms = 60000 + 30000 + 500 = 90500, and a year counts as 365 days.
// Zero is a good duration here although x[0s] is refused as a range.
TEST(PromQL, Durations) {
  const struct {
    const char *text;
    int64_t ms;
  } kGood[] = {{"1s", 1000},      {"5m", 300000},      {"1h30m", 5400000},    {"2d", 172800000},
               {"1w", 604800000}, {"1y", 31536000000}, {"1m30s500ms", 90500}, {"0s", 0}};
  for (const auto &c : kGood) {
    // Starting from -1 exposes a success that never wrote its result, even for 0s.
    int64_t ms = -1;
    EXPECT_TRUE(pm::ParseDuration(c.text, &ms)) << c.text;
    EXPECT_EQ(ms, c.ms) << c.text;
  }
  // Units must go from larger to smaller without repeats, which rules out 1s1m and 1m1m. The last
  // entry has too many digits for an int64_t.
  for (const char *bad : {"", "5", "m", "5x", "1s1m", "1m1m", "-5m", "99999999999999999999y"}) {
    int64_t ms = 0;
    EXPECT_FALSE(pm::ParseDuration(bad, &ms)) << bad;
  }
}

}  // namespace
