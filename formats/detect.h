// Telling a song file's format from its bytes, never from its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace spkdrv::formats {

enum class SongFormat {
  xmid,     // "FORM" or "CAT ": XMID as the driver reads it
  smf,      // "MThd": a Standard MIDI File
  unknown,
};

struct DetectedSong {
  SongFormat format = SongFormat::unknown;
  // Where the song's own bytes lie in the file: the whole file, or for a
  // RIFF MIDI file ("RIFF" ... "RMID") the Standard MIDI File in its "data" chunk.
  std::size_t begin = 0;
  std::size_t size = 0;
};

DetectedSong detect_format(const std::uint8_t* data, std::size_t size);

// "XMID", "Standard MIDI" or "unknown".
const char* format_name(SongFormat f);

// Why a file of unknown format was refused: what its first bytes are and the
// beginnings that are taken.
std::string unknown_format_message(const std::uint8_t* data, std::size_t size);

}  // namespace spkdrv::formats
