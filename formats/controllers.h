// Controller numbers by meaning: those the sequencer and the speaker
// synthesizer act on in their own way, and the general names of the rest.
#pragma once

#include <cstdint>
#include <string>

#include "synth/midi.h"

namespace spkdrv::formats {

namespace cc {
constexpr std::uint8_t kBankSelect = 0;  // not acted on by the driver; the TIMB chunk records it
// The numbers the driver acts on have their one home in the driver's MIDI
// header; these are the names this library uses for them.
constexpr std::uint8_t kLockRequest = midi::kLockRequest;
constexpr std::uint8_t kLockProtect = midi::kLockProtect;
constexpr std::uint8_t kVoiceProtect = midi::kVoiceProtection;
constexpr std::uint8_t kIndirectPrefix = midi::kIndirectPrefix;
constexpr std::uint8_t kLoopStart = midi::kLoopStart;
constexpr std::uint8_t kLoopEnd = midi::kLoopEnd;
constexpr std::uint8_t kBeatReset = midi::kBeatReset;
constexpr std::uint8_t kTrigger = midi::kTrigger;
}  // namespace cc

// Controllers that this driver gives a meaning of its own (channel locks,
// voice protection, indirect values, loops, beat reset, the trigger
// callback). In an ordinary MIDI file these numbers are undefined or mean
// something else, so a converted file must not carry them by accident.
bool is_sequencer_controller(std::uint8_t number);

// A short name: "volume", "loop start", ...; "controller N" when it has none.
std::string controller_name(std::uint8_t number);

// "C4" for key 60, "F#5" for 78.
std::string note_name(std::uint8_t key);

}  // namespace spkdrv::formats
