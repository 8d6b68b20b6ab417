// The command-line point client against a real node.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/pointclient/vx_node.h"

namespace {

class VxPointToolTest : public VxNode {
 protected:
  int Run(std::vector<std::string> args, std::string *out) {
    const std::string tool = sv::BuildDir() + "/tools/vxpoint";
    out->clear();
    return sv::ServerProcess::Run(tool, args, dir_ + "/node", out);
  }
};

TEST_F(VxPointToolTest, CreatesWritesAndReadsPoints) {
  StartServer("plant");
  std::string out;
  EXPECT_EQ(Run({"create", "plant:T1"}, &out), 0);
  EXPECT_EQ(Run({"write", "--time", "1000.5", "plant:T1", "1.5"}, &out), 0);
  EXPECT_EQ(Run({"write", "--type", "string", "--time", "7", "plant:S", "a b"}, &out), 0);
  EXPECT_EQ(
      Run({"write-existing", "--type", "integer", "--time", "9", "plant:T1", "-3", "plant:S", "12"},
          &out),
      0);
  ASSERT_EQ(Run({"read", "plant:T1", "plant:S"}, &out), 0);
  EXPECT_EQ(out,
            "plant:T1 integer -3 conf 100 security 0 locked 0 time 9.000000000\n"
            "plant:S integer 12 conf 100 security 0 locked 0 time 9.000000000\n");
  EXPECT_EQ(Run({"write", "--time", "1000.5", "plant:T1", "1.5"}, &out), 0);
  ASSERT_EQ(Run({"read", "plant:T1"}, &out), 0);
  EXPECT_EQ(out, "plant:T1 real 1.5 conf 100 security 0 locked 0 time 1000.500000000\n");
}

TEST_F(VxPointToolTest, FailuresAndBadArgumentsSetTheExitStatus) {
  StartServer("plant");
  std::string out;
  EXPECT_EQ(Run({"write-existing", "plant:NONE", "1"}, &out), 1);
  EXPECT_EQ(Run({"create", "plant:T1"}, &out), 0);
  EXPECT_EQ(Run({"create", "plant:T1"}, &out), 1);  // Point exists
  EXPECT_EQ(Run({"write", "--type", "integer", "plant:T1", "1.5"}, &out), 2);
  EXPECT_EQ(Run({"frobnicate"}, &out), 2);
  EXPECT_EQ(Run({"read", "nowhere:X"}, &out), 1);  // no server for the domain
  // A failed batch names its points, the missing one among them.
  const std::string tool = sv::BuildDir() + "/tools/vxpoint";
  EXPECT_EQ(sv::ServerProcess::Run("/bin/sh",
                                   {"-c", tool + " write-existing plant:T1 1 plant:NONE 2 2>&1"},
                                   dir_ + "/node", &out),
            1);
  EXPECT_NE(out.find("vxpoint: write-existing plant:T1, plant:NONE: no such point"),
            std::string::npos)
      << out;
  // A read whose answer cannot be written (a full disk) fails and says why.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(sv::ServerProcess::Run("/bin/sh", {"-c", tool + " read plant:T1 2>&1 >/dev/full"},
                                     dir_ + "/node", &out),
              1);
    EXPECT_NE(out.find("vxpoint: cannot write the output"), std::string::npos) << out;
  }
}

// read never makes a point unless asked to; --help and --version answer without a node.
TEST_F(VxPointToolTest, ReadCreatesOnlyWhenAsked) {
  StartServer("plant");
  std::string out;
  EXPECT_EQ(Run({"read", "plant:NEW"}, &out), 1);
  EXPECT_EQ(Run({"read", "plant:NEW"}, &out), 1);  // still missing
  EXPECT_EQ(Run({"read", "--create", "plant:NEW"}, &out), 0);
  EXPECT_EQ(out.rfind("plant:NEW real 0 conf 0 security 0 locked 0 time ", 0), 0u) << out;
  EXPECT_EQ(Run({"read", "plant:NEW"}, &out), 0);
  EXPECT_EQ(Run({"read", "--help"}, &out), 0);
  EXPECT_NE(out.find("--create"), std::string::npos) << out;
  EXPECT_EQ(Run({"--version"}, &out), 0);
  EXPECT_EQ(out.rfind("vxpoint (quorlog) ", 0), 0u) << out;
  EXPECT_EQ(Run({"--node", dir_ + "/node", "raed", "plant:NEW"}, &out), 2);
}

// A client never makes a node directory: one that does not exist is reported.
TEST_F(VxPointToolTest, AMissingNodeDirectoryIsReportedNotMade) {
  const std::string missing = dir_ + "/no-such-node";
  std::string out;
  EXPECT_EQ(
      sv::ServerProcess::Run(sv::BuildDir() + "/tools/vxpoint", {"read", "plant:X"}, missing, &out),
      1);
  struct stat st;
  EXPECT_NE(stat(missing.c_str(), &st), 0);
}

TEST_F(VxPointToolTest, WatchPrintsLiveChanges) {
  StartServer("plant", {"--simulate", "plant:R=ramp,100,1000", "--rate", "50"});
  std::string out;
  ASSERT_EQ(Run({"watch", "--count", "3", "plant:R"}, &out), 0);
  int lines = 0;
  for (size_t pos = 0; (pos = out.find("plant:R real ", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 3) << out;
  // A count below 1 is a usage error that says what --count takes.
  const std::string tool = sv::BuildDir() + "/tools/vxpoint";
  EXPECT_EQ(sv::ServerProcess::Run("/bin/sh", {"-c", tool + " watch --count 0 plant:R 2>&1"},
                                   dir_ + "/node", &out),
            2);
  EXPECT_NE(out.find("--count: takes a count of 1 or more"), std::string::npos) << out;
}

}  // namespace
