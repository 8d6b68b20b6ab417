// qlforward's log of a failure that recurs on every pass: a line when it begins, at most one
// per interval while it lasts, and one when it ends, whatever the reasons it alternates between.
#include "forward/fw_tail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RepeatedFailure, LogsTheBeginningAMinuteAndTheEnd) {
  const std::string kSegment = "cannot write the spool segment s: No space left on device";
  const std::string kState = "cannot write state: No space left on device";
  const struct {
    double now;
    std::string error;  // of the pass; "" when it worked
    std::string line;   // logged; "" for none
  } kPasses[] = {
      {0, "", ""},
      {1, kSegment, kSegment},
      {1.1, kState, ""},  // the reasons alternate: still the one failure
      {1.2, kSegment, ""},
      {30, kState, ""},
      {61, kState, kState + " (failed passes since the last line: 4)"},
      {62, kSegment, ""},
      {63, "", "the spool takes samples again (failed passes: 6)"},
      {64, "", ""},
      {65, kState, kState},  // a new failure begins with a line of its own
      {66, "", "the spool takes samples again (failed passes: 1)"},
  };
  fw::RepeatedFailure failure("the spool takes samples again", 60);
  for (const auto &p : kPasses) {
    EXPECT_EQ(failure.Note(p.error, p.now), p.line) << "at " << p.now;
  }
}

}  // namespace
