// A playback of one sequence on the host stand-in with the native driver,
// recorded for the piano roll: every note message (note-on, note-off) that
// reaches the synthesizer and every change of what the speaker does (gate and timer output open, and
// the timer's divisor), in the order they happen, each at its service call;
// the beat clock of the sequence; and the markers and loops the playback
// passes. The channel chosen is swapped onto the speaker's channel as
// `render` does it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/speaker_stream.h"
#include "formats/midi_to_xmid.h"
#include "song/queue_watch.h"
#include "song/sequence_events.h"

namespace spkdrv::song {

constexpr double kServiceHz = audio::kServiceHz;

struct PlaybackEntry {
  enum class Kind : std::uint8_t { message, speaker };
  std::uint64_t call = 0;  // service call, from 0; a call lasts 1/120 s
  Kind kind = Kind::message;
  std::uint8_t status = 0, data1 = 0, data2 = 0;  // message
  bool sounding = false;                          // speaker: gate and output open
  std::uint16_t divisor = 0;                      // speaker: count in force (0 is 65,536)
};

struct BeatEntry {
  std::uint64_t call = 0;  // the call in which the beat falls
  std::uint16_t beat = 0;  // within the bar, from 0
  std::uint16_t bar = 0;
};

struct PositionMark {
  enum class Kind : std::uint8_t { marker, loop_start, loop_repeat };
  std::uint64_t call = 0;
  Kind kind = Kind::marker;
  std::uint32_t value = 0;  // marker: its identifier; loop start: passes (0 endless)
};

// What one playback records at most, entries, beats, marks and losses together
// (some 16 MiB): a loop that never waits strikes hundreds of notes in each
// service call, and the recording stops at the end of the call that
// reaches this many, `limited` then set. A song that waits makes this many
// in hours, not seconds.
constexpr std::size_t kMaxRecorded = 1'000'000;

struct Playback {
  std::vector<PlaybackEntry> entries;
  std::vector<BeatEntry> beats;
  std::vector<PositionMark> marks;
  std::vector<QueueLoss> losses;  // notes the full note queue cut short or dropped, in order
  std::uint8_t channel = 1;  // the sequence channel index swapped onto the speaker's
  std::uint64_t calls = 0;  // service calls made
  bool ended = false;       // the sequence reached its end of track
  bool limited = false;     // stopped at kMaxRecorded
};

// Plays sequence n of the file image with sequence channel index `channel`
// swapped onto the speaker's, for at most max_calls service calls.
// SongError when the sequence is unusable.
Playback record_playback(const std::vector<std::uint8_t>& file, std::uint32_t n, std::uint8_t channel,
                         std::uint64_t max_calls);
// The same for a sequence already read (seq is sequence n of file).
Playback record_playback(const Sequence& seq, const std::vector<std::uint8_t>& file, std::uint32_t n,
                         std::uint8_t channel, std::uint64_t max_calls);

}  // namespace spkdrv::song
