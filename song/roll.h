// The piano roll of a playback: what the speaker sounded, drawn from the
// speaker's own output (each stretch with the gate and timer output open, at
// the pitch of the divisor in force), beside the notes that reached the
// synthesizer and never sounded, or sounded only in part. Then its layout:
// time across, pitch up, bar and beat lines from the beat clock, markers and
// loops labelled, a time axis in seconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "song/display_list.h"
#include "song/playback.h"

namespace spkdrv::song {

enum class NoteFate : std::uint8_t {
  sounded,        // the speaker sounded it
  stolen,         // silent from a newer note on the speaker's channel on
  cut,            // silent for another reason: it never got the speaker, or lost it without a newer note
  other_channel,  // on a channel the speaker does not sound
};

struct RollBar {
  double start = 0, end = 0;  // seconds
  double pitch = 0;           // MIDI key, fractional for a bent pitch
  std::uint8_t channel = 0;   // channel index of the message (after the channel swap)
  NoteFate fate = NoteFate::sounded;
};

struct RollLine {
  double time = 0;
  bool bar = false;  // a bar line, else a beat line
  std::uint32_t bar_number = 0;  // from 1
};

struct RollLabel {
  double time = 0;
  std::string text;
};

struct RollModel {
  double from = 0, to = 0;  // seconds shown
  std::vector<RollBar> bars;
  std::vector<RollLine> lines;
  std::vector<RollLabel> labels;
  // Notes (note-on messages with a velocity) by what became of them; a note
  // that sounded and was then stolen counts as stolen.
  std::uint32_t sounded = 0, stolen = 0, cut = 0, other_channel = 0;
  // Notes on the percussion channel (10) that the speaker does not sound:
  // drum hits, not pitches, so they get no bar; counted apart from the notes
  // of other channels.
  std::uint32_t percussion = 0;
};

// The roll of the playback between `from` and `to` seconds (to <= from: up to
// the end of the playback).
RollModel build_roll(const Playback& playback, double from = 0, double to = 0);

// MIDI key of the square wave of a timer divisor (0 is 65,536).
double divisor_pitch(std::uint16_t divisor);

struct RollStyle {
  double width = 1200;  // pixels
  std::string title;
};

DisplayList lay_out(const RollModel& model, const RollStyle& style);

// Seconds shown of a song that has no end of its own (an endless loop) when
// no end is asked for.
constexpr double kEndlessShown = 120;

// The playback a roll of sequence n of an XMID image is drawn from, with
// channel index `channel` on the speaker: up to `to` seconds, or (to <= 0)
// until the sequence ends and a second more, or kEndlessShown seconds past
// `from` when it never ends. SongError when the sequence is unusable.
Playback record_roll_playback(const std::vector<std::uint8_t>& file, std::uint32_t n, std::uint8_t channel,
                              double from, double to);

// The title over a roll: the song's name, the sequence, what the speaker
// sounds ("channel 3", "the top line") and what became of the notes.
std::string roll_title(const std::string& name, std::uint32_t sequence, const std::string& speaker,
                       const RollModel& model);

}  // namespace spkdrv::song
