// Types of the meta events (status 0xFF in a file) that the sequencer acts
// on. Host code that reads and writes song files uses the same numbers, so
// this header needs nothing but <stdint.h>.
#pragma once

#include <stdint.h>

namespace spkdrv::meta {

constexpr uint8_t kEndOfTrack = 0x2F;
constexpr uint8_t kTempo = 0x51;
constexpr uint8_t kTimeSignature = 0x58;

}  // namespace spkdrv::meta
