// Song bytes as the driver takes them: an XMID file image. Standard MIDI
// files are converted, told apart from XMID by their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace spkdrv::player {

// Largest song accepted: what the host stand-in lends in all.
constexpr std::size_t kMaxSongBytes = 256u * 1024 * 1024;

// The XMID image of song bytes. LoadError when they are no song.
std::vector<std::uint8_t> song_to_xmid(const std::uint8_t* data, std::size_t size);

}  // namespace spkdrv::player
