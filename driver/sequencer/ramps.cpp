// Relative volume and tempo: reading and setting them at once or as a ramp
// over milliseconds, the ramp step of each service call, and rescaling the
// cached volumes of a sequence.
#include "frame/driver.h"

namespace spkdrv {

namespace {
// Service calls are 83 1/3 tenths of a millisecond apart; a ramp counts 83.
constexpr i32 kTenthsPerServe = 83;
// Largest ramp period kept: the accumulator must still take 83 more without
// leaving the signed range. Longer ramps are limited to it, not wrapped.
constexpr i64 kMaxRampPeriod = 0x7FFFFFFF - kTenthsPerServe;
constexpr u8 kVolumeController = 7;
}  // namespace

u32 Driver::seq_volume_get(u32 handle) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  return s == 0 ? kNoHandle : r32(s, rec::rel_volume);
}

u32 Driver::seq_tempo_get(u32 handle) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  return s == 0 ? kNoHandle : r32(s, rec::rel_tempo);
}

void Driver::set_ramp(HostAddr s, u32 cur_off, u32 target_off, u32 acc_off, u32 period_off, i32 percent, u32 ms,
                      bool volume) {
  wi32(s, target_off, percent);
  if (ms == 0) {
    wi32(s, cur_off, percent);
    if (volume) seq_apply_volume(s);
    return;
  }
  const i64 d = static_cast<i64>(percent) - ri32(s, cur_off);
  if (d == 0) return;
  const i64 magnitude = d < 0 ? -d : d;
  i64 period = static_cast<i64>(static_cast<u64>(ms) * 10u / static_cast<u64>(magnitude));
  if (period == 0) period = 1;
  if (period > kMaxRampPeriod) period = kMaxRampPeriod;
  wi32(s, period_off, static_cast<i32>(period));
  wi32(s, acc_off, 0);
}

void Driver::seq_volume_set(u32 handle, u32 percent, u32 milliseconds) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0) return;
  set_ramp(s, rec::rel_volume, rec::rel_volume_target, rec::volume_ramp_acc, rec::volume_ramp_period,
           as_i32(percent), milliseconds, true);
}

void Driver::seq_tempo_set(u32 handle, u32 percent, u32 milliseconds) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0) return;
  set_ramp(s, rec::rel_tempo, rec::rel_tempo_target, rec::tempo_ramp_acc, rec::tempo_ramp_period, as_i32(percent),
           milliseconds, false);
}

void Driver::ramp_step(HostAddr s) {
  struct Quantity {
    u32 cur, target, acc, period;
    bool volume;
  };
  constexpr Quantity kQuantities[2] = {
      {rec::rel_tempo, rec::rel_tempo_target, rec::tempo_ramp_acc, rec::tempo_ramp_period, false},
      {rec::rel_volume, rec::rel_volume_target, rec::volume_ramp_acc, rec::volume_ramp_period, true},
  };
  for (const Quantity& q : kQuantities) {
    const i32 cur = ri32(s, q.cur);
    const i32 target = ri32(s, q.target);
    if (cur == target) continue;
    i32 acc = wrap_add(ri32(s, q.acc), kTenthsPerServe);
    const i32 period = ri32(s, q.period);
    // A period the host's memory spoiled (not 1 or more) ends the ramp.
    if (period < 1) {
      wi32(s, q.cur, target);
      if (q.volume) seq_apply_volume(s);
      continue;
    }
    i64 k = 0;
    if (acc >= period) {
      k = acc / period;
      acc -= static_cast<i32>(k) * period;
    }
    wi32(s, q.acc, acc);
    if (k == 0) continue;
    i64 next = cur < target ? static_cast<i64>(cur) + k : static_cast<i64>(cur) - k;
    if ((cur < target && next > target) || (cur > target && next < target)) next = target;
    wi32(s, q.cur, static_cast<i32>(next));
    if (q.volume) seq_apply_volume(s);
  }
}

void Driver::seq_apply_volume(HostAddr s) {
  const i32 rel = ri32(s, rec::rel_volume);
  for (u8 c = 0; c < 16; ++c) {
    const u8 cached = r8(s, rec::controller_cache + kRowVolume * 16 + c);
    if (cached == kNone) continue;
    const u8 v = scale_volume(cached, rel);
    tables_.shadow.controller_values[kRowVolume][c] = v;
    if (!seq_channel_locked(c)) synth_message(0xB0u | seq_out_channel(s, c), kVolumeController, v);
  }
}

}  // namespace spkdrv
