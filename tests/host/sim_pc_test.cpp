// The simulated PC: timer channel 2 count register, speaker gate, flags, time.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "host/sim_pc.h"

namespace spkdrv::host {
namespace {

// Drives a simulated PC through bare port writes and checks what it reports back: the timer
// divisor, the speaker state, the CPU flags and the time. Tests that care only about the divisor
// replay a list of writes into a fresh machine, so no case sees the latch state of another. The
// others keep one machine and watch it step by step, since flags, service calls and the clock
// build on what came before.
struct Write {
  uint16_t port;
  uint8_t value;
};

// The result stays nullopt until a load is complete, so a case can tell "never loaded" from a
// count of 0.
std::optional<uint16_t> after(const std::vector<Write>& writes) {
  SimulatedPC pc;
  for (const Write& w : writes) pc.port_out(w.port, w.value);
  return pc.divisor();
}

// The low byte goes first and the high byte second: 0xD1 then 0x11 gives 0x11D1 = 4561, and 0x97
// then 0x0A gives 0x0A97 = 2711. The access bits of the mode byte choose this order; with 0x96 or
// 0xA6 a single byte completes the load and the other half is zero.
TEST(SimulatedPC, TimerCountIsInForceOnlyOnceBothBytesAreWritten) {
  struct Case {
    const char* what;
    std::vector<Write> writes;
    std::optional<uint16_t> divisor;
  } cases[] = {
      {"nothing written", {}, std::nullopt},
      {"mode byte only", {{0x43, 0xB6}}, std::nullopt},
      {"low byte only", {{0x43, 0xB6}, {0x42, 0xD1}}, std::nullopt},
      {"full load", {{0x43, 0xB6}, {0x42, 0xD1}, {0x42, 0x11}}, 4561},
      {"mode byte restarts a load", {{0x43, 0xB6}, {0x42, 0x34}, {0x43, 0xB6}, {0x42, 0xD1}, {0x42, 0x11}}, 4561},
      {"half of a new load keeps the old count",
       {{0x43, 0xB6}, {0x42, 0xD1}, {0x42, 0x11}, {0x43, 0xB6}, {0x42, 0x97}},
       4561},
      {"second load", {{0x43, 0xB6}, {0x42, 0xD1}, {0x42, 0x11}, {0x42, 0x97}, {0x42, 0x0A}}, 2711},
      {"channel 0 control word does not touch channel 2",
       {{0x43, 0xB6}, {0x42, 0xD1}, {0x43, 0x36}, {0x42, 0x11}},
       4561},
      {"latch command does not restart the load", {{0x43, 0xB6}, {0x42, 0xD1}, {0x43, 0x80}, {0x42, 0x11}}, 4561},
      {"low byte only access", {{0x43, 0x96}, {0x42, 0x40}}, 0x40},
      {"high byte only access", {{0x43, 0xA6}, {0x42, 0x40}}, 0x4000},
      {"port 0x61 does not load the timer", {{0x43, 0xB6}, {0x61, 0xD1}, {0x61, 0x11}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(after(c.writes), c.divisor) << c.what;
}

TEST(SimulatedPC, SpeakerNeedsGateAndDataBits) {
  SimulatedPC pc;
  EXPECT_EQ(pc.port_in(0x61), 0x00);
  // Bit 0 is the gate and bit 1 the data, and sound needs both: 0xFC sets every other bit and
  // stays silent.
  const std::pair<uint8_t, bool> cases[] = {{0x00, false}, {0x01, false}, {0x02, false},
                                            {0x03, true},  {0xFC, false}, {0xFF, true}};
  for (auto [v, on] : cases) {
    pc.port_out(0x61, v);
    EXPECT_EQ(pc.port_in(0x61), v);
    EXPECT_EQ(pc.speaker_on(), on) << int(v);
  }
  pc.set_port61(0x4F);
  EXPECT_EQ(pc.port_in(0x61), 0x4F);
  EXPECT_TRUE(pc.speaker_on());
  EXPECT_EQ(pc.port_in(0x42), 0xFF);
}

// The interrupt flag is bit 9 (0x200), and bit 1 reads as set even with interrupts off, hence
// 0x002. A restore takes the state from bit 9 alone: 0x246 has it, 0x046 does not.
TEST(SimulatedPC, FlagsCarryTheInterruptFlag) {
  SimulatedPC pc;
  EXPECT_EQ(pc.flags(), 0x202u);
  pc.interrupts_disable();
  EXPECT_EQ(pc.flags(), 0x002u);
  pc.flags_restore(0x246);
  EXPECT_TRUE(pc.interrupts_enabled());
  pc.flags_restore(0x046);
  EXPECT_FALSE(pc.interrupts_enabled());
  pc.interrupts_enable();
  EXPECT_EQ(pc.flags(), 0x202u);
}

// Time counts finished service calls, so the write after two of them carries time 2. A change
// through set_port61 reaches the listener too.
TEST(SimulatedPC, ListenerSeesEveryWriteWithItsTime) {
  SimulatedPC pc;
  std::vector<PortWrite> seen;
  pc.set_listener([&](uint64_t t, uint16_t p, uint8_t v) { seen.push_back({t, p, v}); });
  pc.port_out(0x43, 0xB6);
  pc.service_call_done();
  pc.service_call_done();
  pc.port_out(0x61, 0x03);
  pc.set_port61(0x00);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].time, 0u);
  EXPECT_EQ(seen[1].time, 2u);
  EXPECT_EQ(seen[1].port, 0x61);
  EXPECT_EQ(seen[1].value, 0x03);
  EXPECT_EQ(seen[2].value, 0x00);
  EXPECT_EQ(pc.time(), 2u);
}

// The one timer model hears each write at the PIT clock of its service call
// (between calls, of the next one), or where the host placed it.
TEST(SimulatedPC, TimerWritesLandOnTheirServiceCallsClock) {
  struct Levels final : audio::LevelSink {
    std::vector<std::pair<std::uint64_t, int>> seen;
    void level_change(std::uint64_t clock, int level) override { seen.emplace_back(clock, level); }
  } levels;
  SimulatedPC pc;
  pc.timer().attach(&levels);
  pc.port_out(0x43, 0xB6);
  pc.port_out(0x42, 0x00);
  pc.port_out(0x42, 0x00);  // count 65,536: no edge within two calls
  pc.port_out(0x61, 0x03);
  pc.service_call_done();
  EXPECT_EQ(pc.clock(), audio::service_clock(1));
  pc.service_call_done();
  pc.port_out(0x61, 0x00);
  // Moves the clock past the service call's own, so the next write lands 5000 clocks later.
  pc.set_clock(audio::service_clock(2) + 5000);
  pc.port_out(0x61, 0x03);
  const std::vector<std::pair<std::uint64_t, int>> want = {
      {0, 1}, {audio::service_clock(2), 0}, {audio::service_clock(2) + 5000, 1}};
  EXPECT_EQ(levels.seen, want);
  EXPECT_EQ(pc.divisor(), 0);
}

}  // namespace
}  // namespace spkdrv::host
