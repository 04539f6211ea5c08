// Voices and channel messages: the synthesizer's message entry, two voice
// slots competing by priority for the one speaker channel, per-channel
// state, the sustain pedal, the square-wave vibrato and the reset.
#include "platform/interrupt_guard.h"
#include "synth/synth.h"

namespace spkdrv {

namespace {

constexpr u16 kProtectedPriority = 0xFFFF;

// The voice allocation below is written for this shape: two voices, one of
// them at most on the speaker.
static_assert(kVoiceCount == 2 && kHardwareChannels == 1);

}  // namespace

void Synth::message(u32 status, u32 d1, u32 d2) { message_inline(status, d1, d2); }

void Synth::served_message(u8 status, u8 d1, u8 d2) {
  const u8 channel = midi::channel_of(status);
  switch (midi::status_class(status)) {
    case midi::kNoteOff:
      note_off(channel, d1);
      return;
    case midi::kNoteOn:
      note_on_message(channel, d1, d2);
      return;
    case midi::kControlChange:
      control_change(channel, d1, d2);
      return;
    case midi::kPitchBend: {
      ChannelState& cs = s_.channels[channel];
      cs.bend_lsb = d1;
      cs.bend_msb = d2;
      refresh_channel(channel);
      return;
    }
    default:
      return;  // program change, aftertouch, channel pressure, non-status bytes
  }
}

void Synth::control_change(u8 channel, u8 controller, u8 value) {
  ChannelState& cs = s_.channels[channel];
  switch (controller) {
    case midi::kModulation:
      cs.modulation = value;
      return;
    case midi::kSustain:
      cs.sustain = value;
      if (!midi::switch_on(value)) sustain_release(channel);
      return;
    case midi::kVoiceProtection:
      cs.voice_protect = value;
      return;
    case midi::kResetAllControllers:
      reset_controllers(channel);
      return;
    case midi::kAllNotesOff:
      all_notes_off(channel);
      return;
    default:
      return;  // volume and expression are accepted without audible effect; the rest ignored
  }
}

void Synth::reset_controllers(u8 channel) {
  ChannelState& cs = s_.channels[channel];
  cs.sustain = 0;
  sustain_release(channel);
  cs.modulation = 0;
  cs.bend_lsb = midi::kBendCentreLsb;
  cs.bend_msb = midi::kBendCentreMsb;
  refresh_channel(channel);
}

void Synth::all_notes_off(u8 channel) {
  for (const VoiceSlot& v : s_.voices)
    if (v.active == 1 && v.channel == channel) note_off(channel, v.key);
}

void Synth::refresh_channel(u8 channel) {
  for (VoiceSlot& v : s_.voices) {
    if (v.active != 0 && v.channel == channel) {
      v.update_pending = true;
      refresh(v);
    }
  }
}

// A new voice takes the speaker when it is free, or when the voice holding
// it does not outrank the new one (ties go to the new voice): the holder is
// then cut off. With two voices the holder can only be the other one.
void Synth::note_on(u8 channel, u8 key) {
  u32 slot = 0;
  while (slot < kVoiceCount && s_.voices[slot].active != 0) ++slot;
  if (slot == kVoiceCount) return;
  VoiceSlot& v = s_.voices[slot];
  v.channel = channel;
  v.key = key;
  v.active = 1;
  v.sustained = 0;
  v.key_on = true;
  v.base_priority = kBasePriority;
  v.update_pending = true;
  v.held_channel = kNone;
  if (s_.speaker_owner[kSpeakerChannel] != kNone) {
    VoiceSlot& holder = s_.voices[1 - slot];
    if (holder.active == 0 || holder.held_channel == kNone) return;
    if (priority(v) < priority(holder)) return;
    release(holder);
    holder.active = 0;
  }
  take_speaker(v);
}

void Synth::take_speaker(VoiceSlot& v) {
  v.held_channel = kSpeakerChannel;
  ++s_.held_voices[v.channel & midi::kChannelMask];
  s_.speaker_owner[kSpeakerChannel] = v.channel;
  // A voice that takes the speaker has its key on: what refresh would do.
  v.update_pending = false;
  sound(v);
}

// Key off and the speaker given up: its gate closes, the timer keeps its
// divisor.
void Synth::release(VoiceSlot& v) {
  if (v.held_channel == kNone) return;
  gate(false);
  v.key_on = false;
  v.update_pending = false;
  --s_.held_voices[v.channel & midi::kChannelMask];
  s_.speaker_owner[v.held_channel] = kNone;
  v.held_channel = kNone;
}

void Synth::note_off(u8 channel, u8 key) {
  for (VoiceSlot& v : s_.voices) {
    if (v.active != 1 || v.key != key || v.channel != channel) continue;
    if (midi::switch_on(s_.channels[channel].sustain)) {
      v.sustained = 1;
    } else {
      release(v);
      v.active = 0;
    }
  }
}

u16 Synth::priority(const VoiceSlot& v) const {
  const u8 c = v.channel & midi::kChannelMask;
  const u16 base = midi::switch_on(s_.channels[c].voice_protect) ? kProtectedPriority : v.base_priority;
  const u16 held = s_.held_voices[c];
  return base > held ? static_cast<u16>(base - held) : 0;
}

void Synth::sustain_release(u8 channel) {
  for (const VoiceSlot& v : s_.voices)
    if (v.active != 0 && v.channel == channel && v.sustained == 1) note_off(channel, v.key);
}

void Synth::reset() {
  InterruptGuard guard(platform_);
  for (u8& h : s_.held_voices) h = 0;
  for (VoiceSlot& v : s_.voices) {
    v.active = 0;
    v.vibrato_offset = 0;
  }
  s_.speaker_owner[kSpeakerChannel] = kNone;
  s_.vibrato_phase = 0;
  s_.vibrato_sign = 0;
  s_.last_divisor = kUnknownDivisor;
}

}  // namespace spkdrv
