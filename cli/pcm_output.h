// Float samples (full scale +-1) to 16-bit PCM: scaled by 32767, clipped,
// rounded to nearest (halves upward). Kept here so that every 16-bit writer gives
// the same bits, and written so that the compiler can vectorise it.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace spkdrv::cli {

inline void to_pcm16(const float* in, std::size_t n, std::int16_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    // Shifted to 0..65535 so that truncation is the floor of x + 1/2.
    const float v = std::min(std::max(in[i] * 32767.0f + 32768.5f, 0.0f), 65535.0f);
    out[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(v) - 32768);
  }
}

// Writes 16-bit samples to a libsndfile file of 16-bit PCM; a little-endian
// WAV on a little-endian machine takes the bytes as they stand (libsndfile
// would copy them once more). Returns the frames written.
inline sf_count_t write_pcm16(SNDFILE* sf, bool wav, const std::int16_t* pcm, std::size_t n) {
  if (wav && std::endian::native == std::endian::little)
    return sf_write_raw(sf, pcm, static_cast<sf_count_t>(2 * n)) / 2;
  return sf_writef_short(sf, pcm, static_cast<sf_count_t>(n));
}

}  // namespace spkdrv::cli
