/*
 * Recognizes a song by its first four bytes and reports where its own bytes lie. A RIFF file is
 * searched further, chunk by chunk, for the MIDI file inside it. Input that matches nothing comes
 * back as unknown, and the message function can then describe how it begins.
 */
#include "formats/detect.h"

#include "formats/bytes.h"

namespace spkdrv::formats {

namespace {

// The "data" chunk of a RIFF MIDI file: little-endian chunk lengths, each
// chunk padded to an even length.
DetectedSong riff_midi(const std::uint8_t* data, std::size_t size) {
  DetectedSong d;
  if (size < 12 || !id_is(data + 8, "RMID")) return d;
  // The RIFF length counts from byte 8. One that runs past the buffer is cut to it, so a truncated
  // file is still searched.
  std::size_t end = 8 + std::size_t{le32(data + 4)};
  if (end > size) end = size;
  std::size_t pos = 12;
  // Skipping an odd chunk can put pos one past end, and a tiny RIFF length can put end below 12.
  // The subtraction then wraps to a huge value, and the second test is what stops the loop.
  while (end - pos >= 8 && pos < end) {
    const std::size_t length = le32(data + pos + 4);
    const std::size_t body = pos + 8;
    if (id_is(data + pos, "data")) {
      if (length > end - body || length < 4 || !id_is(data + body, "MThd")) return d;
      d.format = SongFormat::smf;
      d.begin = body;
      d.size = length;
      return d;
    }
    if (length > end - body) return d;
    pos = body + length + (length & 1);
  }
  return d;
}

}  // namespace

DetectedSong detect_format(const std::uint8_t* data, std::size_t size) {
  DetectedSong d;
  d.size = size;
  if (size < 4) return d;
  if (id_is(data, "FORM") || id_is(data, "CAT ")) {
    d.format = SongFormat::xmid;
  } else if (id_is(data, "MThd")) {
    d.format = SongFormat::smf;
  } else if (id_is(data, "RIFF")) {
    return riff_midi(data, size);
  }
  return d;
}

const char* format_name(SongFormat f) {
  switch (f) {
    case SongFormat::xmid: return "XMID";
    case SongFormat::smf: return "Standard MIDI";
    case SongFormat::unknown: break;
  }
  return "unknown";
}

std::string unknown_format_message(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return "empty file";
  std::string begins;
  for (std::size_t i = 0; i < size && i < 4; ++i) {
    const std::uint8_t c = data[i];
    // Quotes and backslashes are escaped like unprintable bytes, so the quoted text stays
    // unambiguous.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      begins += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      begins += "\\x";
      begins += kHex[c >> 4];
      begins += kHex[c & 0xF];
    }
  }
  if (size >= 4 && id_is(data, "RIFF")) return "a RIFF file without a Standard MIDI File in an RMID \"data\" chunk";
  return "not a song file: it begins with \"" + begins +
         "\", not \"FORM\" or \"CAT \" (XMID), \"MThd\" (Standard MIDI) or \"RIFF\" (RIFF MIDI)";
}

}  // namespace spkdrv::formats
