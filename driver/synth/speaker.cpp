// Speaker output and pitch: turns a voice's note, its channel's pitch bend
// and its vibrato offset into a timer divisor, programs PIT channel 2 when
// the divisor changes, and opens or closes the speaker gate.
#include "frame/driver.h"
#include "synth/divisor_table.h"

namespace spkdrv {

namespace {

constexpr u16 kPortPitMode = 0x43;
constexpr u16 kPortPitChannel2 = 0x42;
constexpr u16 kPortSystemControl = 0x61;

// Timer channel 2, low byte then high byte, mode 3 (square wave), binary.
constexpr u8 kPitChannel2SquareWave = 0xB6;
// Port 0x61 bit 0 gates timer channel 2; bit 1 connects it to the speaker.
constexpr u8 kSpeakerBits = 0x03;

constexpr u32 kBendCentre = 8192;

// Divisors outside this range cannot be programmed meaningfully: 0 would mean
// 65536, and 0xFFFF is the "no divisor known" mark of last_divisor.
constexpr i32 kMinDivisor = 1;
constexpr i32 kMaxDivisor = 0xFFFE;

}  // namespace

u16 Driver::voice_divisor(const VoiceSlot& v) const {
  i32 n = static_cast<i32>(v.key) - 12;
  while (n < 0) n += 12;
  while (n > 95) n -= 12;
  const i32 lower = n - 12 > 0 ? n - 12 : 0;
  const i32 upper = n + 12 < 95 ? n + 12 : 95;

  const ChannelState& ch = synth_.channels[v.channel & 0x0F];
  const u16 bend = lo16((static_cast<u32>(ch.bend_msb) << 7) | ch.bend_lsb);
  const i16 off = as_i16(static_cast<u32>(bend) - kBendCentre + static_cast<u32>(static_cast<i32>(v.vibrato_offset)));

  const u32 here = kDivisorTable[n];
  const i16 span = off >= 0 ? as_i16(kDivisorTable[upper] - here) : as_i16(here - kDivisorTable[lower]);

  // Exact signed product of two 16-bit values; the division truncates toward
  // zero. The quotient is kept wide and the sum clamped, so that a vibrato
  // pushing a full bend past the table's range cannot wrap the pitch.
  const i32 q = (static_cast<i32>(off) * static_cast<i32>(span)) / 8192;
  i32 divisor = static_cast<i32>(here) + q;
  if (divisor < kMinDivisor) divisor = kMinDivisor;
  if (divisor > kMaxDivisor) divisor = kMaxDivisor;
  return static_cast<u16>(divisor);
}

void Driver::voice_refresh(u32 voice) {
  VoiceSlot& v = synth_.voices[voice];
  if (v.held_channel == kNone) return;
  if (!v.update_pending) return;
  if (!v.key_on) {
    // Gate off; the timer keeps its divisor.
    platform_.port_out(kPortSystemControl, static_cast<u8>(platform_.port_in(kPortSystemControl) & ~kSpeakerBits));
    v.update_pending = false;
    return;
  }
  const u16 divisor = voice_divisor(v);
  if (divisor != synth_.last_divisor) {
    platform_.port_out(kPortPitMode, kPitChannel2SquareWave);
    platform_.io_delay();
    platform_.port_out(kPortPitChannel2, lo8(divisor));
    platform_.io_delay();
    platform_.port_out(kPortPitChannel2, lo8(divisor >> 8));
    platform_.io_delay();
    synth_.last_divisor = divisor;
  }
  platform_.port_out(kPortSystemControl, static_cast<u8>(platform_.port_in(kPortSystemControl) | kSpeakerBits));
  v.update_pending = false;
}

void Driver::speaker_silence() {
  InterruptGuard guard(platform_);
  platform_.port_out(kPortSystemControl, static_cast<u8>(platform_.port_in(kPortSystemControl) & ~kSpeakerBits));
}

}  // namespace spkdrv
