// Writing 16-bit PCM with libsndfile; the samples come from the player's
// conversion (audio::to_pcm16), so that every 16-bit writer gives the same bits.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "player/engine.h"

namespace spkdrv::cli {

using player::to_pcm16;

// Writes 16-bit samples to a libsndfile file of 16-bit PCM; a little-endian
// WAV on a little-endian machine takes the bytes as they stand (libsndfile
// would copy them once more). Returns the frames written.
inline sf_count_t write_pcm16(SNDFILE* sf, bool wav, const std::int16_t* pcm, std::size_t n) {
  if (wav && std::endian::native == std::endian::little)
    return sf_write_raw(sf, pcm, static_cast<sf_count_t>(2 * n)) / 2;
  return sf_writef_short(sf, pcm, static_cast<sf_count_t>(n));
}

}  // namespace spkdrv::cli
