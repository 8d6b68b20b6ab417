/*
 * Checks that replacing a file either installs the complete new text or fails with -1 and an error
 * number, with no temporary file left in either case. Each test works in its own temporary
 * directory, reads the result back and lists the directory's entries.
 */
#include "util/ut_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ts_temp_dir.h"

namespace {

class ReplaceFile : public ::testing::Test {
 protected:
  std::string Read(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    DIR *d = opendir(dir_.c_str());
    while (dirent *e = readdir(d)) {
      // Names that start with a dot are passed over, which drops the directory's own "." and ".."
      // entries.
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    return names;
  }

  ts::TempDir tmp_{"ut_file_test"};
  // Must be declared after tmp_, since members are initialised in the order of their declaration
  // and this one reads tmp_.
  const std::string dir_ = tmp_.path();
};

TEST_F(ReplaceFile, NewTextReplacesTheOldWhole) {
  const std::string path = dir_ + "/state";
  // Much longer than the next text, so any part of it that survived the replacement would show.
  const std::string first(100000, 'a');
  ASSERT_EQ(UT_ReplaceFile(path.c_str(), first.data(), first.size()), 0);
  ASSERT_EQ(UT_ReplaceFile(path.c_str(), "short\n", 6), 0);
  EXPECT_EQ(Read(path), "short\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"state"});  // no temporary file stays
  ASSERT_EQ(UT_ReplaceFile(path.c_str(), "", 0), 0);
  EXPECT_EQ(Read(path), "");
}

// A rename that fails (the target is a directory) and a temporary file that cannot be made
// (its directory is missing) leave no temporary file and an error number.
TEST_F(ReplaceFile, FailureLeavesNoTemporaryFile) {
  const std::string blocked = dir_ + "/blocked";
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  // The target is a directory with something in it, so a file cannot be renamed over it.
  ASSERT_EQ(mkdir((blocked + "/inside").c_str(), 0700), 0);
  struct Case {
    std::string path;
    std::vector<std::string> left;
  } const cases[] = {
      {blocked, {"blocked"}},
      {dir_ + "/missing/state", {"blocked"}},
  };
  for (const Case &c : cases) {
    // Cleared for each case, so that a number left by an earlier call cannot satisfy the check
    // below.
    errno = 0;
    EXPECT_EQ(UT_ReplaceFile(c.path.c_str(), "x", 1), -1) << c.path;
    EXPECT_NE(errno, 0) << c.path;
    EXPECT_EQ(Entries(), c.left) << c.path;
  }
  struct stat st;
  EXPECT_EQ(stat((blocked + "/inside").c_str(), &st), 0);  // the directory is untouched
}

}  // namespace
