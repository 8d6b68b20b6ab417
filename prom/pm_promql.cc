// The PromQL subset: a recursive-descent parser over the text, with the precedence of PromQL
// (^ binds tightest and to the right, then unary minus, then * / %, then + -).
//
// 1. Every ParseResult holds either an expression or an error, never both.
// 2. A selector in a result matches something non-empty: at least one of its matchers fails on
//    the empty string, as PromQL demands.
// 3. Arithmetic is accepted only between numbers; anything with a series in it is unsupported.
#include "prom/pm_promql.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace pm {
namespace {

constexpr int kMaxDepth = 200;  // nesting of parentheses and operators

// Carries the reason for a failure out of the recursive descent. An empty message means that
// nothing has failed yet, which Parser::Fail relies on to keep the first reason.
struct Failure {
  std::string message;
  bool unsupported = false;
};

// The cast matters: std::isalpha has undefined behaviour for negative values, which plain char
// yields for bytes above 0x7F where char is signed. ':' is allowed in metric names, unlike in the
// label names that LabelStart checks.
bool IdentStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
}
bool IdentChar(char c) {
  return IdentStart(c) || std::isdigit(static_cast<unsigned char>(c));
}
bool LabelStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool LabelChar(char c) {
  return LabelStart(c) || std::isdigit(static_cast<unsigned char>(c));
}

// Exact, case-sensitive match. *f is written only when the result is true, so the caller must not
// read it after false.
bool IsRangeFunction(std::string_view name, RangeFunction *f) {
  static const struct {
    const char *name;
    RangeFunction f;
  } kFunctions[] = {{"min_over_time", RangeFunction::kMin},
                    {"max_over_time", RangeFunction::kMax},
                    {"avg_over_time", RangeFunction::kAvg},
                    {"last_over_time", RangeFunction::kLast},
                    {"count_over_time", RangeFunction::kCount}};
  for (const auto &k : kFunctions) {
    if (name == k.name) {
      *f = k.f;
      return true;
    }
  }
  return false;
}

// Words of PromQL beyond the subset that may follow an expression.
bool IsKeyword(std::string_view w) {
  static const char *const kWords[] = {"offset", "bool",     "by",         "without",
                                       "on",     "ignoring", "group_left", "group_right",
                                       "and",    "or",       "unless",     "atan2"};
  for (const char *k : kWords)
    if (w == k) return true;
  return false;
}

// Appends cp as one to four UTF-8 bytes: 0x20AC takes the three-byte branch and gives E2 82 AC.
// Surrogates and values above 0x10FFFF are not checked here; String refuses them before the call.
void AppendUtf8(uint32_t cp, std::string *out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One method for each precedence level, from loosest to tightest: Add, Mul, Unary, Pow, Postfix,
// Primary; parentheses lead from Primary back to Add. They all advance the shared pos_, and a null
// result means failure with the reason in Failure. The parser holds only a view, so the text must
// outlive it.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::unique_ptr<Expr> Query(Failure *f) {
    auto e = Add(f, 0);
    if (e == nullptr) return nullptr;
    Space();
    // Add stops at the first thing it cannot use, so leftover text means the expression as a whole
    // is not accepted, even though its beginning parsed.
    if (pos_ < s_.size()) return Rest(f);
    return e;
  }

  // Goes straight to Selector, past the expression levels, so a range, a function call or
  // arithmetic fails: for "x[5m]" the "[" is left over and reported.
  std::unique_ptr<Expr> SelectorOnly(Failure *f) {
    Space();
    auto e = std::make_unique<Expr>();
    e->kind = Expr::kSelector;
    if (!Selector(e.get(), f)) return nullptr;
    Space();
    if (pos_ < s_.size()) return Fail(f, "unexpected text after the selector", false);
    return e;
  }

 private:
  // Returns nullptr so that callers can fail in one statement, whatever expression pointer they
  // return; the bool methods write "Fail(...), false" instead.
  std::nullptr_t Fail(Failure *f, const std::string &why, bool unsupported) {
    // The first message wins. The innermost method fails first and knows the cause best, so a
    // caller that fails again cannot replace it.
    if (f->message.empty()) {
      f->message = (unsupported ? "unsupported expression: " : "parse error: ") + why;
      f->unsupported = unsupported;
    }
    return nullptr;
  }

  // What is left after a whole expression: PromQL's other operators and words are beyond the
  // subset, anything else is a syntax error.
  std::nullptr_t Rest(Failure *f) {
    // Reads s_[pos_] without a check: the caller must have made sure that some text is left.
    const char c = s_[pos_];
    static const std::string_view kOperators = "=!<>";
    if (kOperators.find(c) != std::string_view::npos) {
      return Fail(f, "comparison operators are not supported", true);
    }
    if (IdentStart(c)) {
      const std::string w = Word();
      if (IsKeyword(w)) return Fail(f, "\"" + w + "\" is not supported", true);
    }
    return Fail(f, "unexpected text at position " + std::to_string(pos_), false);
  }

  void Space() {
    while (pos_ < s_.size()) {
      if (std::isspace(static_cast<unsigned char>(s_[pos_]))) {
        // The line break itself stays unread here; the next round of the outer loop takes it as a
        // blank, and blanks or comments after it are skipped too.
        ++pos_;
      } else if (s_[pos_] == '#') {  // a comment to the end of the line
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }
  // Skips blanks and comments even when the answer is false. After true, pos_ stands exactly on c,
  // which lets Add and Mul read the operator with s_[pos_++].
  bool Peek(char c) {
    Space();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  // An identifier at the position (after blanks), or "" when none starts there; not consumed.
  std::string PeekWord() {
    Space();
    size_t end = pos_;
    if (end < s_.size() && IdentStart(s_[end])) {
      while (end < s_.size() && IdentChar(s_[end])) ++end;
    }
    return std::string(s_.substr(pos_, end - pos_));
  }
  std::string Word() {
    std::string w = PeekWord();
    // PeekWord has already moved pos_ past the blanks, so adding the word's length lands right
    // behind the word; an empty word moves nothing further.
    pos_ += w.size();
    return w;
  }

  // Takes ownership of both operands and refuses any that is a series, a range or a function. As
  // every arithmetic node is built here, its operands are scalars all the way down, which
  // EvalScalar depends on.
  std::unique_ptr<Expr> Binary(char op, std::unique_ptr<Expr> lhs, std::unique_ptr<Expr> rhs,
                               Failure *f) {
    if (!lhs->IsScalar() || !rhs->IsScalar()) {
      return Fail(f, std::string("the operator ") + op + " is supported between numbers only",
                  true);
    }
    auto e = std::make_unique<Expr>();
    e->kind = Expr::kArith;
    e->op = op;
    e->lhs = std::move(lhs);
    e->rhs = std::move(rhs);
    return e;
  }

  // The loop makes equal operators group to the left: "1-2-3" becomes (1-2)-3 = -4, because each
  // finished node is the left operand of the next.
  std::unique_ptr<Expr> Add(Failure *f, int depth) {
    auto lhs = Mul(f, depth);
    // lhs is tested first because Binary may have refused the operands and returned null; the loop
    // then ends and the null goes up with its message already set.
    while (lhs != nullptr && (Peek('+') || Peek('-'))) {
      const char op = s_[pos_++];
      auto rhs = Mul(f, depth);
      if (rhs == nullptr) return nullptr;
      lhs = Binary(op, std::move(lhs), std::move(rhs), f);
    }
    return lhs;
  }

  // Same scheme as Add, one level tighter: in "1+2*3" Add gets the finished node 2*3 as its right
  // operand.
  std::unique_ptr<Expr> Mul(Failure *f, int depth) {
    auto lhs = Unary(f, depth);
    while (lhs != nullptr && (Peek('*') || Peek('/') || Peek('%'))) {
      const char op = s_[pos_++];
      auto rhs = Unary(f, depth);
      if (rhs == nullptr) return nullptr;
      lhs = Binary(op, std::move(lhs), std::move(rhs), f);
    }
    return lhs;
  }

  std::unique_ptr<Expr> Unary(Failure *f, int depth) {
    // Each parenthesis, unary sign and right side of ^ comes back through here with a greater
    // depth. With a limit of 200, a number behind 200 minus signs parses and one behind 201 is
    // refused.
    if (depth > kMaxDepth) return Fail(f, "the expression nests too deeply", false);
    // Unary plus leaves no node and so is accepted before a series as well, while unary minus
    // demands a number.
    if (Take('+')) return Unary(f, depth + 1);
    if (Take('-')) {
      auto inner = Unary(f, depth + 1);
      if (inner == nullptr) return nullptr;
      if (!inner->IsScalar()) return Fail(f, "unary minus of a series is not supported", true);
      auto e = std::make_unique<Expr>();
      e->kind = Expr::kNegate;
      e->lhs = std::move(inner);
      return e;
    }
    // The sign is taken before the power is parsed, so "-2^2" negates the finished power and gives
    // -4.
    return Pow(f, depth);
  }

  std::unique_ptr<Expr> Pow(Failure *f, int depth) {
    auto lhs = Postfix(f, depth);
    if (lhs != nullptr && Take('^')) {
      // The right side starts at Unary, not Postfix: that allows a sign, as in "2^-1", and reaches
      // Pow again, so "2^3^2" is 2^(3^2) = 512.
      auto rhs = Unary(f, depth + 1);
      if (rhs == nullptr) return nullptr;
      return Binary('^', std::move(lhs), std::move(rhs), f);
    }
    return lhs;
  }

  // A primary expression with its range, "offset" or "@" after it.
  std::unique_ptr<Expr> Postfix(Failure *f, int depth) {
    // Must be cleared before Primary runs. Nested calls set and clear it too, but Primary sets it
    // last for its own closing parenthesis, so afterwards it describes this very expression.
    parenthesized_ = false;
    auto e = Primary(f, depth);
    if (e == nullptr) return nullptr;
    if (Peek('[')) {
      // "(x)[5m]" is refused although its node is a plain selector; the node keeps no trace of the
      // parentheses, so the flag has to tell.
      if (e->kind != Expr::kSelector || parenthesized_) {
        return Fail(f, "subqueries and ranges of anything but a selector are not supported", true);
      }
      ++pos_;
      Space();
      const size_t start = pos_;
      while (pos_ < s_.size() && std::isalnum(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      const std::string_view text = s_.substr(start, pos_ - start);
      // The scan above takes letters and digits only, so it stops at the ':' of "x[1h:5m]".
      // Testing it before ']' reports a subquery as unsupported, not as a syntax error.
      if (Peek(':')) return Fail(f, "subqueries are not supported", true);
      if (!Take(']')) return Fail(f, "expected ] after the range", false);
      // ParseDuration accepts "0s", so a zero length has to be refused separately. The length goes
      // directly into the node, which keeps its matchers and merely changes kind below.
      if (!ParseDuration(text, &e->range_ms) || e->range_ms <= 0) {
        return Fail(f, "bad range \"" + std::string(text) + "\": a duration such as 5m", false);
      }
      e->kind = Expr::kRange;
    }
    if (Peek('@')) return Fail(f, "the @ modifier is not supported", true);
    // PeekWord consumes nothing, so any other word stays in place for the caller, such as Rest.
    if (PeekWord() == "offset") return Fail(f, "offset is not supported", true);
    return e;
  }

  std::unique_ptr<Expr> Primary(Failure *f, int depth) {
    Space();
    if (pos_ >= s_.size()) return Fail(f, "unexpected end of the expression", false);
    const char c = s_[pos_];
    if (c == '(') {
      ++pos_;
      auto e = Add(f, depth + 1);
      if (e == nullptr) return nullptr;
      if (!Take(')')) return Fail(f, "expected )", false);
      // Set after the inner Add, whose own Postfix calls have overwritten the flag.
      parenthesized_ = true;
      return e;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') return Number(f);
    if (c == '"' || c == '\'' || c == '`')
      return Fail(f, "string literals are not supported", true);
    if (c == '{') {
      auto e = std::make_unique<Expr>();
      e->kind = Expr::kSelector;
      if (!Selector(e.get(), f)) return nullptr;
      return e;
    }
    if (!IdentStart(c)) {
      return Fail(f, std::string("unexpected character '") + c + "'", false);
    }
    // Remembered because the word must be read before its role is known; a metric name is parsed
    // again from here by Selector.
    const size_t word_start = pos_;
    const std::string word = Word();
    std::string lower;
    for (char ch : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Checked before calls and selectors, in any letter case, so a bare metric name such as "NaN"
    // or "inf" reads as a number. The node's default kind is already kNumber.
    if (lower == "inf" || lower == "nan") {
      auto e = std::make_unique<Expr>();
      e->value = lower == "inf" ? std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::quiet_NaN();
      return e;
    }
    // A '(' after a word means a call, even with blanks between. This also catches aggregations
    // written as "sum(x)", which are refused by name as unsupported functions.
    if (Peek('(')) {
      RangeFunction fn;
      if (!IsRangeFunction(word, &fn)) {
        return Fail(f, "the function " + word + " is not supported", true);
      }
      ++pos_;
      // The argument is parsed by Postfix, so arithmetic does not fit: in "max_over_time(x[5m] +
      // 1)" the '+' is found where ')' is expected.
      auto arg = Postfix(f, depth + 1);
      if (arg == nullptr) return nullptr;
      if (arg->kind != Expr::kRange) {
        return Fail(f, "expected a range selector such as x[5m] in the call of " + word, false);
      }
      if (Take(',')) return Fail(f, "too many arguments to " + word, false);
      if (!Take(')')) return Fail(f, "expected ) after the argument of " + word, false);
      // The range node is turned into the function node in place, so its matchers and range_ms
      // carry over without a copy.
      arg->kind = Expr::kFunction;
      arg->function = fn;
      return arg;
    }
    if (IsKeyword(word) || word == "by" || word == "without") {
      return Fail(f, "\"" + word + "\" is not supported", true);
    }
    // Aggregations ("sum by (x) (...)") and other words followed by anything but a selector.
    if (PeekWord() == "by" || PeekWord() == "without") {
      return Fail(f, "aggregations are not supported", true);
    }
    // Goes back to the start of the word, so that Selector reads the metric name together with any
    // braces after it.
    pos_ = word_start;
    auto e = std::make_unique<Expr>();
    e->kind = Expr::kSelector;
    if (!Selector(e.get(), f)) return nullptr;
    return e;
  }

  // Finds the extent of the literal by hand and leaves the conversion to strtod. Signs are not
  // part of it; Unary deals with them.
  std::unique_ptr<Expr> Number(Failure *f) {
    const size_t start = pos_;
    const bool hex = s_.substr(pos_, 2) == "0x" || s_.substr(pos_, 2) == "0X";
    if (hex) {
      pos_ += 2;
      while (pos_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    } else {
      while (pos_ < s_.size() &&
             (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.')) {
        ++pos_;
      }
      if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        size_t p = pos_ + 1;
        if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
        // The exponent is taken only if a digit follows. In "2e" the 'e' stays unread and the
        // check for a trailing identifier character below rejects the number.
        if (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p]))) {
          pos_ = p;
          while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        }
      }
    }
    const std::string text(s_.substr(start, pos_ - start));
    // Catches literals that run into a word, such as "5m" or "0x1G", before they can be split into
    // a number and a metric name.
    if (pos_ < s_.size() && IdentChar(s_[pos_])) {
      return Fail(f, "bad number \"" + text + s_[pos_] + "...\"", false);
    }
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod must use up the whole text. For "1.2.3" it stops at the second point, and for "0x"
    // after the zero, so both are refused.
    if (text.empty() || end != text.c_str() + text.size()) {
      return Fail(f, "bad number \"" + text + "\"", false);
    }
    auto e = std::make_unique<Expr>();
    e->value = v;
    return e;
  }

  // Appends the decoded string to *out, without its quotes. On false *out may hold the part
  // decoded so far.
  bool String(std::string *out, Failure *f) {
    Space();
    if (pos_ >= s_.size()) return Fail(f, "expected a quoted string", false), false;
    const char quote = s_[pos_];
    if (quote != '"' && quote != '\'' && quote != '`') {
      return Fail(f, "expected a quoted string", false), false;
    }
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != quote) {
      char c = s_[pos_++];
      // Between backquotes the text is raw: backslashes and line breaks are taken as they are, and
      // only the next backquote ends the string.
      if (quote == '`' || c != '\\') {
        if (c == '\n' && quote != '`') return Fail(f, "a line break in a string", false), false;
        *out += c;
        continue;
      }
      // A backslash as the last byte of the text leaves the loop, and the check after it reports
      // the missing closing quote.
      if (pos_ >= s_.size()) break;
      c = s_[pos_++];
      switch (c) {
        case 'a':
          *out += '\a';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'v':
          *out += '\v';
          break;
        case '\\':
          *out += '\\';
          break;
        case '\'':
          *out += '\'';
          break;
        case '"':
          *out += '"';
          break;
        case 'x':
        case 'u':
        case 'U': {
          const size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
          // Checked for all digits at once, so the loop below can read s_[pos_++] without testing
          // the end each time.
          if (pos_ + digits > s_.size()) return Fail(f, "a short escape in a string", false), false;
          uint32_t cp = 0;
          for (size_t i = 0; i < digits; ++i) {
            const char h = s_[pos_++];
            if (!std::isxdigit(static_cast<unsigned char>(h))) {
              return Fail(f, "a bad escape in a string", false), false;
            }
            cp = cp * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                     ? h - '0'
                                                     : std::tolower(h) - 'a' + 10);
          }
          if (c == 'x') {
            *out += static_cast<char>(cp);
          } else if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return Fail(f, "a bad escape in a string", false), false;
          } else {
            AppendUtf8(cp, out);
          }
          break;
        }
        default:
          if (c >= '0' && c <= '7') {
            // Three octal digits, the first one taken.
            const auto octal = [](char d) { return d >= '0' && d <= '7'; };
            // The first digit is already consumed, so two more must remain. For \101 the sum is
            // 1*64 + 0*8 + 1 = 65, the letter A.
            if (pos_ + 2 > s_.size() || !octal(s_[pos_]) || !octal(s_[pos_ + 1])) {
              return Fail(f, "a bad escape in a string", false), false;
            }
            const int v = (c - '0') * 64 + (s_[pos_] - '0') * 8 + (s_[pos_ + 1] - '0');
            // Three octal digits reach 511 but a byte ends at 255: \377 is the last one accepted
            // and \400 is refused.
            if (v > 255) return Fail(f, "a bad escape in a string", false), false;
            *out += static_cast<char>(v);
            pos_ += 2;
            break;
          }
          return Fail(f, std::string("unknown escape \\") + c + " in a string", false), false;
      }
    }
    if (pos_ >= s_.size()) return Fail(f, "a string without its closing quote", false), false;
    ++pos_;
    return true;
  }

  // `metric`, `metric{matchers}` or `{matchers}` into e->matchers.
  bool Selector(Expr *e, Failure *f) {
    Space();
    std::string metric;
    if (pos_ < s_.size() && IdentStart(s_[pos_])) {
      metric = Word();
      if (IsKeyword(metric)) return Fail(f, "\"" + metric + "\" is not supported", true), false;
      Matcher m;
      std::string error;
      // The result is not tested because an equality matcher has no expression to compile and so
      // cannot fail.
      MakeMatcher("__name__", MatchOp::kEqual, metric, &m, &error);
      e->matchers.push_back(std::move(m));
    }
    if (Take('{')) {
      // Testing for '}' at the start of each round permits a trailing comma, as in {a="b",}. Empty
      // braces pass this loop as well, and the check at the end decides whether the metric name
      // suffices.
      while (!Take('}')) {
        Space();
        if (pos_ >= s_.size() || !LabelStart(s_[pos_])) {
          return Fail(f, "expected a label name in the selector", false), false;
        }
        std::string name;
        while (pos_ < s_.size() && LabelChar(s_[pos_])) name += s_[pos_++];
        Space();
        MatchOp op;
        if (s_.substr(pos_, 2) == "!=") {
          op = MatchOp::kNotEqual;
          pos_ += 2;
        } else if (s_.substr(pos_, 2) == "=~") {
          op = MatchOp::kRegex;
          pos_ += 2;
        } else if (s_.substr(pos_, 2) == "!~") {
          op = MatchOp::kNotRegex;
          pos_ += 2;
        } else if (s_.substr(pos_, 1) == "=" && s_.substr(pos_, 2) != "==") {
          // The two-character operators were tried first, so this '=' is not the start of "=~";
          // "==" was excluded by the condition and ends in the error below.
          op = MatchOp::kEqual;
          pos_ += 1;
        } else {
          return Fail(f, "expected =, !=, =~ or !~ after the label " + name, false), false;
        }
        std::string value;
        if (!String(&value, f)) return false;
        // Refused for each operator, not just '='. Without a metric name in front, {__name__="x"}
        // is accepted.
        if (name == "__name__" && !metric.empty()) {
          return Fail(f, "the metric name is given twice", false), false;
        }
        Matcher m;
        std::string error;
        if (!MakeMatcher(name, op, value, &m, &error)) return Fail(f, error, false), false;
        e->matchers.push_back(std::move(m));
        if (Take(',')) continue;
        if (!Peek('}')) return Fail(f, "expected , or } in the selector", false), false;
      }
    } else if (metric.empty()) {
      return Fail(f, "expected a selector", false), false;
    }
    bool selective = false;
    // An empty value is what tells a selective matcher from others: {a!=""} and {a=~".+"} pass,
    // while {a!="x"} or {a=~".*"} alone are refused. A metric name in front suffices, since it is
    // an equality with non-empty text.
    for (const Matcher &m : e->matchers) selective = selective || !m.Matches("");
    if (!selective) {
      return Fail(f, "a selector needs at least one matcher that does not match the empty string",
                  false),
             false;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool parenthesized_ = false;  // the last primary expression was in parentheses
};

// Turns the outcome into a ParseResult by testing the expression alone, which keeps expr and error
// from both being set.
ParseResult Finish(std::unique_ptr<Expr> e, Failure f) {
  ParseResult r;
  if (e == nullptr) {
    r.error = f.message.empty() ? "parse error" : f.message;
    r.unsupported = f.unsupported;
  } else {
    r.expr = std::move(e);
  }
  return r;
}

ParseResult TooLong() {
  ParseResult r;
  r.error =
      "parse error: the expression is longer than " + std::to_string(kMaxQueryLength) + " bytes";
  return r;
}

}  // namespace

// Regular expressions must match the whole value. For kRegex and kNotRegex the regex pointer is
// dereferenced unchecked, so such a matcher has to come from a successful MakeMatcher.
bool Matcher::Matches(std::string_view label_value) const {
  switch (op) {
    case MatchOp::kEqual:
      return label_value == value;
    case MatchOp::kNotEqual:
      return label_value != value;
    case MatchOp::kRegex:
      return RE2::FullMatch(label_value, *regex);
    case MatchOp::kNotRegex:
      return !RE2::FullMatch(label_value, *regex);
  }
  return false;
}

// Overwrites *out from the start. After false it holds the new name, op and value but no regex,
// and must not be used for matching.
bool MakeMatcher(std::string name, MatchOp op, std::string value, Matcher *out,
                 std::string *error) {
  out->name = std::move(name);
  out->op = op;
  out->value = std::move(value);
  out->regex.reset();
  if (op == MatchOp::kRegex || op == MatchOp::kNotRegex) {
    RE2::Options options;
    options.set_log_errors(false);
    // The group keeps ^ and $ around a whole alternation: "a|b" becomes ^(?:a|b)$. The value
    // itself stays as given, so it can be encoded and compiled again elsewhere. Copies of the
    // matcher share one compiled expression.
    auto re = std::make_shared<RE2>("^(?:" + out->value + ")$", options);
    if (!re->ok()) {
      *error = "bad regular expression \"" + out->value + "\": " + re->error();
      return false;
    }
    out->regex = std::move(re);
  }
  return true;
}

const char *RangeFunctionName(RangeFunction f) {
  switch (f) {
    case RangeFunction::kMin:
      return "min_over_time";
    case RangeFunction::kMax:
      return "max_over_time";
    case RangeFunction::kAvg:
      return "avg_over_time";
    case RangeFunction::kLast:
      return "last_over_time";
    case RangeFunction::kCount:
      return "count_over_time";
  }
  return "";
}

ParseResult ParseQuery(std::string_view text) {
  // Refused before a parser is created, so the length limit also bounds the work; text of exactly
  // kMaxQueryLength bytes is still parsed.
  if (text.size() > kMaxQueryLength) return TooLong();
  Parser p(text);
  Failure f;
  auto e = p.Query(&f);
  return Finish(std::move(e), f);
}

ParseResult ParseSelector(std::string_view text) {
  if (text.size() > kMaxQueryLength) return TooLong();
  Parser p(text);
  Failure f;
  auto e = p.SelectorOnly(&f);
  return Finish(std::move(e), f);
}

// Walks the tree recursively. Division by zero and overflow follow floating-point rules and raise
// no error: 1/0 is +Inf and 0/0 is NaN.
double EvalScalar(const Expr &e) {
  switch (e.kind) {
    case Expr::kNumber:
      return e.value;
    case Expr::kNegate:
      return -EvalScalar(*e.lhs);
    case Expr::kArith: {
      const double a = EvalScalar(*e.lhs), b = EvalScalar(*e.rhs);
      switch (e.op) {
        case '+':
          return a + b;
        case '-':
          return a - b;
        case '*':
          return a * b;
        case '/':
          return a / b;
        case '%':
          // The remainder takes the sign of the dividend, so -5 % 3 is -2 when -5 is in
          // parentheses or a unary minus.
          return std::fmod(a, b);
        case '^':
          return std::pow(a, b);
      }
      break;
    }
    default:
      break;
  }
  // Reached for series, ranges and functions, which have no scalar value; callers should test
  // IsScalar() first, as NaN is also a valid result.
  return std::numeric_limits<double>::quiet_NaN();
}

// Adds up number and unit pairs: "1h30m" is 3600000 + 1800000 = 5400000. *ms is written only on
// success. Signs, blanks and fractions are refused because each pair must begin with a digit and
// go on with a known unit.
bool ParseDuration(std::string_view text, int64_t *ms) {
  // Units in the order they must appear, each at most once.
  static const struct {
    const char *unit;
    int64_t ms;
  } kUnits[] = {{"y", 365LL * 86400000},
                {"w", 7LL * 86400000},
                {"d", 86400000},
                {"h", 3600000},
                {"m", 60000},
                {"s", 1000},
                {"ms", 1}};
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 2;
  if (text.empty()) return false;
  size_t pos = 0, next_unit = 0;
  int64_t total = 0;
  while (pos < text.size()) {
    int64_t n = 0;
    const size_t digits_start = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      // With n at most kMax / 10, the next step gives at most kMax + 9, which fits because kMax is
      // half of the int64_t range.
      if (n > kMax / 10) return false;
      n = n * 10 + (text[pos++] - '0');
    }
    if (pos == digits_start) return false;
    size_t unit_end = pos;
    // The whole run of letters is taken as the unit, so "5ms" is read as milliseconds and not as
    // minutes followed by a stray "s".
    while (unit_end < text.size() && std::isalpha(static_cast<unsigned char>(text[unit_end]))) {
      ++unit_end;
    }
    const std::string_view unit = text.substr(pos, unit_end - pos);
    // The search starts behind the last unit used, which enforces the order: "30m1h" and "5m5m"
    // find no unit and fail. A number without a unit fails here as well.
    size_t u = next_unit;
    while (u < std::size(kUnits) && unit != kUnits[u].unit) ++u;
    if (u == std::size(kUnits)) return false;
    // Tests by division and subtraction before multiplying and adding, since the product itself
    // could overflow. The second test relies on the first having passed.
    if (n > kMax / kUnits[u].ms || total > kMax - n * kUnits[u].ms) return false;
    total += n * kUnits[u].ms;
    next_unit = u + 1;
    pos = unit_end;
  }
  *ms = total;
  return true;
}

}  // namespace pm
