// Driver lifecycle: the start state that drv_init establishes and the
// orderly stop of drv_shutdown.
#include "frame/driver.h"

namespace spkdrv {

namespace {
// Start programs by channel 1..9 (index 0 unused); 0xFF: no program.
constexpr u8 kDefaultPrograms[10] = {kNone, 68, 48, 95, 78, 41, 3, 110, 122, kNone};
}  // namespace

void Driver::drv_init() {
  InterruptGuard guard(platform_);
  serve_depth_ = 0;
  slot_count_ = 0;

  ShadowState& sh = tables_.shadow;
  for (auto& row : sh.controller_values)
    for (u8& v : row) v = kNone;
  for (u32 c = 0; c < 16; ++c) {
    sh.program[c] = kNone;
    sh.bend_lsb[c] = kNone;
    sh.bend_msb[c] = kNone;
  }
  for (u8& e : tables_.row_map) e = kNone;
  for (HostAddr& s : slots_) s = 0;
  for (u32 c = 0; c < 16; ++c) {
    tables_.lock_flags[c] = 0;
    tables_.note_count[c] = 0;
  }
  for (u32 k = 0; k < kCachedRows; ++k) tables_.row_map[kCachedControllers[k].controller] = static_cast<u8>(16 * k);

  speaker_silence();
  synth_reset();
  trigger_hook_clear();

  for (u32 k = 0; k < kCachedRows; ++k) {
    const u8 start = kCachedControllers[k].start_default;
    if (start == kNone) continue;
    for (u8 ch = kFirstServedChannel; ch <= kLastServedChannel; ++ch) {
      sh.controller_values[k][ch] = start;
      synth_message(0xB0u | ch, kCachedControllers[k].controller, start);
    }
  }
  for (u8 ch = kFirstServedChannel; ch <= kLastServedChannel; ++ch) {
    sh.bend_lsb[ch] = 0;
    sh.bend_msb[ch] = 64;
    synth_message(0xE0u | ch, 0, 64);
    if (kDefaultPrograms[ch] != kNone) {
      sh.program[ch] = kDefaultPrograms[ch];
      synth_message(0xC0u | ch, kDefaultPrograms[ch], 0);
    }
  }
  initialised_ = 1;
}

void Driver::drv_shutdown(u32 value) {
  InterruptGuard guard(platform_);
  if (initialised_ == 0) return;
  const u32 registered = slot_count_;
  u32 visited = 0;
  for (u32 i = 0; i < kSlotCount && visited < registered; ++i) {
    if (slots_[i] == 0) continue;
    ++visited;
    seq_halt(i * 4);
    seq_detach(i * 4);
  }
  speaker_silence();
  inert_188(value);
  initialised_ = 0;
}

}  // namespace spkdrv
