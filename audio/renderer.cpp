#include "renderer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "kernels.h"
#include "step_table.h"

namespace spkdrv::audio {

namespace {

// The step rises within (-kHalfSpan, kHalfSpan) of its edge. Edges are
// placed relative to their nearest sample (offset -0.5 to 0.5), so a span of
// kStepTaps - 1 samples fits the kStepTaps taps exactly, without truncation.
constexpr double kHalfSpan = (kStepTaps - 1) / 2.0;
constexpr std::size_t kCompactAfter = 8192;
// Cutoff of the step's sinc in cycles per sample, a little under the Nyquist
// frequency: with a Kaiser window of this length the stop band (about 80 dB
// down) begins near 0.56 of the rate, so nothing that folds back lands below
// 20 kHz at 48 kHz, while the pass band stays flat past 19 kHz.
constexpr double kCutoff = 0.48;
// Kaiser window shape for about 80 dB of stop-band attenuation.
constexpr double kKaiserBeta = 7.857;

double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 64; ++k) {
    const double h = x / (2.0 * k);
    term *= h * h;
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

// The step's derivative: a Kaiser-windowed sinc centred on 0.
double step_impulse(double x) {
  const double r = x / kHalfSpan;
  if (r <= -1 || r >= 1) return 0;
  const double w = bessel_i0(kKaiserBeta * std::sqrt(1 - r * r)) / bessel_i0(kKaiserBeta);
  const double a = 2 * kCutoff * x;
  const double sinc = a == 0 ? 1.0 : std::sin(std::numbers::pi * a) / (std::numbers::pi * a);
  return 2 * kCutoff * w * sinc;
}

// Simpson's rule over [from, to] in `intervals` (even) pieces.
double integrate_impulse(double from, double to, int intervals) {
  if (to <= from) return 0;
  const double h = (to - from) / intervals;
  double s = step_impulse(from) + step_impulse(to);
  for (int i = 1; i < intervals; ++i) s += step_impulse(from + i * h) * ((i & 1) != 0 ? 4 : 2);
  return s * h / 3;
}

double impulse_area() {
  static const double area = integrate_impulse(-kHalfSpan, kHalfSpan, kStepTaps * 256);
  return area;
}

}  // namespace

StepTaps compute_step_taps() {
  StepTaps taps{};
  // The step on a grid of 1/kStepPhases samples, by cumulative Simpson.
  constexpr int kGrid = (kStepTaps - 1) * kStepPhases;
  std::vector<double> step(kGrid + 1);
  const double area = impulse_area();
  double acc = 0;
  step[0] = 0;
  for (int q = 0; q < kGrid; ++q) {
    const double x0 = -kHalfSpan + static_cast<double>(q) / kStepPhases;
    acc += integrate_impulse(x0, x0 + 1.0 / kStepPhases, 4);
    step[static_cast<std::size_t>(q) + 1] = acc / area;
  }
  // H(m - f) for m = j - (kStepTaps/2 - 1) sits at grid index (j + 1) * P - p
  // (1 past the end of the grid).
  for (int p = 0; p <= kStepPhases; ++p) {
    auto& row = taps[static_cast<std::size_t>(p)];
    double prev = 0, sum = 0;
    for (int j = 0; j < kStepTaps - 1; ++j) {
      const int q = (j + 1) * kStepPhases - p;
      const double h = q >= kGrid ? 1.0 : step[static_cast<std::size_t>(q)];
      row[static_cast<std::size_t>(j)] = static_cast<float>(h - prev);
      sum += row[static_cast<std::size_t>(j)];
      prev = h;
    }
    row[kStepTaps - 1] = static_cast<float>(1 - sum);
  }
  return taps;
}

double band_limited_step(double x) {
  if (x <= -kHalfSpan) return 0;
  if (x >= kHalfSpan) return 1;
  const int intervals = 2 * static_cast<int>(std::ceil((x + kHalfSpan) * 64));
  return integrate_impulse(-kHalfSpan, x, intervals) / impulse_area();
}

Biquad Biquad::high_pass(double hz, double rate) {
  const double w = 2 * std::numbers::pi * hz / rate;
  const double alpha = std::sin(w) / (2 * std::numbers::sqrt2 / 2);  // Q = 1/sqrt(2)
  const double c = std::cos(w);
  const double a0 = 1 + alpha;
  Biquad q;
  q.b0 = (1 + c) / 2 / a0;
  q.b1 = -(1 + c) / a0;
  q.b2 = q.b0;
  q.a1 = -2 * c / a0;
  q.a2 = (1 - alpha) / a0;
  return q;
}

Biquad Biquad::low_pass(double hz, double rate) {
  const double w = 2 * std::numbers::pi * hz / rate;
  const double alpha = std::sin(w) / (2 * std::numbers::sqrt2 / 2);
  const double c = std::cos(w);
  const double a0 = 1 + alpha;
  Biquad q;
  q.b0 = (1 - c) / 2 / a0;
  q.b1 = (1 - c) / a0;
  q.b2 = q.b0;
  q.a1 = -2 * c / a0;
  q.a2 = (1 - alpha) / a0;
  return q;
}

namespace {

DcBlocker make_blocker(std::uint32_t rate) {
  const double pole = std::exp(-2 * std::numbers::pi * kDcBlockHz / rate);
  return DcBlocker(pole, kOutputGain * (1 + pole) / 2);
}

}  // namespace

OutputFilter::OutputFilter(const RenderSettings& settings)
    : kernels_(kernels()),
      blocker_(make_blocker(settings.rate)),
      pc_(settings.speaker == SpeakerResponse::kPc),
      pc_high_(Biquad::high_pass(kPcHighPassHz, settings.rate)),
      // At a rate whose band ends below the corner the band-limited steps
      // cut there already (and the section would be unstable past it).
      pc_low_(2 * kPcLowPassHz < settings.rate ? Biquad::low_pass(kPcLowPassHz, settings.rate) : Biquad{}) {}

void OutputFilter::run(const float* delta, std::size_t n, float* out) {
  std::size_t i = 0;
  if (phase_ != 0) i = run_partial(delta, n, out);
  float y = block_y_;
  if (delta != nullptr) {
    const std::size_t blocks = (n - i) / kDcBlock;
    y = kernels_.dc_blocks(blocker_, delta + i, blocks, y, out + i);
    i += blocks * kDcBlock;
  } else {
    for (; i + kDcBlock <= n; i += kDcBlock) {
      if (y == 0) {
        // Once the state is zero, so is all that follows.
        const std::size_t whole = i + (n - i) / kDcBlock * kDcBlock;
        std::fill(out + i, out + whole, 0.0f);
        i = whole;
        break;
      }
      y = dc_decay(blocker_, y, out + i);
    }
  }
  block_y_ = y;
  if (i < n) run_partial(delta == nullptr ? nullptr : delta + i, n - i, out + i);
  if (pc_) run_pc(out, n);
}

std::size_t OutputFilter::run_partial(const float* delta, std::size_t n, float* out) {
  const std::size_t count = std::min(n, kDcBlock - phase_);
  for (std::size_t k = 0; k < count; ++k) pending_[phase_ + k] = delta != nullptr ? delta[k] : 0.0f;
  float block[kDcBlock];
  const float next = dc_block(blocker_, pending_, block_y_, block);
  std::copy(block + phase_, block + phase_ + count, out);
  phase_ += count;
  if (phase_ == kDcBlock) {
    block_y_ = next;
    phase_ = 0;
    std::fill(std::begin(pending_), std::end(pending_), 0.0f);
  }
  return count;
}

void OutputFilter::run_pc(float* out, std::size_t n) {
  auto rest = [](const Biquad& q) { return q.x1 == 0 && q.x2 == 0 && q.y1 == 0 && q.y2 == 0; };
  for (std::size_t i = 0; i < n; ++i) {
    if (out[i] == 0 && rest(pc_high_) && rest(pc_low_)) continue;
    out[i] = flush_tiny(static_cast<float>(pc_low_.process(pc_high_.process(out[i]))));
  }
}

BandLimitedRenderer::BandLimitedRenderer(const RenderSettings& settings)
    : settings_(settings), kernels_(kernels()), taps_(step_taps()), filter_(settings) {
  delta_.resize(2 * kCompactAfter);
}

double BandLimitedRenderer::sample_at(std::uint64_t clock) const {
  const std::uint64_t scaled = clock * settings_.rate;
  return static_cast<double>(scaled / kPitClockHz) +
         static_cast<double>(scaled % kPitClockHz) / static_cast<double>(kPitClockHz);
}

void BandLimitedRenderer::level_change(std::uint64_t clock, int level) {
  const double height = level - level_;
  level_ = level;
  if (height == 0) return;
  const StepPlace at = step_place(clock, settings_.rate);
  const double t = at.t;
  const StepRow& row = taps_[at.p];
  const StepRow& next = taps_[at.p + 1];

  // The first tap belongs to sample nearest - (kStepTaps/2 - 1).
  const std::int64_t first = static_cast<std::int64_t>(at.nearest) - (kStepTaps / 2 - 1);
  const std::int64_t offset = first - static_cast<std::int64_t>(base_) + static_cast<std::int64_t>(head_);
  const std::int64_t end = offset + kStepTaps;
  if (end > static_cast<std::int64_t>(end_)) {
    end_ = static_cast<std::size_t>(end);
    if (end_ > delta_.size()) delta_.resize(2 * end_, 0.0f);
  }
  // Taps before the first sample still to come (only for edges in the
  // first samples of the stream) join that first sample.
  const auto h = static_cast<float>(height), ht = static_cast<float>(height * t);
  if (offset >= static_cast<std::int64_t>(head_)) {
    kernels_.add_step(delta_.data() + offset, row.data(), next.data(), h, ht);
    return;
  }
  std::int64_t j0 = 0;
  for (; j0 < kStepTaps && offset + j0 < static_cast<std::int64_t>(head_); ++j0)
    delta_[head_] +=
        static_cast<float>(height * (row[static_cast<std::size_t>(j0)] +
                                     t * (next[static_cast<std::size_t>(j0)] - row[static_cast<std::size_t>(j0)])));
  float* dst = delta_.data() + offset;
  for (auto j = static_cast<std::size_t>(j0); j < kStepTaps; ++j) dst[j] += h * row[j] + ht * (next[j] - row[j]);
}

void BandLimitedRenderer::settle(std::uint64_t clock) {
  const std::uint64_t whole = clock * settings_.rate / kPitClockHz;
  const std::uint64_t reach = whole >= kStepTaps / 2 - 1 ? whole - (kStepTaps / 2 - 1) : 0;
  settled_ = std::max(settled_, reach);
}

std::size_t BandLimitedRenderer::ready() const {
  if (finished_) return SIZE_MAX;
  return settled_ > base_ ? static_cast<std::size_t>(settled_ - base_) : 0;
}

std::size_t BandLimitedRenderer::take(float* out, std::size_t n) {
  n = std::min(n, ready());
  const std::size_t from_buffer = std::min(n, end_ - head_);
  filter_.run(delta_.data() + head_, from_buffer, out);
  filter_.run(nullptr, n - from_buffer, out + from_buffer);
  head_ += from_buffer;
  // Samples taken are dropped now and then, not at every call; their
  // places are zeroed for the steps to come.
  if (head_ == end_) {
    std::fill(delta_.begin(), delta_.begin() + static_cast<std::ptrdiff_t>(end_), 0.0f);
    head_ = end_ = 0;
  } else if (head_ >= kCompactAfter) {
    const auto begin = delta_.begin();
    const auto left = static_cast<std::ptrdiff_t>(end_ - head_);
    std::copy(begin + static_cast<std::ptrdiff_t>(head_), begin + static_cast<std::ptrdiff_t>(end_), begin);
    std::fill(begin + left, begin + static_cast<std::ptrdiff_t>(end_), 0.0f);
    head_ = 0;
    end_ = static_cast<std::size_t>(left);
  }
  base_ += n;
  return n;
}

}  // namespace spkdrv::audio
