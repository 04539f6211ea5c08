// Relative volume and tempo: reading and setting them at once or as a ramp
// over milliseconds, the ramp step of each service call, and rescaling the
// cached volumes of a sequence.
#include "platform/interrupt_guard.h"
#include "sequencer/sequencer.h"

namespace spkdrv {

// The four record fields of one ramped quantity.
struct RampFields {
  u32 cur, target, acc, period;
  bool volume;
};

namespace {
// Service calls are 83 1/3 tenths of a millisecond apart; a ramp counts 83.
constexpr i32 kTenthsPerServe = 83;
// Largest ramp period kept: the accumulator must still take 83 more without
// leaving the signed range. Longer ramps are limited to it, not wrapped.
constexpr u64 kMaxRampPeriod = 0x7FFFFFFF - kTenthsPerServe;

// (10 x ms) / d, truncated, for d >= 1, with one 32-bit division: 10 x
// (ms / d), plus how many whole d fit in 10 x (ms mod d), which is below
// 10 x d. (No 64-bit division: the image carries no helper for it.)
u64 tenfold_quotient(u32 ms, u32 d) {
  const u64 tail = static_cast<u64>(ms % d) * 10u;
  u32 extra = 0;
  while (extra < 9 && static_cast<u64>(d) * (extra + 1) <= tail) ++extra;
  return static_cast<u64>(ms / d) * 10u + extra;
}

constexpr RampFields kTempo = {rec::rel_tempo, rec::rel_tempo_target, rec::tempo_ramp_acc, rec::tempo_ramp_period, false};
constexpr RampFields kVolume = {rec::rel_volume, rec::rel_volume_target, rec::volume_ramp_acc, rec::volume_ramp_period,
                                true};

}  // namespace

u32 Sequencer::seq_volume_get(u32 handle) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  return s == 0 ? kNoHandle : r32(s, rec::rel_volume);
}

u32 Sequencer::seq_tempo_get(u32 handle) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  return s == 0 ? kNoHandle : r32(s, rec::rel_tempo);
}

void Sequencer::set_ramp(HostAddr s, const RampFields& q, i32 percent, u32 ms) {
  wi32(s, q.target, percent);
  if (ms == 0) {
    wi32(s, q.cur, percent);
    if (q.volume) apply_volume(s);
    return;
  }
  const i64 d = static_cast<i64>(percent) - ri32(s, q.cur);
  if (d == 0) return;
  u64 period = tenfold_quotient(ms, static_cast<u32>(d < 0 ? -d : d));
  if (period == 0) period = 1;
  if (period > kMaxRampPeriod) period = kMaxRampPeriod;
  wi32(s, q.period, static_cast<i32>(period));
  wi32(s, q.acc, 0);
}

void Sequencer::seq_volume_set(u32 handle, u32 percent, u32 milliseconds) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s != 0) set_ramp(s, kVolume, as_i32(percent), milliseconds);
}

void Sequencer::seq_tempo_set(u32 handle, u32 percent, u32 milliseconds) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s != 0) set_ramp(s, kTempo, as_i32(percent), milliseconds);
}

void Sequencer::ramp_advance(HostAddr s) {
  static constexpr const RampFields* kOrder[2] = {&kTempo, &kVolume};
  for (const RampFields* f : kOrder) {
    const RampFields& q = *f;
    const i32 cur = ri32(s, q.cur);
    const i32 target = ri32(s, q.target);
    if (cur == target) continue;
    i32 acc = wrap_add(ri32(s, q.acc), kTenthsPerServe);
    const i32 period = ri32(s, q.period);
    // A period the host's memory spoiled (not 1 or more) ends the ramp.
    if (period < 1) {
      wi32(s, q.cur, target);
      if (q.volume) apply_volume(s);
      continue;
    }
    i32 k = 0;
    if (acc >= period) {
      k = acc / period;
      acc -= k * period;
    }
    wi32(s, q.acc, acc);
    if (k == 0) continue;
    i64 next = cur < target ? static_cast<i64>(cur) + k : static_cast<i64>(cur) - k;
    if ((cur < target && next > target) || (cur > target && next < target)) next = target;
    wi32(s, q.cur, static_cast<i32>(next));
    if (q.volume) apply_volume(s);
  }
}

void Sequencer::apply_volume(HostAddr s) {
  const i32 rel = ri32(s, rec::rel_volume);
  for (u8 c = 0; c < midi::kChannels; ++c) {
    const u8 cached = r8(s, rec::controller_cache + kRowVolume * midi::kChannels + c);
    if (cached == kNone) continue;
    const u8 v = scale_volume(cached, rel);
    channels_.shadow_controller(kRowVolume, c, v);
    send(s, midi::kControlChange, c, midi::kVolume, v);
  }
}

}  // namespace spkdrv
