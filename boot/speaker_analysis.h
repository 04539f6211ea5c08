// Analysis of a PC speaker recording: the notes in it (onset and pitch) and
// their comparison with the notes a driver was expected to play.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace spkdrv::boot {

struct Note {
  double onset = 0;      // seconds
  double frequency = 0;  // Hz; 0 when no steady pitch was found
  uint32_t divisor = 0;  // expected notes: the timer divisor
};

// The speaker's square wave is the only non-silent signal, so a note is a
// run of sound (|sample| above kLoud of full scale) with no silence longer
// than kGapSeconds; its onset is its first loud sample and its frequency
// that of steady_frequency over its rising zero crossings (each placed
// between samples by linear interpolation).
constexpr double kLoud = 0.05;
constexpr double kGapSeconds = 0.002;
std::vector<Note> find_notes(const std::vector<double>& samples, double rate);

// The frequency of a tone from the times (in samples) of its rising zero
// crossings, robust against phase jumps (see the definition).
double steady_frequency(const std::vector<double>& crossings, double rate);

struct Comparison {
  bool ok = false;
  double worst_cents = 0;
  double worst_onset = 0;  // seconds
  std::vector<std::string> lines;  // one a note, then a summary
};

// Same number of notes, every frequency within `cents` and every onset,
// measured from the first note's, within `onset` seconds.
Comparison compare_notes(const std::vector<Note>& expected, const std::vector<Note>& measured, double cents,
                         double onset);

}  // namespace spkdrv::boot
