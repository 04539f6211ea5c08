// The events of one sequence of an XMID file as the driver reads them: in
// stream order, each with its place in the EVNT data and its tick in one pass
// of the stream (loops not followed), up to and including the end of track.
// The sequence is analysed by the song model first (song/analysis.h), and
// every event is decoded by the one XMID reader (formats::XmidImage).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sequencer/xmid.h"
#include "song/analysis.h"

namespace spkdrv::song {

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
  SequenceReport report;  // what the analysis says of it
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

// Sequence n of a song, analysed and read. SongError when the sequence is
// unusable.
Sequence read_sequence(const Song& song, std::uint32_t n);
// The same for a file image (indexed for this alone).
Sequence read_sequence(const std::vector<std::uint8_t>& file, std::uint32_t n);

}  // namespace spkdrv::song
