// Controller numbers by meaning: those the sequencer and the speaker
// synthesizer act on in their own way, and the general names of the rest.
#pragma once

#include <cstdint>
#include <string>

namespace spkdrv::formats {

namespace cc {
constexpr std::uint8_t kBankSelect = 0;
constexpr std::uint8_t kLockRequest = 110;
constexpr std::uint8_t kLockProtect = 111;
constexpr std::uint8_t kVoiceProtect = 112;
constexpr std::uint8_t kIndirectPrefix = 115;
constexpr std::uint8_t kLoopStart = 116;
constexpr std::uint8_t kLoopEnd = 117;
constexpr std::uint8_t kBeatReset = 118;
constexpr std::uint8_t kTrigger = 119;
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
