/*
 * Turns raw song bytes into an XMID image, reporting empty input, oversized input and the
 * converter's format and limit errors all as LoadError, so a caller has one type to catch for
 * them.
 */
#include "player/song_bytes.h"

#include "formats/bytes.h"
#include "formats/midi_to_xmid.h"
#include "player/engine.h"

namespace spkdrv::player {

std::vector<std::uint8_t> song_to_xmid(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) throw LoadError("empty file");
  // Tested before the bytes are copied into a vector, so an oversized song costs no allocation
  // here.
  if (size > kMaxSongBytes) throw LoadError("is too large for a song (over 256 MiB)");
  try {
    return formats::song_as_xmid(std::vector<std::uint8_t>(data, data + size));
  } catch (const formats::FormatError& e) {
    throw LoadError(e.what());
  } catch (const formats::LimitError& e) {
    throw LoadError(e.what());
  }
}

}  // namespace spkdrv::player
