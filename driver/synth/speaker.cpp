// Speaker output and pitch: turns a voice's note, its channel's pitch bend
// and its vibrato offset into a timer divisor, programs PIT channel 2 when
// the divisor changes, and opens or closes the speaker gate.
#include "platform/interrupt_guard.h"
#include "synth/divisor_table.h"
#include "synth/midi.h"
#include "synth/synth.h"

namespace spkdrv {

namespace {

// The range a clamped divisor is kept in: 0 would mean 65536, and 0xFFFF is
// the "no divisor known" mark of last_divisor.
constexpr i32 kMinDivisor = 1;
constexpr i32 kMaxDivisor = 0xFFFE;

constexpr i32 kTableTop = static_cast<i32>(kDivisorEntries) - 1;

}  // namespace

u16 voice_divisor(const VoiceSlot& v, const ChannelState& ch) {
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

void Synth::refresh(VoiceSlot& v) {
  if (v.held_channel == kNone) return;
  if (!v.update_pending) return;
  v.update_pending = false;
  if (!v.key_on) {
    gate(false);  // the timer keeps its divisor
    return;
  }
  const u16 divisor = voice_divisor(v, s_.channels[v.channel & midi::kChannelMask]);
  // While no divisor is known the timer is always written, even for a sum
  // that wraps onto the mark itself (bend bytes above 127 can give 0xFFFF):
  // otherwise the gate would open on whatever the timer held before.
  if (divisor != s_.last_divisor || s_.last_divisor == kUnknownDivisor) {
    platform_.port_out(kPortPitMode, kPitChannel2SquareWave);
    platform_.io_delay();
    platform_.port_out(kPortPitChannel2, lo8(divisor));
    platform_.io_delay();
    platform_.port_out(kPortPitChannel2, lo8(divisor >> 8));
    platform_.io_delay();
    s_.last_divisor = divisor;
  }
  gate(true);
}

void Synth::silence() {
  InterruptGuard guard(platform_);
  gate(false);
}

}  // namespace spkdrv
