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
#include <vector>
#include "song/playback.h"
#include "song/sequence_events.h"

namespace spkdrv::song {

enum class NoteFate : std::uint8_t {
  sounded,        // the speaker sounded it
  stolen,         // silent from a newer note on the speaker's channel on
  cut,            // silent for another reason: it never got the speaker, or lost it without a newer note
  other_channel,  // on a channel the speaker does not sound
  under_top,      // a note of the arrangement that a top line was drawn from, below the top
};

struct RollBar {
  double start = 0, end = 0;  // seconds
  double pitch = 0;           // MIDI key, fractional for a bent pitch
  std::uint8_t channel = 0;   // channel index of the message (after the channel swap)
  NoteFate fate = NoteFate::sounded;
};

// A note the full note queue cut short (a mark where it ended) or dropped
// (drawn where and as long as the song has it, though it never sounded).
struct RollQueueMark {
  double start = 0, end = 0;  // seconds; a cut note's mark is at `end`
  double pitch = 0;
  std::uint8_t channel = 0;
  bool dropped = false;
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

// A marker the playback passes, at the first time it does: where a jump to
// it (seq_jump_to_marker) goes on playing.
struct RollMarker {
  std::uint32_t id = 0;
  double time = 0;
};

struct RollModel {
  double from = 0, to = 0;  // seconds shown
  std::vector<RollBar> bars;
  std::vector<RollLine> lines;
  std::vector<RollLabel> labels;
  std::vector<RollMarker> markers;  // in the order first passed
  // Notes (note-on messages with a velocity) by what became of them; a note
  // that sounded and was then stolen counts as stolen.
  std::uint32_t sounded = 0, stolen = 0, cut = 0, other_channel = 0;
  // Notes on the percussion channel (10) that the speaker does not sound:
  // drum hits, not pitches, so they get no bar; counted apart from the notes
  // of other channels.
  std::uint32_t percussion = 0;
  std::uint32_t under_top = 0;  // notes added by add_arrangement
  // Notes the full note queue cut short or dropped (song/queue_watch.h),
  // all of the playback, and the marks of those in the window.
  std::uint32_t queue_cut = 0, queue_dropped = 0;
  std::vector<RollQueueMark> queue;
  // The playback stopped at its recording limit (kMaxRecorded): `to` is
  // where it stopped, not where the song or the window ends.
  bool limited = false;
};

// What a roll's picture holds at most: note bars (after those that fall
// under one pixel of each other on one row are merged into one) and marker
// or loop labels (one of the same text within a pixel of the last). What
// does not fit is counted in a line under the title, not drawn.
constexpr std::size_t kMaxDrawnBars = 100'000;
constexpr std::size_t kMaxDrawnLabels = 2'000;

// The roll of the playback between `from` and `to` seconds (to <= from: up to
// the end of the playback).
RollModel build_roll(const Playback& playback, double from = 0, double to = 0);

// Adds the notes of a playback of the arrangement that the played top line
// was drawn from (the same song as the file has it), drum hits left out, as
// notes that do not sound.
void add_arrangement(RollModel& model, const Playback& arrangement);

// MIDI key of the square wave of a timer divisor (0 is 65,536).
double divisor_pitch(std::uint16_t divisor);

struct RollStyle {
  double width = 1200;  // pixels
  std::string title;
};

DisplayList lay_out(const RollModel& model, const RollStyle& style);

// The whole job, as `spkdrv roll` and the web page do it: play sequence n of
// an XMID image with sequence channel index `channel` on the speaker, over
// [from, to) seconds (to <= from: as long as the sequence plays, or
// kEndlessShown seconds of a sequence that never ends), and lay out the roll
// under a title naming `what` (the file) and what the speaker plays.
// SongError when the sequence is unusable, of the kind kWindow when `from`
// lies past the playback.
constexpr double kEndlessShown = 120;

struct RollRequest {
  std::uint32_t sequence = 0;
  std::uint8_t channel = 1;
  bool top_line = false;  // the image is a top-line rewrite: said so in the title
  // The song the top line was drawn from, whose notes are shown under it.
  const std::vector<std::uint8_t>* arrangement = nullptr;
  std::uint32_t arrangement_sequence = 0;
  double from = 0, to = 0;
  double width = 1600;
  std::string what;
};

struct Roll {
  RollModel model;
  DisplayList picture;
};

Roll make_roll(const Song& song, const RollRequest& request);
Roll make_roll(const std::vector<std::uint8_t>& xmid, const RollRequest& request);

// "52 notes sounded, 0 stolen, 0 cut short, 14 on other channels", and
// "; 3 cut short, 1 dropped by a full note queue" when the queue lost any
std::string roll_counts(const RollModel& model);

// "m:ss.cc"
std::string clock_text(double seconds);

}  // namespace spkdrv::song
