/*
 * Bounds the bytes of a song, has the format code make an XMID image from a copy of them, and
 * reports what goes wrong as a LoadError with a Fault.
 */
#include "player/song_bytes.h"

#include "formats/bytes.h"
#include "formats/midi_to_xmid.h"
#include "player/engine.h"

namespace spkdrv::player {

std::vector<std::uint8_t> song_to_xmid(const std::uint8_t* data, std::size_t size, std::vector<std::string>* warnings) {
  if (data == nullptr || size == 0) throw LoadError("empty file", Fault::kNotASong);
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string limit = std::to_string(kMaxSongBytes / kMiB) + " MiB";
  if (size > kMaxSongBytes)
    throw LoadError("the song is over " + limit + " (" + std::to_string(size) + " bytes)", Fault::kTooLarge);
  try {
    std::vector<std::uint8_t> xmid = formats::song_as_xmid(std::vector<std::uint8_t>(data, data + size), {}, warnings);
    // Measured again, since a converted song need not have the size of its source.
    if (xmid.size() > kMaxSongBytes)
      throw LoadError("the song as XMID is over " + limit + " (" + std::to_string(xmid.size()) + " bytes)",
                      Fault::kTooLarge);
    return xmid;
  } catch (const formats::FormatError& e) {
    // A limit hit in the format code counts as too large; other format errors pass on their
    // offset.
    if (e.kind() == formats::FormatError::Kind::kLimit) throw LoadError(e.what(), Fault::kTooLarge);
    throw LoadError(e.what(), Fault::kMalformed, e.offset());
  }
}

}  // namespace spkdrv::player
