// The events of one sequence of an XMID file as the driver reads them: in
// stream order, each with its place in the EVNT data and its tick in one pass
// of the stream (loops not followed), up to and including the end of track.
// The file is checked with the analysis of `spkdrv info` first, and every
// event is decoded by the driver's own XMID reader.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sequencer/xmid.h"

namespace spkdrv::song {

// A file or sequence that cannot be used; the message names the fault (the
// caller adds the file's name).
struct SongError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr std::uint8_t kSpeakerChannel = 1;     // the channel index the driver sounds (channel 2)
constexpr std::uint8_t kPercussionChannel = 9;  // channel 10
constexpr double kTicksPerSecond = 120.0;

struct Event {
  std::uint32_t offset = 0;  // from the first EVNT data byte
  std::uint64_t tick = 0;
  XmidEvent ev;              // `data` is an offset into the file image here
  std::uint8_t channel() const { return ev.status & 0x0F; }
};

struct Note {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // the tick of its note-off
  std::uint8_t channel = 0;
  std::uint8_t key = 0;
  std::uint8_t velocity = 0;
  std::size_t event = 0;  // index in Sequence::events
};

struct MarkerEntry {
  std::uint16_t id = 0;
  std::uint32_t offset = 0;  // from the first EVNT data byte; at most the end of track's
  std::uint64_t tick = 0;    // when one pass of reading reaches it
};

struct Sequence {
  // Every event but the interval bytes (their ticks are in the events'
  // ticks); the last one is the end of track.
  std::vector<Event> events;
  std::vector<Note> notes;    // in stream order
  std::uint64_t end_tick = 0; // tick of the end-of-track event
  // Whole chunks (header included) that the driver sees before the EVNT
  // chunk, in file order, and the marker table.
  std::vector<std::vector<std::uint8_t>> chunks_before_events;
  std::vector<MarkerEntry> markers;
  std::uint32_t evnt_data = 0;  // file offset of the first EVNT data byte
  std::vector<std::uint8_t> data;  // the EVNT data, up to the end of track

  // The bytes of an event of this sequence, and a meta event's data.
  const std::uint8_t* bytes(const Event& e) const { return data.data() + e.offset; }
  std::string meta_text(const Event& e) const {
    const auto* p = data.data() + (e.ev.data - evnt_data);
    return {p, p + e.ev.data_length};
  }
};

// Ticks a note sounds: the driver's NoteQueue counts duration - 1 down as a
// signed 32-bit value, so 0 acts as 1 and durations past 2^31 end in the next
// tick.
constexpr std::uint64_t note_ticks(std::uint32_t duration) {
  return duration == 0 || duration > 0x80000000u ? 1 : duration;
}

// Sequence n of a file image. SongError when the file or the sequence is
// unusable.
Sequence read_sequence(const std::vector<std::uint8_t>& file, std::uint32_t n);

}  // namespace spkdrv::song
