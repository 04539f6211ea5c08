/*
 * Serves the renderer's step taps from a table fixed at compile time.
 */
#include "step_table.h"

namespace spkdrv::audio {

namespace {

constexpr StepTaps kTaps = {{
#include "step_taps.inc"
}};

}  // namespace

const StepTaps& step_taps() { return kTaps; }

}  // namespace spkdrv::audio
