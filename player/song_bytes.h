// Song bytes as the driver takes them: an XMID file image. Standard MIDI
// files are converted, told apart from XMID by their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/address_space.h"

namespace spkdrv::player {

// Largest song accepted, as bytes and as the XMID image the driver is lent:
// what the host stand-in lends in all, less a MiB kept for the driver's own
// blocks (its state, its indirect values, its image when emulated).
constexpr std::size_t kMaxSongBytes = host::kMaxLentBytes - 1024 * 1024;

// The XMID image of song bytes. LoadError when they are no song. `warnings`,
// when given, receives the rules a Standard MIDI file bent as it was read.
std::vector<std::uint8_t> song_to_xmid(const std::uint8_t* data, std::size_t size,
                                       std::vector<std::string>* warnings = nullptr);

}  // namespace spkdrv::player
