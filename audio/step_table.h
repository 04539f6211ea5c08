// The table of band-limited steps the renderer places at every level change.
//
// Tap values for each phase, the edge's offset from its nearest sample
// f = p / kStepPhases - 1/2 (p = 0..kStepPhases): the differences of the step
// between consecutive samples, the first at kStepTaps/2 - 1 samples before
// that nearest sample. Every row sums to exactly 1 so that each edge moves
// the running level by exactly its height. Between neighbouring phases the
// renderer interpolates linearly (row p + t (row p+1 - row p), the
// difference taken in single precision).
//
// Single precision halves the memory an edge touches; each row's error from
// 1 stays near 1e-7, which the DC blocker takes away like any offset.
//
// Computing the taps (numerical integration of the windowed sinc) takes
// milliseconds, most of a short render, so the program carries them as
// computed, in step_taps.inc (64 KiB): every build then places the very same
// steps, whatever its maths library. `cmake --build BUILD --target step_taps` writes step_taps.inc
// anew after a change of the step's definition; a test checks that it
// matches.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "pit_speaker.h"
#include "renderer.h"

namespace spkdrv::audio {

using StepRow = std::array<float, kStepTaps>;
using StepTaps = std::array<StepRow, kStepPhases + 1>;

// The taps the renderer uses (from step_taps.inc).
const StepTaps& step_taps();

// The taps computed from their definition (band_limited_step's windowed
// sinc), as step_taps.inc holds them.
StepTaps compute_step_taps();

// Where the step of a level change at a PIT clock goes at a sample rate: its
// nearest sample, and its offset from that sample as a phase row p (0 to
// kStepPhases - 1) and the fraction t (0 to 1) towards row p + 1.
struct StepPlace {
  std::uint64_t nearest;
  std::size_t p;
  double t;
};

inline StepPlace step_place(std::uint64_t clock, std::uint32_t rate) {
  const std::uint64_t scaled = clock * rate;
  const std::uint64_t rest = scaled % kPitClockHz;
  const double offset_in_sample = static_cast<double>(rest) / kPitClockHz;
  // From half a sample on, the edge belongs to the next sample (offset - 1;
  // subtracting 0 otherwise leaves every bit as it was). Without a branch:
  // the offsets of a wave's edges fall anywhere, so a branch mispredicts.
  // (The test on the remainder is the test offset_in_sample >= 0.5, the
  // clock rate being odd, and does not wait for the division.)
  static_assert(kPitClockHz % 2 == 1);
  const bool later = 2 * rest >= kPitClockHz;
  const double phase = (offset_in_sample - static_cast<double>(later) + 0.5) * kStepPhases;
  const auto p = std::min(static_cast<std::size_t>(phase), static_cast<std::size_t>(kStepPhases - 1));
  return {scaled / kPitClockHz + (later ? 1 : 0), p, phase - static_cast<double>(p)};
}

}  // namespace spkdrv::audio
