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

#include <array>

#include "renderer.h"

namespace spkdrv::audio {

using StepRow = std::array<float, kStepTaps>;
using StepTaps = std::array<StepRow, kStepPhases + 1>;

// The taps the renderer uses (from step_taps.inc).
const StepTaps& step_taps();

// The taps computed from their definition (band_limited_step's windowed
// sinc), as step_taps.inc holds them.
StepTaps compute_step_taps();

}  // namespace spkdrv::audio
