#include "ipc/ip_conn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/pf_kernel.h"
#include "tests/ipc/node_fixture.h"

namespace {

class ConnTest : public ql_test::NodeTest {};

TEST_F(ConnTest, ConnectionCreatesChannelFirstThenStays) {
  const int coid = IP_GetConnectionID();
  ASSERT_NE(coid, -1);
  EXPECT_GE(static_cast<unsigned>(coid), pf::kSideChannel);
  const int chid = IP_GetChannelID();
  EXPECT_GT(chid, 0);
  EXPECT_EQ(IP_GetConnectionID(), coid);
  EXPECT_EQ(IP_GetChannelID(), chid);
  // The connection leads to the channel: a pulse on it arrives there.
  ASSERT_EQ(pf::MsgSendPulse(coid, pf::getprio(0), 9, 0), 0);
  char buffer[pf::kPulseSize];
  ASSERT_EQ(pf::MsgReceive(chid, buffer, sizeof buffer, nullptr), 0);
  EXPECT_EQ(pf::PulseCode(buffer), 9);
}

TEST_F(ConnTest, SuppliedChannelIsUsed) {
  IP_SetChannelID(7);
  EXPECT_EQ(IP_GetChannelID(), 7);
  IP_SetConnectionID(0x40000099);
  EXPECT_EQ(IP_GetConnectionID(), 0x40000099);
}

TEST_F(ConnTest, FailedCreationIsRetried) {
  // A node directory that cannot be made: the channel fails, and is made once it can be.
  BlockNodeDir();
  EXPECT_EQ(IP_GetChannelID(), -1);
  EXPECT_EQ(IP_GetConnectionID(), -1);
  setenv("QUORLOG_NODE_DIR", node_.c_str(), 1);
  EXPECT_GT(IP_GetChannelID(), 0);
  EXPECT_NE(IP_GetConnectionID(), -1);
}

}  // namespace
