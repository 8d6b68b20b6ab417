// The byte layouts of pulse and event records.
#include <gtest/gtest.h>
#include <string.h>

#include "platform/pf_kernel.h"
#include "platform/pf_resmgr.h"

namespace {

TEST(EventTest, EventHasTheSixteenByteLayout) {
  pf::SigEvent ev = pf::PulseEvent(0x40000001, 10, 5, 0x01020304);
  uint8_t out[pf::kSigEventSize];
  pf::EncodeSigEvent(ev, out);
  // Fields are little-endian: notify, coid, value, then two bytes each for code and priority, so
  // code 5 precedes priority 10 although PulseEvent takes the priority first.
  const uint8_t want[] = {4, 0, 0, 0, 1, 0, 0, 0x40, 4, 3, 2, 1, 5, 0, 10, 0};
  EXPECT_EQ(memcmp(out, want, sizeof want), 0);
  pf::SigEvent back = pf::DecodeSigEvent(out);
  EXPECT_EQ(back.notify, pf::kSigevPulse);
  EXPECT_EQ(back.coid, 0x40000001);
  EXPECT_EQ(back.value, 0x01020304);
  EXPECT_EQ(back.code, 5);
  EXPECT_EQ(back.priority, 10);
}

TEST(EventTest, PulseCodeIsSignedByteFourAndValueFromByteEight) {
  uint8_t pulse[pf::kPulseSize] = {};
  // As a signed byte 0xFE is -2; an unsigned read would give 254.
  pulse[4] = 0xFE;
  // Lowest byte first, these four make 0x7FFFFFFF; the opposite order would come out negative.
  pulse[8] = 0xFF;
  pulse[9] = 0xFF;
  pulse[10] = 0xFF;
  pulse[11] = 0x7F;
  EXPECT_EQ(pf::PulseCode(pulse), -2);
  EXPECT_EQ(pf::PulseValue(pulse), INT32_MAX);
}

TEST(EventTest, DevctlCommandWordsAsTheSystemWritesThem) {
  EXPECT_EQ(pf::DevctlCommand(pf::kDevDirTo, 0x7A, 1, 4), 0x80047A01u);
  // Size 20 becomes 0x14 in bits 16 to 23, above 0x7A and the low byte 3.
  EXPECT_EQ(pf::DevctlCommand(pf::kDevDirTo, 0x7A, 3, 20), 0x80147A03u);
  EXPECT_EQ(pf::DevctlCommand(pf::kDevDirTo, 0x7B, 3, 20), 0x80147B03u);
}

}  // namespace
