// Pitch of a voice: the divisor table against its defining rule, and the
// divisor of a voice for bends and vibrato offsets at the edges of the table.
#include <gtest/gtest.h>

#include <cmath>

#include "fake_machine.h"
#include "synth/divisor_table.h"
#include "frame/function_numbers.h"

namespace spkdrv::test {
namespace {

TEST(DivisorTable, FollowsTheRoundedFrequencyRule) {
  for (int i = 2; i < 96; ++i) {
    const double f = std::round(440.0 * std::pow(2.0, (i - 57) / 12.0) * 10.0) / 10.0;
    EXPECT_EQ(kDivisorTable[i], static_cast<u16>(std::floor(1193181.0 / f))) << "entry " << i;
  }
  EXPECT_EQ(kDivisorTable[0], kDivisorTable[12]);
  EXPECT_EQ(kDivisorTable[1], kDivisorTable[13]);
}

struct DivisorCase {
  u8 key, lsb, msb;
  i16 vibrato;
  u16 divisor;
};

TEST(VoiceDivisor, BendAndVibratoAcrossTheTable) {
  const DivisorCase cases[] = {
      {69, 0, 64, 0, 2711},     {60, 0, 64, 0, 4561},    {60, 0, 0, 0, 9122},    {60, 127, 127, 0, 2281},
      {60, 0, 96, 0, 3421},     {60, 0, 32, 0, 6841},    {60, 0, 64, 635, 4385}, {60, 0, 64, -635, 4914},
      {12, 0, 0, 0, 36488},     {12, 127, 127, 0, 36488}, {13, 127, 127, 0, 34485}, {13, 0, 0, 0, 36488},
      {14, 0, 0, 0, 36488},     {14, 127, 127, 0, 32515}, {25, 0, 0, 0, 34485},   {26, 0, 0, 0, 64846},
      {107, 127, 127, 0, 301},  {108, 0, 64, 0, 570},    {127, 127, 127, 0, 302}, {0, 0, 64, 0, 36488},
      {1, 0, 64, 0, 34485},
      // bend bytes above 127: a quotient within 16 bits, a sum past them
      {64, 0x51, 0xEA, 0, 64328},
  };
  for (const DivisorCase& c : cases) {
    ChannelState ch;
    ch.bend_lsb = c.lsb;
    ch.bend_msb = c.msb;
    VoiceSlot v;
    v.key = c.key;
    v.channel = 1;
    v.vibrato_offset = c.vibrato;
    EXPECT_EQ(voice_divisor(v, ch), c.divisor) << "key " << int(c.key) << " bend " << int(c.lsb) << "," << int(c.msb)
                                             << " vibrato " << c.vibrato;
  }
}

// Quotients beyond 16 bits (a vibrato pushing a full bend further at the low
// end of the table) clamp instead of wrapping into a wrong pitch.
TEST(VoiceDivisor, WideQuotientsClampInsteadOfWrapping) {
  ChannelState ch;
  ch.bend_lsb = 127;
  ch.bend_msb = 127;
  VoiceSlot v;
  v.key = 14;  // index 2: span 32335 upward
  v.channel = 1;
  v.vibrato_offset = 635;
  const u16 div = voice_divisor(v, ch);
  EXPECT_GE(div, 1);
  EXPECT_LE(div, kDivisorTable[2]);
}

TEST(Synth, ExampleNoteOnAndOff) {
  FakeMachine fm;
  Driver d{Platform(&fm.m)};
  const u32 none[1] = {0};
  d.call(fn::kDrvInit, 0, none, 0);
  fm.log.clear();
  const u32 on[3] = {0x91, 60, 100};
  d.call(fn::kMidiSend, 0, on, 3);
  const std::vector<std::string> expect_on = {"msg 91 3C 64", "out 43 B6", "out 42 D1", "out 42 11", "out 61 03"};
  EXPECT_EQ(fm.log, expect_on);
  fm.log.clear();
  const u32 off[3] = {0x81, 60, 0};
  d.call(fn::kMidiSend, 0, off, 3);
  const std::vector<std::string> expect_off = {"msg 81 3C 00", "out 61 00"};
  EXPECT_EQ(fm.log, expect_off);
  EXPECT_TRUE(fm.interrupts);
}

}  // namespace
}  // namespace spkdrv::test
