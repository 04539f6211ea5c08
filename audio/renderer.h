// Band-limited synthesis of the speaker level.
//
// Every change of the speaker level becomes a band-limited step placed at the
// exact PIT clock of the change (a blip buffer): a windowed-sinc step, 32 taps
// long, tabulated at 512 sub-sample phases and interpolated linearly between
// neighbouring phases. The steps are added as differences into a short delta
// buffer whose running sum is the band-limited level; a DC-blocking high-pass
// then centres it on zero and an optional speaker-response preset shapes it.
//
// Streaming: the buffer holds only the samples that later steps can still
// reach, and every sample is a function of the level changes alone, never of
// how many samples a caller asks for at a time.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dc_blocker.h"
#include "pit_speaker.h"

namespace spkdrv::audio {

struct Kernels;

enum class SpeakerResponse : std::uint8_t {
  kFlat,  // flat from a few hertz to the band edge
  kPc,    // a small PC speaker: high-pass near 120 Hz, low-pass near 4.3 kHz
};

struct RenderSettings {
  std::uint32_t rate = 48'000;
  SpeakerResponse speaker = SpeakerResponse::kFlat;
};

// Taps of the band-limited step and its sub-sample phases. The taps are kept
// in single precision, as is the delta buffer.
constexpr int kStepTaps = 32;
constexpr int kStepPhases = 512;
// A full step of the speaker level (0 to 1) moves the output by this much, so
// that a square wave sits at -6 dBFS and the overshoot of band-limited edges
// and the filters' transients keep clear of full scale.
constexpr double kOutputGain = 0.5;
// Corner of the DC blocker: low enough to leave the lowest note (about 18 Hz)
// its shape, high enough that a stopped note's offset has died away within a
// fraction of a second.
constexpr double kDcBlockHz = 5.0;
constexpr double kPcHighPassHz = 120.0;
constexpr double kPcLowPassHz = 4300.0;

// Values smaller than the smallest normal single-precision number become
// exact zeros: the output samples, and the filters' states as they die away
// in silence. Subnormal numbers are slow on many processors and flushed to
// zero by some engines, so without this the same song could give different
// bytes in different builds. A value this small moves no 16-bit sample and
// no float sample above it.
// (A test of the magnitude, which compiles to a mask rather than to branches
// on the sign of the signal.)
constexpr double kFlushBelow = 0x1p-126;
inline double flush_tiny(double v) { return std::fabs(v) < kFlushBelow ? 0.0 : v; }
inline float flush_tiny(float v) { return std::fabs(v) < static_cast<float>(kFlushBelow) ? 0.0f : v; }

// The band-limited unit step at offset x samples from the edge (0 before
// -kStepTaps/2, 1 after +kStepTaps/2), computed directly from the windowed
// sinc. The phase table is built from it; tests use it as a reference.
double band_limited_step(double x);

// Second-order section (direct form I); its output is flushed (flush_tiny),
// so that its ringing ends in exact zeros.
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  static Biquad high_pass(double hz, double rate);
  static Biquad low_pass(double hz, double rate);
  double process(double x) {
    const double y = flush_tiny(b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2);
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// The post-synthesis filter chain: the DC blocker (dc_blocker.h, with the
// output gain folded into its gain), then the speaker preset. The blocker
// runs in blocks of 16 samples aligned to the stream's sample indices, so
// that how samples are split between calls never changes a result.
class OutputFilter {
 public:
  explicit OutputFilter(const RenderSettings& settings);
  // n samples given as the band-limited level's change from the sample
  // before (null: no change).
  void run(const float* delta, std::size_t n, float* out);

 private:
  // Up to the end of the block begun: min(n, what the block lacks) samples.
  std::size_t run_partial(const float* delta, std::size_t n, float* out);
  void run_pc(float* out, std::size_t n);

  const Kernels& kernels_;
  DcBlocker blocker_;
  float block_y_ = 0;                // output at the end of the last whole block
  float pending_[kDcBlock] = {};     // the inputs of the block begun (zeros after)
  std::size_t phase_ = 0;            // position inside the block
  bool pc_;
  Biquad pc_high_, pc_low_;
};

class BandLimitedRenderer final : public LevelSink {
 public:
  explicit BandLimitedRenderer(const RenderSettings& settings = {});

  // A change of the speaker level at a PIT clock; clocks never go back and
  // never precede a clock already declared with settle().
  void level_change(std::uint64_t clock, int level) override;
  // Declares that every level change before `clock` has been given.
  void settle(std::uint64_t clock);
  // Declares that no level change follows: every sample becomes final.
  void finish() { finished_ = true; }

  // Samples that no later level change can alter (unbounded after finish()).
  std::size_t ready() const;
  // Writes min(n, ready()) samples and returns how many it wrote.
  std::size_t take(float* out, std::size_t n);

  std::uint32_t rate() const { return settings_.rate; }
  // Absolute index of the next sample take() writes.
  std::uint64_t position() const { return base_; }
  // The sample index (with fraction) at which a PIT clock falls.
  double sample_at(std::uint64_t clock) const;

 private:
  RenderSettings settings_;
  const Kernels& kernels_;
  const std::array<std::array<float, kStepTaps>, kStepPhases + 1>& taps_;  // step_taps()
  OutputFilter filter_;
  // delta_[head_ + k] belongs to sample base_ + k, up to end_; every element
  // from end_ on is zero, ready for the next steps.
  std::vector<float> delta_;
  std::size_t head_ = 0;
  std::size_t end_ = 0;
  std::uint64_t base_ = 0;
  std::uint64_t settled_ = 0;  // first sample a future step can still reach
  int level_ = 0;
  bool finished_ = false;
};

}  // namespace spkdrv::audio
