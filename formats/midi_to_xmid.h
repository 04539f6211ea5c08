// Standard MIDI to XMID, in memory: the one conversion that `spkdrv
// from-midi` and every command that plays or shows a song use, so that a
// .mid file and the XMID made from it sound the same.
//
//   song_as_xmid(bytes)      the XMID image the driver plays for any song file:
//                            a Standard MIDI File (or RIFF MIDI) converted,
//                            other bytes as they are. Throws FormatError.
//   smf_to_xmid(smfs, opts)  several Standard MIDI Files into one XMID file.
//
// Rules of the conversion:
// - Time. The driver's tick is 1/120 s. An event's time is accumulated
//   exactly from the tempo map (every tempo event of every track in formats 0
//   and 1; each track's own in format 2) or the SMPTE division, in integers,
//   and rounded to the nearest tick once per event, so no error builds up;
//   a note's length is rounded once too (off by half a tick at most), but
//   cut so that the note ends no later than the tick of its note-off.
//   Waits are written as interval bytes of at most 0x7F ticks each.
// - The song ends at the latest End-of-Track of its tracks, so a closing
//   rest is kept: the XMID lasts as long as the MIDI file.
// - Notes pair by channel and key, as a MIDI synthesizer sounds them, in
//   whichever track the events stand: a note-off (0x80, or 0x90 with
//   velocity 0) ends the note its key sounds. A key struck again while it
//   sounds ends the earlier note at that moment (struck twice in one tick,
//   it is one note), and the next note-off ends the newer note; a note-off
//   with no note sounding is dropped. Notes still sounding at the end last
//   until the end. A note shorter than half a tick is kept with duration 0,
//   which the driver sounds for one tick. The pairing takes time linear in
//   the events.
// - Track and instrument names are kept as meta events (0x03, 0x04) at
//   their time; the name of a track whose notes are all on one channel (or,
//   without notes, all its channel events) follows a channel-prefix meta
//   event (0x20) of that channel, so that readers of the XMID tell which
//   channel it names.
// - Controllers the driver acts on in its own way (is_sequencer_controller)
//   are dropped unless keep_sequencer_controllers is set; all other channel
//   messages are kept.
// - Tempo, time signature, key signature and marker events are kept; each
//   of the first 256 markers is also a marked place in the RBRN chunk
//   (identifier 0, 1, ...) at its marker event. SysEx (0xF0) events are kept
//   as system events, unless longer than the 65,535 bytes the driver can
//   skip. Other meta events and 0xF7 escapes are dropped.
// - The TIMB chunk lists each (program, bank select) pair used, in order of
//   first use.
// - Several files, and each track of a format 2 file, become one sequence
//   each of a CAT XMID, in order.
// - Limits: kMaxSmfEvents events a file and kMaxSongTicks a song (24 hours).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/bytes.h"
#include "formats/detect.h"
#include "formats/smf.h"
#include "formats/xmid_writer.h"
#include "frame/time_base.h"

namespace spkdrv::formats {

// Ticks of the driver's clock a second.
constexpr std::uint32_t kTicksPerSecond = kServiceCallsPerSecond;
// The longest song converted: 24 hours.
constexpr std::uint64_t kMaxSongTicks = 24ull * 3600 * kTicksPerSecond;

struct FromMidiOptions {
  bool keep_sequencer_controllers = false;
};

// What a conversion kept, changed and dropped, over all its sequences.
struct ConversionCounts {
  std::uint64_t sequences = 0;
  std::uint64_t ticks = 0;  // of the longest sequence
  std::uint64_t notes = 0;
  std::uint64_t restruck = 0;          // notes ended by a new strike of their key
  std::uint64_t doubled = 0;           // strikes of a sounding key in the tick it was struck (one note kept)
  std::uint64_t closed_at_end = 0;     // notes still sounding at the end
  std::uint64_t zero_length = 0;       // notes kept with duration 0
  std::uint64_t orphan_note_offs = 0;  // note-offs with no note sounding (dropped)
  std::uint64_t names = 0;             // track and instrument names kept
  std::uint64_t tempo_events = 0;
  std::uint64_t time_signatures = 0;
  std::uint64_t markers = 0;
  std::uint64_t sequencer_controllers = 0;  // dropped, or kept with the option
  std::uint64_t sysex_kept = 0;
  std::uint64_t sysex_dropped = 0;
  std::uint64_t meta_dropped = 0;  // text, lyrics, copyright and other meta events

  void add(const ConversionCounts& o);
};

// "12 notes, 0:28.01; 2 re-struck, ...; dropped: ..." (the facts that are not zero).
std::string summary_text(const ConversionCounts& c, const FromMidiOptions& options);
// The rules the files bent, one line each ("a data byte after a meta or
// SysEx event read with the running status before it (3 times, first at
// byte 6978)"); empty when they bent none.
std::vector<std::string> leniency_warnings(const SmfLeniency& l);

struct Conversion {
  Bytes xmid;
  ConversionCounts counts;
};

// One sequence for each format 0/1 file, one for each track of a format 2
// file. Throws FormatError (limit).
std::vector<XmidSequence> smf_sequences(const Smf& smf, const FromMidiOptions& options, ConversionCounts& counts);

// Several files into one XMID file (FORM for one sequence, CAT for more).
// Throws FormatError (limit).
Conversion smf_to_xmid(const std::vector<Smf>& files, const FromMidiOptions& options = {});

// Reads a Standard MIDI File, bare or in a RIFF MIDI file (fault offsets
// count from the start of the file given). Throws FormatError.
Smf read_midi_file(const std::uint8_t* data, std::size_t size);
// The same for bytes whose format detect_format has told.
Smf read_midi_file(const std::uint8_t* data, std::size_t size, const DetectedSong& d);

// The bytes of a Standard MIDI File (or RIFF MIDI) into XMID. Throws
// FormatError (a bad file, or limit).
Conversion midi_bytes_to_xmid(const std::uint8_t* data, std::size_t size, const FromMidiOptions& options = {});

// The XMID image to play for a song file, told from its bytes: a Standard
// MIDI File (or RIFF MIDI) is converted with midi_bytes_to_xmid; any other
// bytes are returned as they are, for the driver's XMID reader to judge.
// Throws FormatError for a malformed MIDI file, of the kind limit past the limits.
// `warnings`, when given, receives the rules the MIDI file bent
// (leniency_warnings).
Bytes song_as_xmid(Bytes file, const FromMidiOptions& options = {}, std::vector<std::string>* warnings = nullptr);

}  // namespace spkdrv::formats
