#include "audio/renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "audio/dc_blocker.h"
#include "audio/kernels.h"
#include "audio/pit_speaker.h"
#include "audio/step_table.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace spkdrv::audio {
namespace {

using Edges = std::vector<std::pair<std::uint64_t, int>>;

// Renders the edges, taking samples in chunks drawn from `chunk` (cycled).
std::vector<float> render(const Edges& edges, std::size_t total, const std::vector<std::size_t>& chunk,
                          RenderSettings settings = {}) {
  BandLimitedRenderer r(settings);
  std::vector<float> out;
  std::vector<float> buf;
  std::size_t c = 0;
  auto drain = [&](bool all) {
    while (out.size() < total && r.ready() > 0) {
      std::size_t n = std::min({chunk[c++ % chunk.size()], total - out.size(), r.ready()});
      buf.resize(n);
      r.take(buf.data(), n);
      out.insert(out.end(), buf.begin(), buf.end());
      if (!all) break;
    }
  };
  for (const auto& [clock, level] : edges) {
    r.settle(clock);
    drain(false);
    r.level_change(clock, level);
  }
  r.finish();
  drain(true);
  return out;
}

// The same output computed the slow way: every sample as the direct sum of
// band-limited steps, then a plain one-sample-at-a-time DC blocker and the
// speaker preset's sections.
std::vector<double> reference(const Edges& edges, std::size_t total, RenderSettings settings = {}) {
  const double pole = std::exp(-2 * M_PI * kDcBlockHz / settings.rate);
  double x1 = 0, y1 = 0;
  Biquad hp = Biquad::high_pass(kPcHighPassHz, settings.rate), lp = Biquad::low_pass(kPcLowPassHz, settings.rate);
  std::vector<double> out(total);
  for (std::size_t n = 0; n < total; ++n) {
    double level = 0;
    int prev = 0;
    for (const auto& [clock, lv] : edges) {
      const double tau = static_cast<double>(clock) * settings.rate / kPitClockHz;
      level += (lv - prev) * band_limited_step(static_cast<double>(n) - tau);
      prev = lv;
    }
    y1 = (1 + pole) / 2 * (level - x1) + pole * y1;
    x1 = level;
    const double y = settings.speaker == SpeakerResponse::kPc ? lp.process(hp.process(y1)) : y1;
    out[n] = kOutputGain * y;
  }
  return out;
}

Edges irregular_edges(std::uint32_t seed, std::uint64_t span, int count) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::uint64_t> gap(1, span);
  Edges e;
  std::uint64_t t = 40;
  for (int i = 0; i < count; ++i) {
    t += gap(rng);
    e.emplace_back(t, (i & 1) == 0 ? 1 : 0);
  }
  return e;
}

TEST(StepTable, CarriedTapsAreTheComputedOnes) {
  // The program carries the taps as once computed (step_taps.inc); a change
  // of the step's definition must come with the table made anew.
  const StepTaps computed = compute_step_taps();
  const StepTaps& carried = step_taps();
  for (std::size_t p = 0; p <= kStepPhases; ++p)
    ASSERT_EQ(0, std::memcmp(computed[p].data(), carried[p].data(), sizeof(StepRow)))
        << "phase " << p << ": audio/step_taps.inc is stale; cmake --build BUILD --target step_taps writes it anew";
}

TEST(BandLimitedRenderer, MatchesDirectSumOfSteps) {
  // Edges from several per sample to a few samples apart, at every phase.
  const Edges edges = irregular_edges(7, 200, 120);
  const std::size_t total = static_cast<std::size_t>(edges.back().first * 48'000 / kPitClockHz) + 64;
  for (SpeakerResponse sp : {SpeakerResponse::kFlat, SpeakerResponse::kPc}) {
    const RenderSettings s{48'000, sp};
    const std::vector<float> got = render(edges, total, {97}, s);
    const std::vector<double> want = reference(edges, total, s);
    ASSERT_EQ(got.size(), total);
    for (std::size_t n = 0; n < total; ++n) ASSERT_NEAR(got[n], want[n], 1e-6) << "sample " << n;
  }
}

TEST(BandLimitedRenderer, StepLandsAtItsInstant) {
  // One rising edge at 1000.25 samples: the band-limited step crosses half
  // its height between samples 1000 and 1001, nowhere else.
  const std::uint64_t clock = (4001ull * kPitClockHz) / (4 * 48'000);
  const std::vector<float> got = render({{clock, 1}}, 1100, {1});
  const double half = kOutputGain / 2;
  EXPECT_LT(got[1000], half);
  EXPECT_GT(got[1001], half);
  EXPECT_LT(std::abs(got[980]), 1e-4);
  // Past the ringing: the full height, less what the DC blocker took.
  EXPECT_GT(got[1030], 0.97 * kOutputGain);
  EXPECT_LT(got[1030], kOutputGain);
}

TEST(BandLimitedRenderer, SamplesDoNotDependOnReadSizes) {
  const Edges edges = irregular_edges(11, 5000, 400);
  const std::size_t total = static_cast<std::size_t>(edges.back().first * 44'100 / kPitClockHz) + 500;
  for (SpeakerResponse sp : {SpeakerResponse::kFlat, SpeakerResponse::kPc}) {
    const RenderSettings s{44'100, sp};
    const std::vector<float> one = render(edges, total, {1}, s);
    const std::vector<float> big = render(edges, total, {100000}, s);
    const std::vector<float> odd = render(edges, total, {3, 1, 4096, 17, 512}, s);
    EXPECT_EQ(one, big);
    EXPECT_EQ(one, odd);
  }
}

// The blocker's block, one lane at a time in scalar single precision, as
// dc_blocker.h defines it: every build (vector or scalar) must give these bits.
float lane_by_lane(const DcBlocker& c, const float* d, float y, float* out) {
  float part[kDcBlock];
  for (std::size_t m = 0; m < 4; ++m) {
    float u[4], a[4];
    for (std::size_t k = 0; k < 4; ++k) u[k] = c.g * d[4 * m + k];
    for (std::size_t k = 0; k < 4; ++k) a[k] = u[k] + c.r[1] * (k >= 1 ? u[k - 1] : 0.0f);
    for (std::size_t k = 0; k < 4; ++k) {
      const float own = a[k] + c.r[2] * (k >= 2 ? a[k - 2] : 0.0f);
      part[4 * m + k] = m == 0 ? own : own + c.r[k + 1] * part[4 * m - 1];
    }
  }
  for (std::size_t k = 0; k < kDcBlock; ++k) out[k] = flush_tiny(part[k] + c.r[k + 1] * y);
  return flush_tiny(part[kDcBlock - 1] + c.r[kDcBlock] * y);
}

TEST(DcBlocker, BlockGivesTheBitsOfItsDefinition) {
  const DcBlocker c(std::exp(-2 * std::numbers::pi * kDcBlockHz / 48'000), 0.25 * (1 + 0.9993));
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  // Random blocks, a block with a single input at each lane, and tiny
  // values whose results fall below the flush threshold.
  std::vector<std::vector<float>> blocks;
  for (int b = 0; b < 200; ++b) {
    blocks.emplace_back(kDcBlock);
    for (float& v : blocks.back()) v = value(rng);
  }
  for (std::size_t k = 0; k < kDcBlock; ++k) {
    blocks.emplace_back(kDcBlock, 0.0f);
    blocks.back()[k] = 1.0f;
  }
  blocks.emplace_back(kDcBlock, 0x1p-125f);
  blocks.emplace_back(kDcBlock, 0.0f);
  std::size_t variants = 0;
  const Kernels* const* kernel = kernel_variants(variants);
  for (float y : {0.0f, 0.37f, -1.5f, 0x1p-126f, -0x1.01p-126f}) {
    for (const auto& d : blocks) {
      float want[kDcBlock], got[kDcBlock];
      const float want_y = lane_by_lane(c, d.data(), y, want);
      const float got_y = dc_block(c, d.data(), y, got);
      ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << "y " << y;
      ASSERT_EQ(std::memcmp(&want_y, &got_y, sizeof want_y), 0) << "y " << y;
    }
    // Each vector variant over all the blocks in one run, carrying Y.
    std::vector<float> all;
    for (const auto& d : blocks) all.insert(all.end(), d.begin(), d.end());
    std::vector<float> run_want(all.size());
    float run_y = y;
    for (std::size_t b = 0; b < blocks.size(); ++b)
      run_y = lane_by_lane(c, all.data() + b * kDcBlock, run_y, run_want.data() + b * kDcBlock);
    for (std::size_t v = 0; v < variants; ++v) {
      std::vector<float> got(all.size());
      const float got_y = kernel[v]->dc_blocks(c, all.data(), blocks.size(), y, got.data());
      ASSERT_EQ(std::memcmp(run_want.data(), got.data(), sizeof(float) * got.size()), 0) << kernel[v]->name << " y " << y;
      ASSERT_EQ(std::memcmp(&run_y, &got_y, sizeof run_y), 0) << kernel[v]->name << " y " << y;
    }
    // A block without input: the same bits as the block of zeros.
    float want[kDcBlock], got[kDcBlock];
    const float want_y = dc_block(c, blocks.back().data(), y, want);
    const float got_y = dc_decay(c, y, got);
    ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << "y " << y;
    ASSERT_EQ(std::memcmp(&want_y, &got_y, sizeof want_y), 0) << "y " << y;
  }
}

TEST(StepKernel, EveryVariantAddsTheBitsOfTheScalarRule) {
  // Every phase row with its neighbour, heights of both signs and fractions
  // across the phase, into a buffer that already holds other steps.
  const StepTaps& taps = step_taps();
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::size_t variants = 0;
  const Kernels* const* kernel = kernel_variants(variants);
  for (std::size_t p = 0; p < kStepPhases; p += 7) {
    const float h = (p & 1) != 0 ? 1.0f : -1.0f, ht = h * static_cast<float>(p % 13) / 13.0f;
    float base[kStepTaps], want[kStepTaps];
    for (std::size_t j = 0; j < kStepTaps; ++j) {
      base[j] = value(rng);
      want[j] = base[j] + (h * taps[p][j] + ht * (taps[p + 1][j] - taps[p][j]));
    }
    for (std::size_t v = 0; v < variants; ++v) {
      float got[kStepTaps];
      std::memcpy(got, base, sizeof base);
      kernel[v]->add_step(got, taps[p].data(), taps[p + 1].data(), h, ht);
      ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << kernel[v]->name << " phase " << p;
    }
  }
}

TEST(BandLimitedRenderer, EveryRateStaysBounded) {
  // A 440 Hz square for a quarter second, at the ends of the rate range and
  // between; the speaker preset's corners sit near or past the band edge of
  // the lowest rates.
  Edges edges;
  for (std::uint64_t k = 0; k < 220; ++k) edges.emplace_back(1000 + k * kPitClockHz / 880, (k & 1) == 0 ? 1 : 0);
  for (const std::uint32_t rate : {8'000u, 8'600u, 11'025u, 96'000u, 192'000u}) {
    for (SpeakerResponse sp : {SpeakerResponse::kFlat, SpeakerResponse::kPc}) {
      SCOPED_TRACE(std::to_string(rate) + (sp == SpeakerResponse::kPc ? " pc" : " flat"));
      const std::size_t total = static_cast<std::size_t>(rate / 4) + 64;
      const std::vector<float> got = render(edges, total, {4096}, {rate, sp});
      float peak = 0;
      for (const float x : got) {
        ASSERT_TRUE(std::isfinite(x));
        peak = std::max(peak, std::abs(x));
      }
      EXPECT_LT(peak, 1.0f);
      EXPECT_GT(peak, 0.3f);  // and the square is heard
    }
  }
}

TEST(BandLimitedRenderer, SilenceSettlesToZero) {
  // A held high level for a second, then low: both end near zero.
  const Edges edges = {{100, 1}, {kPitClockHz, 0}};
  const std::vector<float> got = render(edges, 2 * 48'000, {4096});
  EXPECT_LT(std::abs(got[48'000 - 100]), 1e-6);
  EXPECT_LT(std::abs(got[2 * 48'000 - 1]), 1e-6);
  // The step itself is the full height, in both directions.
  EXPECT_GT(got[100], 0.9 * kOutputGain);
  EXPECT_LT(got[48'000 + 100], -0.9 * kOutputGain);
}

TEST(BandLimitedRenderer, SilenceEndsInExactZerosWithoutSubnormals) {
  // A few notes, then the level held high from 0.5 s: the DC blocker's tail
  // falls below the smallest normal float about 2.8 s later, whatever the
  // rate. No sample is ever subnormal (or -0), and the tail is exact +0,
  // with either preset, whether it is taken in one piece or in small odd ones.
  Edges edges;
  for (std::uint64_t k = 0; k < 40; ++k) edges.emplace_back(500 + k * 1357, (k & 1) == 0 ? 1 : 0);
  edges.emplace_back(kPitClockHz / 2, 1);  // left high: the largest offset to die away
  for (const std::uint32_t rate : {8'000u, 48'000u}) {
    for (SpeakerResponse sp : {SpeakerResponse::kFlat, SpeakerResponse::kPc}) {
      SCOPED_TRACE(std::to_string(rate) + (sp == SpeakerResponse::kPc ? " pc" : " flat"));
      const std::size_t total = 4 * rate;
      for (const std::vector<std::size_t>& chunk : {std::vector<std::size_t>{100000}, {3, 1, 7, 4096}}) {
        const std::vector<float> got = render(edges, total, chunk, {rate, sp});
        ASSERT_EQ(got.size(), total);
        for (std::size_t n = 0; n < total; ++n) {
          ASSERT_TRUE(got[n] == 0 || std::abs(got[n]) >= std::numeric_limits<float>::min()) << "sample " << n;
          ASSERT_FALSE(std::signbit(got[n]) && got[n] == 0) << "-0 at sample " << n;
        }
        for (std::size_t n = 7 * rate / 2; n < total; ++n) ASSERT_EQ(got[n], 0.0f) << "sample " << n;
        EXPECT_NE(got[2 * rate], 0.0f);  // still dying away at 2 s
      }
    }
  }
}

#if defined(__SSE2__)
TEST(BandLimitedRenderer, SameBitsWhereTheMachineFlushesSubnormals) {
  // Some engines run with subnormal numbers flushed to zero (FTZ and DAZ on
  // x86, as in some browsers' WebAssembly); the renderer gives the same bits
  // there, silences and the preset's ringing included.
  Edges edges;
  std::uint64_t t = 700;
  for (int burst = 0; burst < 3; ++burst, t += 4 * kPitClockHz)
    for (std::uint64_t k = 0; k < 30; ++k) edges.emplace_back(t + k * 2011, (k & 1) == 0 ? 1 : 0);
  for (SpeakerResponse sp : {SpeakerResponse::kFlat, SpeakerResponse::kPc}) {
    const std::size_t total = 12 * 8'000;
    const std::vector<float> plain = render(edges, total, {4096}, {8'000, sp});
    const unsigned mode = _mm_getcsr();
    _mm_setcsr(mode | 0x8040);  // flush to zero, denormals are zero
    const std::vector<float> flushing = render(edges, total, {4096}, {8'000, sp});
    _mm_setcsr(mode);
    ASSERT_EQ(plain.size(), flushing.size());
    EXPECT_EQ(0, std::memcmp(plain.data(), flushing.data(), plain.size() * sizeof(float)));
  }
}
#endif

TEST(BandLimitedRenderer, InaudibleCountsAverageOut) {
  // Count 3 (about 398 kHz, high two clocks of three) through the PIT model:
  // not muted, it acts as a level of two thirds.
  struct Sink final : LevelSink {
    BandLimitedRenderer r;
    void level_change(std::uint64_t c, int l) override { r.level_change(c, l); }
  } sink;
  PitSpeaker pit(sink);
  const std::uint64_t start = 10 * kPitClockHz / 1000;  // 10 ms
  pit.mode_byte(start, 0xB6);
  pit.count_byte(start, 3);
  pit.count_byte(start, 0);
  pit.system_control(start, 0x03);
  pit.advance(start + kPitClockHz / 20);
  sink.r.finish();
  std::vector<float> out(480 + 480);
  sink.r.take(out.data(), out.size());
  // Just after the onset, before the DC blocker has moved much.
  double mean = 0;
  for (std::size_t n = 500; n < 540; ++n) mean += out[n] / 40.0;
  EXPECT_NEAR(mean, kOutputGain * 2 / 3, 0.02);
}

}  // namespace
}  // namespace spkdrv::audio
