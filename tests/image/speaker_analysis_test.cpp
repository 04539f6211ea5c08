// The analysis behind the emulated-PC speaker check, on synthetic
// recordings: band-limited square waves with the phase jumps the emulator's
// looping speaker buffer makes, and silences between the notes.
#include "boot/speaker_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace spkdrv::boot {
namespace {

constexpr double kRate = 44100;

struct Tone {
  double onset;     // seconds
  double frequency;
  double length;    // seconds
};

// Each sample is the mean of the ideal square wave over the sample's
// interval (so edges fall between samples, as after resampling). Every
// `jump_every` periods the wave stalls for a third of a period.
std::vector<double> record(const std::vector<Tone>& tones, double seconds, int jump_every) {
  std::vector<double> x(static_cast<size_t>(seconds * kRate), 0.0);
  constexpr int kSub = 64;
  for (const Tone& t : tones) {
    const double period = 1.0 / t.frequency;
    for (size_t i = static_cast<size_t>(t.onset * kRate); i < x.size(); ++i) {
      double sum = 0;
      bool any = false;
      for (int k = 0; k < kSub; ++k) {
        const double since = (static_cast<double>(i) + (k + 0.5) / kSub) / kRate - t.onset;
        if (since < 0 || since >= t.length) continue;
        any = true;
        // Phase with a stall of period / 3 after every jump_every periods.
        const double cycle = jump_every * period + period / 3;
        const double in_cycle = std::fmod(since, cycle);
        const double phase = in_cycle < jump_every * period ? std::fmod(in_cycle, period) / period : 0.0;
        sum += phase < 0.5 ? 0.75 : -0.75;
      }
      if (any) x[i] = sum / kSub;
    }
  }
  return x;
}

double cents(double measured, double truth) { return 1200.0 * std::log2(measured / truth); }

TEST(SpeakerAnalysis, FindsOnsetsAndSteadyPitchDespitePhaseJumps) {
  const std::vector<Tone> tones = {
      {0.100, 392.107, 0.200}, {0.350, 587.484, 0.210}, {0.600, 1046.502, 0.100}, {0.750, 130.813, 0.400}};
  for (int jump_every : {29, 11}) {
    const std::vector<Note> notes = find_notes(record(tones, 1.3, jump_every), kRate);
    ASSERT_EQ(notes.size(), tones.size()) << "jumps every " << jump_every;
    for (size_t i = 0; i < tones.size(); ++i) {
      EXPECT_NEAR(notes[i].onset, tones[i].onset, 1.5 / kRate) << "note " << i;
      EXPECT_NEAR(cents(notes[i].frequency, tones[i].frequency), 0.0, 0.1) << "note " << i << ", jumps every " << jump_every;
    }
  }
}

TEST(SpeakerAnalysis, ComparisonCatchesPitchOnsetAndCountErrors) {
  const std::vector<Note> expected = {{1.0, 440.0, 2711}, {1.5, 523.3, 2280}, {2.0, 392.1, 3043}};
  // Measured notes keep their spacing but not the absolute time.
  auto shifted = [&](double cents_off, double onset_off, size_t which) {
    std::vector<Note> m = expected;
    for (Note& n : m) n.onset += 0.25;
    m[which].frequency *= std::exp2(cents_off / 1200.0);
    m[which].onset += onset_off;
    return m;
  };
  EXPECT_TRUE(compare_notes(expected, shifted(0.9, 0.0049, 1), 1.0, 0.005).ok);
  EXPECT_FALSE(compare_notes(expected, shifted(1.1, 0, 2), 1.0, 0.005).ok);
  EXPECT_FALSE(compare_notes(expected, shifted(-1.1, 0, 0), 1.0, 0.005).ok);
  EXPECT_FALSE(compare_notes(expected, shifted(0, 0.0051, 2), 1.0, 0.005).ok);
  std::vector<Note> missing = shifted(0, 0, 0);
  missing.pop_back();
  EXPECT_FALSE(compare_notes(expected, missing, 1.0, 0.005).ok);
  std::vector<Note> no_pitch = shifted(0, 0, 0);
  no_pitch[1].frequency = 0;
  EXPECT_FALSE(compare_notes(expected, no_pitch, 1.0, 0.005).ok);
  EXPECT_FALSE(compare_notes({}, {}, 1.0, 0.005).ok) << "nothing to compare is no pass";
}

}  // namespace
}  // namespace spkdrv::boot
