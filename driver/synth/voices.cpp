// Voices and channel messages: the synthesizer's message entry, two voice
// slots competing by priority for the one speaker channel, per-channel
// state, the sustain pedal, the square-wave vibrato and the reset.
#include "frame/driver.h"

namespace spkdrv {

namespace {

enum MessageClass : u8 {
  kNoteOff = 0x80,
  kNoteOn = 0x90,
  kControlChange = 0xB0,
  kPitchBend = 0xE0,
};

enum SynthController : u8 {
  kModulation = 1,
  kVolume = 7,
  kExpression = 11,
  kSustain = 64,
  kVoiceProtection = 112,
  kResetAllControllers = 121,
  kAllNotesOff = 123,
};

constexpr u16 kVibratoPhaseStep = 20;
constexpr u16 kVibratoPhaseWrap = 120;  // a flip every sixth service call: 10 Hz
constexpr u32 kVibratoDepthPerModulation = 5;

}  // namespace

void Driver::synth_message(u32 status_word, u32 d1_word, u32 d2_word) {
  const u8 status = lo8(status_word);
  const u8 d1 = lo8(d1_word);
  const u8 d2 = lo8(d2_word);
  platform_.message_probe(status, d1, d2);

  const u8 channel = status & 0x0F;
  switch (status & 0xF0) {
    case kNoteOff:
      voice_note_off(channel, d1);
      return;
    case kNoteOn:
      if (channel < kFirstServedChannel || channel > kLastServedChannel) return;
      if (d2 == 0)
        voice_note_off(channel, d1);
      else
        voice_note_on(channel, d1, d2);
      return;
    case kControlChange: {
      ChannelState& cs = synth_.channels[channel];
      switch (d1) {
        case kModulation:
          cs.modulation = d2;
          return;
        case kSustain:
          cs.sustain = d2;
          if (!switch_on(d2)) sustain_release(channel);
          return;
        case kVoiceProtection:
          cs.voice_protect = d2;
          return;
        case kResetAllControllers:
          cs.sustain = 0;
          sustain_release(channel);
          cs.modulation = 0;
          cs.bend_lsb = 0;
          cs.bend_msb = 64;
          refresh_channel_voices(channel);
          return;
        case kAllNotesOff:
          for (u32 i = 0; i < kVoiceCount; ++i) {
            const VoiceSlot& v = synth_.voices[i];
            if (v.active == 1 && v.channel == channel) voice_note_off(channel, v.key);
          }
          return;
        case kVolume:
        case kExpression:
        default:
          return;  // accepted without audible effect, or ignored
      }
    }
    case kPitchBend: {
      ChannelState& cs = synth_.channels[channel];
      cs.bend_lsb = d1;
      cs.bend_msb = d2;
      refresh_channel_voices(channel);
      return;
    }
    default:
      return;  // program change, aftertouch, channel pressure, non-status bytes
  }
}

void Driver::refresh_channel_voices(u8 channel) {
  for (u32 i = 0; i < kVoiceCount; ++i) {
    VoiceSlot& v = synth_.voices[i];
    if (v.active != 0 && v.channel == channel) {
      v.update_pending = true;
      voice_refresh(i);
    }
  }
}

void Driver::voice_note_on(u8 channel, u8 key, u8 velocity) {
  (void)velocity;  // only decides, when 0, that a note-on is a note-off
  u32 slot = kVoiceCount;
  for (u32 i = 0; i < kVoiceCount; ++i) {
    if (synth_.voices[i].active == 0) {
      slot = i;
      break;
    }
  }
  if (slot == kVoiceCount) return;
  VoiceSlot& v = synth_.voices[slot];
  v.channel = channel;
  v.key = key;
  v.active = 1;
  v.sustained = 0;
  voice_start(slot);
  v.held_channel = kNone;
  voice_assign(slot);
}

void Driver::voice_start(u32 voice) {
  VoiceSlot& v = synth_.voices[voice];
  v.key_on = true;
  v.base_priority = kBasePriority;
  v.update_pending = true;
}

void Driver::voice_assign(u32 voice) {
  VoiceSlot& v = synth_.voices[voice];
  for (u8 p = 0; p < kHardwareChannels; ++p) {
    if (synth_.speaker_owner[p] == kNone) {
      v.held_channel = p;
      ++synth_.held_voices[v.channel & 0x0F];
      synth_.speaker_owner[p] = v.channel;
      v.update_pending = true;
      voice_refresh(voice);
      return;
    }
  }
  voice_rebalance();
}

void Driver::voice_release(u32 voice) {
  VoiceSlot& v = synth_.voices[voice];
  if (v.held_channel == kNone) return;
  v.key_on = false;
  v.update_pending = true;
  voice_refresh(voice);
  --synth_.held_voices[v.channel & 0x0F];
  synth_.speaker_owner[v.held_channel] = kNone;
  v.held_channel = kNone;
}

void Driver::voice_note_off(u8 channel, u8 key) {
  for (u32 i = 0; i < kVoiceCount; ++i) {
    VoiceSlot& v = synth_.voices[i];
    if (v.active != 1 || v.key != key || v.channel != channel) continue;
    if (switch_on(synth_.channels[channel].sustain)) {
      v.sustained = 1;
    } else {
      voice_release(i);
      v.active = 0;
    }
  }
}

void Driver::voice_rebalance() {
  u16 priority[kVoiceCount] = {};
  u32 active = 0;
  for (u32 i = 0; i < kVoiceCount; ++i) {
    const VoiceSlot& v = synth_.voices[i];
    if (v.active == 0) continue;
    ++active;
    const u16 base = switch_on(synth_.channels[v.channel & 0x0F].voice_protect) ? 0xFFFF : v.base_priority;
    const u16 held = synth_.held_voices[v.channel & 0x0F];
    priority[i] = base > held ? static_cast<u16>(base - held) : 0;
  }
  if (active <= 1) return;

  for (u32 pass = 0; pass < active; ++pass) {
    u32 candidate = kVoiceCount;
    u32 victim = kVoiceCount;
    for (u32 i = 0; i < kVoiceCount; ++i) {
      const VoiceSlot& v = synth_.voices[i];
      if (v.active == 0) continue;
      if (v.held_channel == kNone) {
        if (candidate == kVoiceCount || priority[i] >= priority[candidate]) candidate = i;
      } else {
        if (victim == kVoiceCount || priority[i] <= priority[victim]) victim = i;
      }
    }
    if (candidate == kVoiceCount || victim == kVoiceCount) return;
    if (priority[candidate] < priority[victim]) return;

    const u8 p = synth_.voices[victim].held_channel;
    voice_release(victim);
    synth_.voices[victim].active = 0;

    VoiceSlot& c = synth_.voices[candidate];
    c.held_channel = p;
    ++synth_.held_voices[c.channel & 0x0F];
    synth_.speaker_owner[p] = c.channel;
    c.update_pending = true;
    voice_refresh(candidate);
  }
}

void Driver::sustain_release(u8 channel) {
  for (u32 i = 0; i < kVoiceCount; ++i) {
    const VoiceSlot& v = synth_.voices[i];
    if (v.active != 0 && v.channel == channel && v.sustained == 1) voice_note_off(channel, v.key);
  }
}

void Driver::vibrato_step() {
  synth_.vibrato_phase = static_cast<u16>(synth_.vibrato_phase + kVibratoPhaseStep);
  if (synth_.vibrato_phase < kVibratoPhaseWrap) return;
  synth_.vibrato_phase = static_cast<u16>(synth_.vibrato_phase - kVibratoPhaseWrap);
  synth_.vibrato_sign = synth_.vibrato_sign == 0 ? 1 : 0;
  for (u32 i = 0; i < kVoiceCount; ++i) {
    VoiceSlot& v = synth_.voices[i];
    if (v.active == 0) continue;
    const i32 depth = static_cast<i32>(kVibratoDepthPerModulation * synth_.channels[v.channel & 0x0F].modulation);
    v.vibrato_offset = static_cast<i16>(synth_.vibrato_sign == 1 ? -depth : depth);
    v.update_pending = true;
    voice_refresh(i);
  }
}

void Driver::synth_reset() {
  InterruptGuard guard(platform_);
  for (u8& h : synth_.held_voices) h = 0;
  for (VoiceSlot& v : synth_.voices) {
    v.active = 0;
    v.vibrato_offset = 0;
  }
  synth_.speaker_owner[kSpeakerChannel] = kNone;
  synth_.vibrato_phase = 0;
  synth_.vibrato_sign = 0;
  synth_.last_divisor = kUnknownDivisor;
}

}  // namespace spkdrv
