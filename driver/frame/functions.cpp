// Dispatch by function number and the small functions of the frame:
// describe, detect, state size, midi_send and the inert functions.
#include "frame/bindings.h"
#include "platform/interrupt_guard.h"

namespace spkdrv {

// The image enters through its own entry points (frame/image_entry.cpp).
#if !(defined(SPKDRV_PLATFORM_PC) && SPKDRV_PLATFORM_PC)
namespace {
struct Run {
  Driver::Handler run;
};
constexpr auto kRuns = binding::rows<Run>([]<auto F>(u32) {
  return Run{[](Driver& d, const u32* a) { return binding::invoke<F>(d, a[0], a[1], a[2], a[3]); }};
});
}  // namespace

u32 Driver::call_at(u32 index, const u32* args) { return kRuns.at[index].run(*this, args); }

u32 Driver::call(u32 number, u32 lead, const u32* args, u32 nargs) {
  (void)lead;  // the leading word is never read
  const u32 index = function_index(number);
  if (index == kFunctionCount) return kNoHandle;
  // Words the caller did not pass read as 0.
  u32 a[4] = {0, 0, 0, 0};
  for (u32 i = 0; i < nargs && i < 4; ++i) a[i] = args[i];
  return call_at(index, a);
}
#endif

u32 Driver::drv_describe() {
  InterruptGuard guard(platform_);
  return platform_.descriptor_address();
}

u32 Driver::drv_detect() {
  InterruptGuard guard(platform_);
  return 1;
}

u32 Driver::drv_state_size() {
  InterruptGuard guard(platform_);
  return rec::size;
}

void Driver::midi_send(u32 status, u32 d1, u32 d2) {
  InterruptGuard guard(platform_);
  synth_.message(status, d1, d2);
}

u32 Driver::inert_153() {
  InterruptGuard guard(platform_);
  return 0;
}

u32 Driver::inert_155() {
  InterruptGuard guard(platform_);
  return kNoHandle;
}

u32 Driver::inert_159() {
  InterruptGuard guard(platform_);
  return 1;
}

void Driver::inert_188(u32 value) { (void)value; }

}  // namespace spkdrv
