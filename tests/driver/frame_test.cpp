// The frame's interrupt discipline, read from the order of the flag
// operations the driver makes: a guarded function saves the flags and
// disables; on its way out it disables again, enables only if the saved
// flags had interrupts on, and only then restores the saved flags. Guards
// nest; drv_serve and the inert functions without effect make none.
#include <gtest/gtest.h>

#include "fake_machine.h"
#include "frame/function_numbers.h"

namespace spkdrv::test {
namespace {

using Ops = std::vector<std::string>;

const Ops kGuardOn = {"save", "disable", "disable", "enable", "restore 202"};
const Ops kGuardOff = {"save", "disable", "disable", "restore 002"};

Ops cat(std::initializer_list<Ops> parts) {
  Ops out;
  for (const Ops& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(InterruptGuard, FlagOperationsComeInTheirOrder) {
  const Ops nested_off = kGuardOff;  // a guard inside a guard finds interrupts off
  struct Case {
    const char* what;
    bool interrupts_on;
    u32 number;
    std::vector<u32> args;
    Ops ops;
  };
  const Case cases[] = {
      {"drv_detect, interrupts on", true, fn::kDrvDetect, {}, kGuardOn},
      {"drv_detect, interrupts off", false, fn::kDrvDetect, {}, kGuardOff},
      {"midi_send", true, fn::kMidiSend, {0x91, 60, 100}, kGuardOn},
      {"seq_state of no sequence", true, fn::kSeqState, {0}, kGuardOn},
      {"drv_serve", true, fn::kDrvServe, {}, {}},
      {"inert_154", true, fn::kInert154, {}, {}},
      // speaker_silence, synth_reset and trigger_hook_clear carry guards of
      // their own inside drv_init's
      {"drv_init, interrupts on", true, fn::kDrvInit, {},
       cat({{"save", "disable"}, nested_off, nested_off, nested_off, {"disable", "enable", "restore 202"}})},
      {"drv_init, interrupts off", false, fn::kDrvInit, {},
       cat({{"save", "disable"}, nested_off, nested_off, nested_off, {"disable", "restore 002"}})},
  };
  for (const Case& c : cases) {
    FakeMachine fm;
    Driver d{Platform(&fm.m)};
    fm.interrupts = c.interrupts_on;
    d.call(c.number, 0, c.args.data(), static_cast<u32>(c.args.size()));
    EXPECT_EQ(fm.flag_ops, c.ops) << c.what;
    EXPECT_EQ(fm.interrupts, c.interrupts_on) << c.what;
  }
}

}  // namespace
}  // namespace spkdrv::test
