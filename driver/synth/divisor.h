// The timer divisor of a voice from its note, its channel's pitch bend and
// its vibrato offset: the table entry of the note, interpolated one octave
// each way across the bend range. Inline: the speaker output computes it on
// every refresh.
#pragma once

#include "synth/divisor_table.h"
#include "synth/midi.h"
#include "synth/synth_state.h"

namespace spkdrv {

namespace divisor_rule {

// The range a clamped divisor is kept in: 0 would mean 65536, and 0xFFFF is
// the "no divisor known" mark of last_divisor.
constexpr i32 kMinDivisor = 1;
constexpr i32 kMaxDivisor = 0xFFFE;

constexpr i32 kTableTop = static_cast<i32>(kDivisorEntries) - 1;

}  // namespace divisor_rule

SPKDRV_STEP u16 voice_divisor(const VoiceSlot& v, const ChannelState& ch) {
  using namespace divisor_rule;
  i32 n = static_cast<i32>(v.key) - 12;
  while (n < 0) n += 12;
  while (n > kTableTop) n -= 12;
  const i32 lower = n - 12 > 0 ? n - 12 : 0;
  const i32 upper = n + 12 < kTableTop ? n + 12 : kTableTop;

  const u16 bend = lo16((static_cast<u32>(ch.bend_msb) << 7) | ch.bend_lsb);
  const i16 off =
      as_i16(static_cast<u32>(bend) - midi::kBendCentre + static_cast<u32>(static_cast<i32>(v.vibrato_offset)));

  const u32 here = kDivisorTable[n];
  if (off == 0) return lo16(here);  // centred bend, no vibrato: the entry itself
  const i16 span = off >= 0 ? as_i16(kDivisorTable[upper] - here) : as_i16(here - kDivisorTable[lower]);

  // Exact signed product of two 16-bit values; the division truncates toward
  // zero. A quotient that fits 16 bits is added to the entry in 16 bits, as
  // the timer takes it. One that does not (a vibrato pushing a full bend
  // past the table's range, or bend bytes above 127) would wrap into an
  // unrelated pitch: the sum is then kept wide and clamped.
  const i32 q = (static_cast<i32>(off) * static_cast<i32>(span)) / 8192;
  if (q >= -32768 && q <= 32767) return lo16(here + static_cast<u32>(q));
  i32 divisor = static_cast<i32>(here) + q;
  if (divisor < kMinDivisor) divisor = kMinDivisor;
  if (divisor > kMaxDivisor) divisor = kMaxDivisor;
  return static_cast<u16>(divisor);
}

}  // namespace spkdrv
