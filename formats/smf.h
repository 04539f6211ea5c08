// Standard MIDI Files: an in-memory model, the reader and the writer.
//
// The reader takes formats 0, 1 and 2, PPQN and SMPTE divisions, running
// status, meta and SysEx events, and stops each track at its End-of-Track.
// Every fault is a FormatError with the byte offset where it was found; the
// work is bounded by kMaxSmfEvents and by the 32-bit tick of every track.
//
// Rules that real files bend are read as MIDI players read them, losing
// nothing, and counted in Smf::lenient: a data byte right after a meta or
// SysEx event takes the running status from before it; a track without an
// End-of-Track ends with its last event; the last track's length may run
// past the end of the file, which then ends the track (an event cut by the
// end is still a fault).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/bytes.h"
#include "sequencer/meta_events.h"

namespace spkdrv::formats {

// Events a file may hold in all its tracks.
constexpr std::size_t kMaxSmfEvents = 4'000'000;

struct SmfEvent {
  std::uint32_t tick = 0;    // absolute, in the file's division
  std::uint8_t status = 0;   // 0x80-0xEF channel message, 0xF0/0xF7 SysEx, 0xFF meta
  std::uint8_t d1 = 0;       // channel data byte 1; meta type
  std::uint8_t d2 = 0;       // channel data byte 2
  std::uint32_t data = 0;    // SysEx and meta: where the data starts in Smf::pool
  std::uint32_t size = 0;    // SysEx and meta: data length
  std::uint32_t offset = 0;  // of the event's first byte in the file read (0 for built events)

  bool is_channel() const { return status >= 0x80 && status < 0xF0; }
  std::uint8_t kind() const { return static_cast<std::uint8_t>(status & 0xF0); }
  std::uint8_t channel() const { return static_cast<std::uint8_t>(status & 0x0F); }
  bool is_note_on() const { return kind() == 0x90 && d2 != 0; }
  // 0x80, or a note-on of velocity 0.
  bool is_note_off() const { return kind() == 0x80 || (kind() == 0x90 && d2 == 0); }
  bool is_meta(std::uint8_t type) const { return status == 0xFF && d1 == type; }
};

struct SmfTrack {
  std::vector<SmfEvent> events;  // in file order, End-of-Track not included
  std::uint32_t end_tick = 0;    // of its End-of-Track (or of its last event when it has none)
  std::uint32_t offset = 0;      // of the MTrk header in the file read
};

struct SmfDivision {
  bool smpte = false;
  std::uint16_t ppqn = 0;            // ticks per quarter note (PPQN files)
  std::uint8_t frames = 0;           // SMPTE: 24, 25, 29 (29.97 drop frame) or 30
  std::uint8_t ticks_per_frame = 0;  // SMPTE
};

// What the reader accepted that the rules do not allow (see above).
struct SmfLeniency {
  std::uint64_t running_status_after_meta = 0;  // data bytes read with the status before a meta or SysEx event
  std::uint32_t first_running_status_offset = 0;
  std::uint32_t tracks_without_end = 0;  // tracks with no End-of-Track
  bool length_past_end = false;          // the last track's length ran past the end of the file
  std::uint32_t length_offset = 0;       // of that length field
};

struct Smf {
  std::uint16_t format = 1;
  SmfLeniency lenient;
  SmfDivision division;
  std::vector<SmfTrack> tracks;
  Bytes pool;  // data of SysEx and meta events

  const std::uint8_t* data(const SmfEvent& e) const { return pool.data() + e.data; }
  // Adds an event with data to the end of track t.
  void add_data_event(std::size_t t, std::uint32_t tick, std::uint8_t status, std::uint8_t type,
                      const std::uint8_t* bytes, std::size_t size);
};

// Meta event types the converters use.
namespace meta {
constexpr std::uint8_t kText = 0x01;
constexpr std::uint8_t kTrackName = 0x03;
constexpr std::uint8_t kInstrumentName = 0x04;
constexpr std::uint8_t kMarker = 0x06;
constexpr std::uint8_t kChannelPrefix = 0x20;
constexpr std::uint8_t kEndOfTrack = spkdrv::meta::kEndOfTrack;
constexpr std::uint8_t kTempo = spkdrv::meta::kTempo;
constexpr std::uint8_t kTimeSignature = spkdrv::meta::kTimeSignature;
constexpr std::uint8_t kKeySignature = 0x59;
}  // namespace meta

// The default tempo of a MIDI file before its first tempo event.
constexpr std::uint32_t kDefaultTempo = 500'000;

// The text of a meta event (a track or instrument name) as UTF-8: the
// bytes as they are when they are valid UTF-8, else read as Latin-1 (the
// 8-bit text most files hold); control characters dropped, trailing blanks
// trimmed.
std::string midi_text(std::string_view raw);

// Data bytes that follow the status byte of a channel message (1 or 2).
std::size_t channel_data_bytes(std::uint8_t status);

// Reads a whole file (its first bytes "MThd"). Throws FormatError.
Smf read_smf(const std::uint8_t* data, std::size_t size);
inline Smf read_smf(const Bytes& b) { return read_smf(b.data(), b.size()); }

// Writes the file: one MTrk per track, each closed by an End-of-Track at its
// end_tick (or at its last event, if later); no running status.
Bytes write_smf(const Smf& smf);

}  // namespace spkdrv::formats
