// The top line: at each moment the highest sounding note of a set of notes,
// which is how one speaker voice best carries a whole arrangement. A host
// plays it by giving the driver a rewritten sequence whose channel 2 carries
// the top line of every channel but percussion.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "song/sequence_events.h"

namespace spkdrv::song {

// A stretch of the top line with one note on top.
struct TopSegment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::size_t note = 0;  // index of the note on top, in the notes given
  bool onset = false;    // starts with that note (else the note resumes when a higher one ends)
};

// A lower note resumes when the note above it ends only if it then sounds at
// least this long: a melody's short rests between its notes would otherwise
// fill with blips of the accompaniment.
constexpr std::uint64_t kShortestResume = 15;  // ticks, 1/8 s

// The top line of the notes for which `take` holds (notes of velocity 0
// never sound and are left out). On equal keys the later note is on top; a
// note struck again is a new segment.
template <class Take>
std::vector<TopSegment> top_line(const std::vector<Note>& notes, Take take);

struct TopLineFile {
  std::vector<std::uint8_t> file;  // a FORM XMID holding one sequence (number 0)
  std::uint32_t notes = 0;         // note events of the top line
  std::string reason;              // one line: what channel 2 plays
};

// Channel indexes as bits (bit c for channel index c).
constexpr std::uint16_t kAllButPercussion = 0xFFFF & ~(1u << kPercussionChannel);

// Sequence n of a file image rewritten so that channel 2 carries the top
// line of the channels given (bits of channel indexes; by default every
// channel but percussion): their notes are replaced by it, and notes of
// channel 2 outside them dropped; every other event stays where it was in
// time and in stream order, and markers point at the same places.
// SongError when the sequence is unusable.
TopLineFile top_line_file(const Sequence& seq, std::uint16_t channels = kAllButPercussion);
TopLineFile top_line_file(const std::vector<std::uint8_t>& file, std::uint32_t n,
                          std::uint16_t channels = kAllButPercussion);
// The same, the line made only of the notes of those channels, each up to
// the tick `until` gives it: its end to take it whole, a tick before its
// end to cut it there, its start (or before) to leave it out (the notes
// left out of those channels are dropped too).
TopLineFile top_line_file(const Sequence& seq, std::uint16_t channels,
                          const std::function<std::uint64_t(const Note&)>& until);

}  // namespace spkdrv::song

#include "song/top_line_impl.h"
