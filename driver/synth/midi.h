// The MIDI encoding as the driver uses it: status classes in the high nibble
// of a status byte with the channel in the low nibble, the controller numbers
// the synthesizer and the sequencer act on, and how a controller value reads
// as a switch. The one place these numbers are written.
#pragma once

#include "platform/types.h"

namespace spkdrv::midi {

enum Status : u8 {
  kNoteOff = 0x80,
  kNoteOn = 0x90,
  kKeyPressure = 0xA0,
  kControlChange = 0xB0,
  kProgramChange = 0xC0,
  kChannelPressure = 0xD0,
  kPitchBend = 0xE0,
  kSystem = 0xF0,  // system exclusive, and 0xFF: meta event in a file
  kMeta = 0xFF,
};

constexpr u8 kStatusBit = 0x80;  // bytes below are data bytes (or, in a file, an interval)
constexpr u8 kClassMask = 0xF0;
constexpr u8 kChannelMask = 0x0F;
constexpr u8 kChannels = 16;

constexpr u8 status_class(u8 status) { return status & kClassMask; }
constexpr u8 channel_of(u8 status) { return status & kChannelMask; }
// The class as a small number (8 for note-off ... 15 for system), for a
// switch that the compiler can turn into a table.
constexpr u8 class_number(u8 status) { return static_cast<u8>(status >> 4); }
constexpr u32 status(Status cls, u8 channel) { return static_cast<u32>(cls) | (channel & kChannelMask); }
// Bytes of a channel message (status 0x80-0xEF), its status byte included:
// program change and channel pressure carry one data byte, the others two.
constexpr u32 message_bytes(u8 status) {
  return status_class(status) == kProgramChange || status_class(status) == kChannelPressure ? 2 : 3;
}

enum Controller : u8 {
  kModulation = 1,
  kVolume = 7,
  kPan = 10,
  kExpression = 11,
  kSustain = 64,
  kLockRequest = 110,    // sequencer: take a channel for the sequence
  kLockProtect = 111,    // sequencer: keep chan_lock off the channel
  kVoiceProtection = 112,
  kPassedOn = 114,       // cached and passed on, not acted on
  kIndirectPrefix = 115, // sequencer: the next controller's value comes from the host
  kLoopStart = 116,
  kLoopEnd = 117,
  kBeatReset = 118,
  kTrigger = 119,
  kResetAllControllers = 121,
  kAllNotesOff = 123,
};

// Controller values used as switches are on at 64..127 read as a signed byte.
constexpr bool switch_on(u8 value) { return static_cast<i8>(value) >= 64; }

// Centre of the 14-bit pitch-bend value, and its data bytes.
constexpr u32 kBendCentre = 8192;
constexpr u8 kBendCentreLsb = 0;
constexpr u8 kBendCentreMsb = 64;

}  // namespace spkdrv::midi
