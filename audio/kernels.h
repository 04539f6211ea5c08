// The renderer's three inner loops, in the widest vector instructions the
// processor has: the DC blocker over whole blocks (dc_blocker.h), the adding
// of one band-limited step into the delta buffer, and the 16-bit conversion
// (pcm.h).
//
// Every variant makes the same single-precision operations on every sample,
// in the same order, as the portable code beside each definition (SSE2 or
// SIMD128 four samples at a time, or scalar), so the bits never depend on
// the variant a processor gets. On x86-64 with AVX2 the loops run eight
// samples at a time; the choice is made once, from what the processor
// reports. (No fused multiply-add anywhere: it would round differently.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "dc_blocker.h"
#include "renderer.h"

namespace spkdrv::audio {

struct Kernels {
  const char* name;
  // `blocks` whole blocks of kDcBlock samples: d in, out out, y the carried
  // output (dc_block's Y); returns the carry after the last block.
  float (*dc_blocks)(const DcBlocker& c, const float* d, std::size_t blocks, float y, float* out);
  // dst[j] += h * row[j] + ht * (next[j] - row[j]) for the kStepTaps taps.
  void (*add_step)(float* dst, const float* row, const float* next, float h, float ht);
  void (*to_pcm16)(const float* in, std::size_t n, std::int16_t* out);
};

// The variant this processor runs.
const Kernels& kernels();
// Every variant this processor can run, the portable one first (for tests
// that hold them to the same bits); `count` receives how many.
const Kernels* const* kernel_variants(std::size_t& count);

}  // namespace spkdrv::audio
