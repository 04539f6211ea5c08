#include "player/song_bytes.h"

#include "player/engine.h"

namespace spkdrv::player {

std::vector<std::uint8_t> song_to_xmid(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) throw LoadError("empty file");
  if (size > kMaxSongBytes) throw LoadError("is too large for a song (over 64 MiB)");
  return std::vector<std::uint8_t>(data, data + size);
}

}  // namespace spkdrv::player
