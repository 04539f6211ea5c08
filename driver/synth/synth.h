// The speaker synthesizer: two voice slots competing by priority for the one
// hardware channel (the speaker), per-MIDI-channel state, the sustain pedal,
// the square-wave vibrato, and the speaker output (timer channel 2 and the
// gate of port 0x61). Music reaches it only through message().
#pragma once

#include "platform/pc_ports.h"
#include "platform/platform.h"
#include "synth/divisor.h"
#include "synth/midi.h"
#include "synth/synth_state.h"

namespace spkdrv {

class Synth {
 public:
  constexpr Synth() = default;
  constexpr explicit Synth(const Platform& p) : platform_(p) {}

  // The synthesizer's message entry: a channel message of status, data 1 and
  // data 2 (only the low bytes count).
  void message(u32 status, u32 d1, u32 d2);
  // The same entry written out where the sequencer's event path sends: the
  // probe and the test of the channel in place, a served channel's message
  // out of line. A voice exists only on a served channel, and nothing else
  // of another channel's state is ever read, so its messages end at once.
  // A controller the synthesizer does not act on ends there too.
  SPKDRV_STEP void message_inline(u32 status, u32 d1, u32 d2) {
    if (!probe_served(status, d1, d2)) return;
    if (midi::status_class(lo8(status)) == midi::kControlChange && !acts_on(lo8(d1))) return;
    served_message(lo8(status), lo8(d1), lo8(d2));
  }
  // The same for a note-on status, its class known where the sequencer's
  // note event sends it: no class dispatch.
  SPKDRV_STEP void note_on_inline(u32 status, u32 key, u32 velocity) {
    if (!probe_served(status, key, velocity)) return;
    note_on_message(midi::channel_of(lo8(status)), lo8(key), lo8(velocity));
  }
  // The controllers control_change acts on.
  static constexpr bool acts_on(u8 controller) {
    return controller == midi::kModulation || controller == midi::kSustain || controller == midi::kVoiceProtection ||
           controller == midi::kResetAllControllers || controller == midi::kAllNotesOff;
  }
  // One step of the vibrato generator, once per service call: a flip every
  // sixth call (10 Hz).
  void vibrato_step() {
    s_.vibrato_phase = static_cast<u16>(s_.vibrato_phase + kVibratoPhaseStep);
    if (s_.vibrato_phase >= kVibratoPhaseWrap) vibrato_flip();
  }
  // Voices off and forgotten, the speaker free, no divisor known (guarded).
  SPKDRV_COLD void reset();
  // Speaker gate closed at once (guarded).
  SPKDRV_COLD void silence();

  const SynthState& state() const { return s_; }

 private:
  static constexpr u16 kVibratoPhaseStep = 20;
  static constexpr u16 kVibratoPhaseWrap = 120;
  static constexpr u32 kVibratoDepthPerModulation = 5;

  static constexpr u16 kPortPitMode = pc::kPitMode;
  static constexpr u16 kPortPitChannel2 = pc::kPitChannel2;
  static constexpr u16 kPortSystemControl = pc::kSystemControl;
  static constexpr u8 kPitChannel2SquareWave = pc::kPitChannel2SquareWave;
  static constexpr u8 kSpeakerBits = pc::kTimer2Gate | pc::kSpeakerData;

  // The probe of every message, then whether its channel is served.
  SPKDRV_STEP bool probe_served(u32 status, u32 d1, u32 d2) {
    platform_.message_probe(lo8(status), lo8(d1), lo8(d2));
    return served(midi::channel_of(lo8(status)));
  }
  SPKDRV_APART void served_message(u8 status, u8 d1, u8 d2);
  // A note-on message on a served channel; velocity 0 only makes it a note-off.
  SPKDRV_STEP void note_on_message(u8 channel, u8 key, u8 velocity) {
    if (velocity == 0)
      note_off(channel, key);
    else
      note_on(channel, key);
  }
  SPKDRV_STEP void control_change(u8 channel, u8 controller, u8 value);
  SPKDRV_APART void reset_controllers(u8 channel);
  SPKDRV_APART void all_notes_off(u8 channel);
  // The flip, written out in the service call.
  SPKDRV_STEP void vibrato_flip() {
    s_.vibrato_phase = static_cast<u16>(s_.vibrato_phase - kVibratoPhaseWrap);
    s_.vibrato_sign = s_.vibrato_sign == 0 ? 1 : 0;
    for (VoiceSlot& v : s_.voices) {
      if (v.active == 0) continue;
      const i32 depth =
          static_cast<i32>(kVibratoDepthPerModulation * s_.channels[v.channel & midi::kChannelMask].modulation);
      v.vibrato_offset = static_cast<i16>(s_.vibrato_sign == 1 ? -depth : depth);
      v.update_pending = true;
      refresh(v);
    }
  }
  void note_on(u8 channel, u8 key);
  void note_off(u8 channel, u8 key);
  SPKDRV_STEP void release(VoiceSlot& v);
  SPKDRV_STEP void take_speaker(VoiceSlot& v);
  SPKDRV_STEP u16 priority(const VoiceSlot& v) const;
  void sustain_release(u8 channel);
  SPKDRV_APART void refresh_channel(u8 channel);
  void refresh(VoiceSlot& v);
  SPKDRV_APART void sound(const VoiceSlot& v);
  // Read-modify-write of port 0x61: both speaker bits set or cleared, the
  // other six written back as read.
  void gate(bool open) {
    const u8 was = platform_.port_in(kPortSystemControl);
    platform_.port_out(kPortSystemControl, static_cast<u8>(open ? was | kSpeakerBits : was & ~kSpeakerBits));
  }

  Platform platform_;
  SynthState s_;
};

}  // namespace spkdrv
