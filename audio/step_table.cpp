#include "step_table.h"

namespace spkdrv::audio {

namespace {

constexpr std::array<StepRow, kStepPhases + 1> kTaps = {{
#include "step_taps.inc"
}};

constexpr StepTable make_table() {
  StepTable t{kTaps, {}};
  for (std::size_t p = 0; p < kStepPhases; ++p)
    for (std::size_t j = 0; j < kStepTaps; ++j) t.slope[p][j] = kTaps[p + 1][j] - kTaps[p][j];
  return t;
}

constexpr StepTable kTable = make_table();

}  // namespace

const StepTable& step_table() { return kTable; }

}  // namespace spkdrv::audio
