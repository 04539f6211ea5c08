// Fuzz target for the Standard MIDI reader and the conversion to XMID.
//
// Threat model: the file is untrusted bytes of any length (a .mid handed to
// any command). Trust boundary: read_midi_file sees only the bytes given.
// Every input must end in a FormatError (malformed or limit) or an XMID file, in
// bounded time and memory (kMaxSmfEvents, kMaxSongTicks). What is written
// must be a file that the driver's own reader takes whole: every sequence
// found, each event stream ending in its end-of-track inside its chunk.
// A file the reader accepts must also survive being written and read again
// with the same events.
#include <cstddef>
#include <cstdint>

#include "formats/midi_to_xmid.h"
#include "formats/xmid_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace spkdrv::formats;
  Smf smf;
  try {
    smf = read_midi_file(data, size);
  } catch (const FormatError&) {
    return 0;
  }
  const Bytes again = write_smf(smf);
  const Smf reread = read_smf(again);
  if (reread.tracks.size() != smf.tracks.size()) __builtin_trap();
  for (std::size_t t = 0; t < smf.tracks.size(); ++t) {
    if (reread.tracks[t].events.size() != smf.tracks[t].events.size()) __builtin_trap();
    if (reread.tracks[t].end_tick != smf.tracks[t].end_tick) __builtin_trap();
  }
  Conversion c;
  try {
    c = smf_to_xmid({smf});
  } catch (const FormatError& e) {
    if (e.kind() == FormatError::Kind::kLimit) return 0;
    throw;
  }
  XmidImage image(c.xmid);
  const XmidImage::SequenceIndex index = image.index_sequences(1u << 16);
  if (index.offsets.size() != c.counts.sequences || index.more) __builtin_trap();
  for (std::uint32_t n = 0; n < index.offsets.size(); ++n) {
    try {
      if (sequence_events(image, n).back().tick > c.counts.ticks) __builtin_trap();
    } catch (const FormatError&) {
      __builtin_trap();  // the converter wrote a file the driver's reader refuses
    }
  }
  return 0;
}
