// State of the speaker synthesizer: two voice slots competing for one
// hardware channel (the speaker), per-MIDI-channel state, the vibrato
// generator and the divisor last written to the timer.
#pragma once

#include "platform/types.h"

namespace spkdrv {

constexpr u8 kNone = 0xFF;          // "no value held" in every byte table
constexpr u8 kSpeakerChannel = 0;   // the one hardware channel
constexpr u32 kVoiceCount = 2;
constexpr u32 kHardwareChannels = 1;
constexpr u16 kUnknownDivisor = 0xFFFF;
constexpr u16 kBasePriority = 0x7FFF;

// The served channel range: the channels on which notes sound and that
// chan_lock may take.
constexpr u8 kFirstServedChannel = 1;
constexpr u8 kLastServedChannel = 1;
constexpr bool served(u8 channel) { return channel >= kFirstServedChannel && channel <= kLastServedChannel; }

struct VoiceSlot {
  u8 active = 0;
  u8 held_channel = 0;
  u8 channel = 0;
  u8 key = 0;
  u8 sustained = 0;
  bool update_pending = false;
  bool key_on = false;
  u16 base_priority = 0;
  i16 vibrato_offset = 0;
};

struct ChannelState {
  u8 bend_lsb = 0;
  u8 bend_msb = 0;
  u8 sustain = 0;
  u8 modulation = 0;
  u8 voice_protect = 0;
};

// Load values: every byte 0, speaker_owner included, so that the speaker
// counts as held by channel 0 and no note can sound before synth_reset.
struct SynthState {
  VoiceSlot voices[kVoiceCount] = {};
  u8 speaker_owner[kHardwareChannels] = {};
  u8 held_voices[16] = {};
  ChannelState channels[16] = {};
  u16 vibrato_phase = 0;
  u16 vibrato_sign = 0;
  u16 last_divisor = 0;
};

}  // namespace spkdrv
