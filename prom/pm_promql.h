// The PromQL subset of the query API: selectors with =, !=, =~ and !~ matchers; the range
// functions min_over_time, max_over_time, avg_over_time, last_over_time and count_over_time of
// a range selector; a range selector alone (instant queries); number literals and the
// arithmetic of numbers (+ - * / % ^, parentheses, unary minus). Everything else of PromQL is
// refused as "unsupported expression", never evaluated in part. Used by pm_eval and remote read.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pm {

enum class MatchOp { kEqual, kNotEqual, kRegex, kNotRegex };

struct Matcher {
  std::string name;
  MatchOp op = MatchOp::kEqual;
  std::string value;
  std::shared_ptr<const RE2> regex;  // for kRegex and kNotRegex: the anchored expression

  bool Matches(std::string_view label_value) const;
};

// Builds a matcher; false with *error for a regular expression that does not compile.
bool MakeMatcher(std::string name, MatchOp op, std::string value, Matcher *out, std::string *error);

enum class RangeFunction { kMin, kMax, kAvg, kLast, kCount };
const char *RangeFunctionName(RangeFunction f);

struct Expr {
  enum Kind {
    kNumber,    // value
    kArith,     // op of lhs and rhs, both numbers in the end
    kNegate,    // -lhs
    kSelector,  // matchers: the value in force of each series
    kRange,     // matchers over range_ms: the stored samples of the window
    kFunction,  // function of matchers over range_ms
  } kind = kNumber;
  double value = 0;
  char op = 0;
  std::unique_ptr<Expr> lhs, rhs;
  std::vector<Matcher> matchers;
  int64_t range_ms = 0;
  RangeFunction function = RangeFunction::kMin;

  // Whether the expression is a number (a literal or arithmetic of them).
  bool IsScalar() const { return kind == kNumber || kind == kArith || kind == kNegate; }
};

struct ParseResult {
  std::unique_ptr<Expr> expr;  // null on failure
  std::string error;           // "parse error: ..." or "unsupported expression: ..."
  bool unsupported = false;    // valid PromQL beyond the subset
};

// Longest expression text accepted.
constexpr size_t kMaxQueryLength = 64 * 1024;

ParseResult ParseQuery(std::string_view text);

// A series selector alone, as the match[] of the series API: `metric{...}` or `{...}`.
ParseResult ParseSelector(std::string_view text);

// Evaluates a scalar expression (IsScalar()).
double EvalScalar(const Expr &e);

// A Prometheus duration ("5m", "1h30m", "250ms") in milliseconds; false when it is none.
bool ParseDuration(std::string_view text, int64_t *ms);

}  // namespace pm
