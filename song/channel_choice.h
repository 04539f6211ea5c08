// Which channel of a sequence carries the tune. The driver sounds one
// channel (index 1, channel 2); a host swaps the chosen channel with it
// through seq_channel_map_set. Every channel but percussion (channel 10) is
// scored on how a tune behaves: one note at a time (or the top line of its
// chords), higher than the accompaniment, many pitches moving mostly by
// steps, sounding through much of the song, notes neither too sparse nor a
// blur, and the name the file gives its track or instrument.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "song/sequence_events.h"

namespace spkdrv::song {

struct ChannelScore {
  std::uint32_t notes = 0;   // note events with a velocity above 0
  double monophony = 0;      // share of its sounding time with one note only
  double coverage = 0;       // share of the song during which it sounds
  double mean_key = 0;       // of the top line, weighted by time
  std::uint32_t pitches = 0; // distinct keys of the top line
  double steps = 0;          // share of top-line moves of 1 to 5 semitones
  double variety = 0;        // distinct runs of four top-line keys per onset
  double density = 0;        // top-line onsets per second of sounding time
  double repetition = 0;     // share of onsets repeating the key a figure's length before
  double doubling = 0;       // share of notes another part strikes with it, in unison or octaves
  double above_others = 0;   // mean key less the median of the channels' mean keys, in octaves
  std::string name;          // the track or instrument name the file gives, if any
  std::int32_t program = -1; // its first program change
  double score = 0;
};

// A stretch of the song and the channel that carries the tune there.
struct ChannelSection {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint8_t channel = 0;
};

// The tune is followed phrase by phrase: a line plays through a rest
// shorter than this (half a second) between two of its notes, and where the
// best channel rests longer, the next channel playing may take the tune.
constexpr std::uint64_t kPhraseRest = 60;
// Channels that may take the tune over: scored this close to the best,
// with a mean key this high (out of the bass: the best itself is such a
// channel whenever one has notes), and at least this many notes.
constexpr double kFollowMargin = 5.0;
constexpr double kLowestTuneKey = 50;
constexpr std::uint32_t kFewestNotes = 16;
// A best score below this: no channel carries the tune for most of the song
// (a backing track, a few notes of a scale), and the top line of the
// melodic channels plays instead.
constexpr double kNoTuneScore = 6.0;

struct ChannelChoice {
  std::uint8_t channel = kSpeakerChannel;  // channel index 0-15: the best all through
  std::string reason;                      // one line: which channel plays and why
  std::array<ChannelScore, 16> scores{};
  // When the tune moves: the channel of each section (in order, covering the
  // song); empty when `channel` carries it throughout.
  std::vector<ChannelSection> sections;
  // No channel carries the tune: the melodic channels (out of the bass,
  // not percussion), as bits of channel indexes, whose top line plays.
  std::uint16_t melodic = 0;
};

ChannelChoice choose_channel(const Sequence& seq);
// Sequence n of an XMID file image; SongError when it is unusable.
ChannelChoice choose_channel(const std::vector<std::uint8_t>& file, std::uint32_t n);

// The scores behind a choice, one channel a line, for a closer look.
std::string score_table(const ChannelChoice& choice);

// "C4" for key 60.
std::string note_name(int key);

}  // namespace spkdrv::song
