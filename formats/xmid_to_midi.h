// XMID to Standard MIDI, so that a sequence can be edited in any sequencer.
//
// Rules:
// - One sequence (one pass of its event stream: loops are not unrolled; the
//   loop, lock and trigger controllers are kept as ordinary controllers).
// - Format 1: track 0 holds tempo, time signature and the other meta and
//   SysEx events, then one track a channel in channel order. Format 0: one
//   track.
// - PPQN kPpqn. Tempo events are kept and make the SMF's tempo map; each
//   event's SMF tick is computed exactly from the driver tick it is read in
//   and that map and rounded once, so the MIDI file keeps the XMID's timing.
// - A note becomes a note-on and a note-off after its duration; a duration
//   of 0 (which the driver sounds for one tick) gives a note-off right after
//   its note-on, as the MIDI file it came from had it; a duration past
//   2^31 + 1, which the driver ends in the next tick (note_ticks), ends
//   there too. Notes sounding at the
//   end of track are cut there, as playback stops there. At one tick, the
//   note-offs of notes begun earlier come before the other events.
// - Each RBRN marked place becomes a marker event "marker ID" at its place,
//   unless a marker event already stands there.
// - Every track ends at the sequence's end-of-track.
#pragma once

#include <cstdint>
#include <optional>

#include "formats/bytes.h"
#include "formats/smf.h"

namespace spkdrv::formats {

// Fine enough that an event's rounding to SMF ticks stays far below the
// driver tick: 128 SMF ticks a driver tick at 120 quarters a minute.
constexpr std::uint16_t kPpqn = 7680;

struct ToMidiOptions {
  std::uint32_t sequence = 0;
  // The FORM XMID of the sequence, as the song model's index has it; when
  // not given, the driver's search finds it.
  std::optional<std::uint32_t> form;
  bool format0 = false;
};

struct ToMidiCounts {
  std::uint64_t notes = 0;
  std::uint64_t cut_at_end = 0;
  std::uint64_t ticks = 0;  // of the sequence, in driver ticks
  std::uint64_t markers = 0;
  std::uint64_t dropped = 0;  // system events other than 0xF0
};

// Throws FormatError for a file that the driver's reader cannot play.
Smf xmid_to_smf(const Bytes& xmid, const ToMidiOptions& options, ToMidiCounts* counts = nullptr);

}  // namespace spkdrv::formats
