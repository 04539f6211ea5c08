// Float samples (full scale +-1) to 16-bit PCM: scaled by 32767, rounded
// half away from zero, clipped. Kept here so that every 16-bit writer gives
// the same bits, and written so that the compiler can vectorise it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace spkdrv::audio {

inline void to_pcm16(const float* in, std::size_t n, std::int16_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const float v = std::clamp(in[i] * 32767.0f, -32768.0f, 32767.0f);
    out[i] = static_cast<std::int16_t>(v + (v >= 0 ? 0.5f : -0.5f));
  }
}

}  // namespace spkdrv::audio
