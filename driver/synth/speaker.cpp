// Speaker output and pitch: turns a voice's note, its channel's pitch bend
// and its vibrato offset into a timer divisor, programs PIT channel 2 when
// the divisor changes, and opens or closes the speaker gate.
#include "platform/interrupt_guard.h"
#include "synth/midi.h"
#include "synth/synth.h"

namespace spkdrv {

void Synth::refresh(VoiceSlot& v) {
  if (v.held_channel == kNone) return;
  if (!v.update_pending) return;
  v.update_pending = false;
  if (!v.key_on) {
    gate(false);  // the timer keeps its divisor
    return;
  }
  sound(v);
}

// The voice's pitch on the timer (written only when it changes), the gate
// open.
void Synth::sound(const VoiceSlot& v) {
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
