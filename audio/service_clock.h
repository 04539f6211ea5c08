// The driver's time base: service calls, 120 a second, placed on the PIT's
// input clock.
#pragma once

#include <cstdint>

#include "driver/frame/time_base.h"
#include "pit_speaker.h"

namespace spkdrv::audio {

constexpr std::uint32_t kServiceHz = kServiceCallsPerSecond;

// PIT clock of service call k: calls are 1/120 s apart, on the clock at or
// before the exact instant.
constexpr std::uint64_t service_clock(std::uint64_t k) { return k * kPitClockHz / kServiceHz; }

}  // namespace spkdrv::audio
