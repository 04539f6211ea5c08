#include "renderer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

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

OutputFilter::OutputFilter(const RenderSettings& settings)
    : pc_(settings.speaker == SpeakerResponse::kPc),
      pc_high_(Biquad::high_pass(kPcHighPassHz, settings.rate)),
      // At a rate whose band ends below the corner the band-limited steps
      // cut there already (and the section would be unstable past it).
      pc_low_(2 * kPcLowPassHz < settings.rate ? Biquad::low_pass(kPcLowPassHz, settings.rate) : Biquad{}) {
  const double pole = std::exp(-2 * std::numbers::pi * kDcBlockHz / settings.rate);
  gain_ = (1 + pole) / 2;
  pole_[0] = 1;
  for (int k = 1; k <= 4; ++k) pole_[k] = pole_[k - 1] * pole;
}

// The blocker y[n] = gain (x[n] - x[n-1]) + pole y[n-1], unrolled over a
// block b..b+3: y[b+k] = partial_k + pole^(k+1) y[b-1], where partial_k
// gathers the block's own inputs. Whole blocks and single samples use the
// same operations in the same order, so they give the same bits.
void OutputFilter::run(const float* delta, std::size_t n, float* out) {
  if (pc_)
    delta != nullptr ? run_as<true, true>(delta, n, out) : run_as<true, false>(delta, n, out);
  else
    delta != nullptr ? run_as<false, true>(delta, n, out) : run_as<false, false>(delta, n, out);
}

bool OutputFilter::pc_at_rest() const {
  auto rest = [](const Biquad& q) { return q.x1 == 0 && q.x2 == 0 && q.y1 == 0 && q.y2 == 0; };
  return rest(pc_high_) && rest(pc_low_);
}

template <bool kPc, bool kDelta>
void OutputFilter::run_as(const float* delta, std::size_t n, float* out) {
  auto finish = [this](double y) {
    return flush_tiny(static_cast<float>(kOutputGain * (kPc ? pc_low_.process(pc_high_.process(y)) : y)));
  };
  auto in = [delta](std::size_t i) { return kDelta ? static_cast<double>(delta[i]) : 0.0; };
  // The state lives in registers while the loop runs.
  const double g = gain_, r1 = pole_[1], r2 = pole_[2], r3 = pole_[3], r4 = pole_[4];
  double block_y = block_y_, partial = partial_;
  unsigned phase = phase_;
  std::size_t i = 0;
  auto single = [&] {
    const double d = in(i);
    partial = phase == 0 ? g * d : r1 * partial + g * d;
    const double y = partial + pole_[phase + 1] * block_y;
    if (++phase == 4) {
      block_y = flush_tiny(y);
      phase = 0;
    }
    out[i] = finish(y);
    ++i;
  };
  while (i < n && phase != 0) single();
  if constexpr (kDelta) {
    for (; i + 4 <= n; i += 4) {
      const double p0 = g * in(i);
      const double p1 = r1 * p0 + g * in(i + 1);
      const double p2 = r1 * p1 + g * in(i + 2);
      const double p3 = r1 * p2 + g * in(i + 3);
      const double y = block_y;
      const double y3 = p3 + r4 * y;
      out[i] = finish(p0 + r1 * y);
      out[i + 1] = finish(p1 + r2 * y);
      out[i + 2] = finish(p2 + r3 * y);
      out[i + 3] = finish(y3);
      // A branch, not a mask: the test then stays off the recursion's
      // chain of dependent operations (it holds only after silence).
      block_y = y3;
      if (std::fabs(y3) < kFlushBelow) [[unlikely]]
        block_y = 0;
      partial = p3;
    }
  } else {
    // No input: a block's own part is zero (the sums above then give the
    // same values, up to the sign of a zero, which the flush removes), so the
    // output dies away from the last block's value; once every state is
    // zero, so is all that follows.
    for (; i + 4 <= n; i += 4) {
      const double y = block_y;
      partial = 0;
      if (y == 0 && (!kPc || pc_at_rest())) {
        std::fill(out + i, out + n, 0.0f);
        i = n;
        break;
      }
      const double y3 = r4 * y;
      out[i] = finish(r1 * y);
      out[i + 1] = finish(r2 * y);
      out[i + 2] = finish(r3 * y);
      out[i + 3] = finish(y3);
      block_y = flush_tiny(y3);
    }
  }
  while (i < n) single();
  block_y_ = block_y;
  partial_ = partial;
  phase_ = phase;
}

BandLimitedRenderer::BandLimitedRenderer(const RenderSettings& settings) : settings_(settings), filter_(settings) {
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
  const std::uint64_t scaled = clock * settings_.rate;
  // Nearest sample and the offset from it, as a phase in 1/kStepPhases steps
  // (0 at half a sample before it) with its fraction.
  std::uint64_t whole = scaled / kPitClockHz;
  double offset_in_sample = static_cast<double>(scaled % kPitClockHz) / kPitClockHz;
  if (offset_in_sample >= 0.5) {
    ++whole;
    offset_in_sample -= 1;
  }
  const double phase = (offset_in_sample + 0.5) * kStepPhases;
  const auto p = std::min(static_cast<std::size_t>(phase), static_cast<std::size_t>(kStepPhases - 1));
  const double t = phase - static_cast<double>(p);
  const StepTaps& taps = step_taps();
  const StepRow& row = taps[p];
  const StepRow& next = taps[p + 1];

  // The first tap belongs to sample whole - (kStepTaps/2 - 1).
  const std::int64_t first = static_cast<std::int64_t>(whole) - (kStepTaps / 2 - 1);
  const std::int64_t offset = first - static_cast<std::int64_t>(base_) + static_cast<std::int64_t>(head_);
  const std::int64_t end = offset + kStepTaps;
  if (end > static_cast<std::int64_t>(end_)) {
    end_ = static_cast<std::size_t>(end);
    if (end_ > delta_.size()) delta_.resize(2 * end_, 0.0f);
  }
  // Taps before the first sample still to come (only for edges in the
  // first samples of the stream) join that first sample.
  std::int64_t j0 = 0;
  for (; j0 < kStepTaps && offset + j0 < static_cast<std::int64_t>(head_); ++j0)
    delta_[head_] +=
        static_cast<float>(height * (row[static_cast<std::size_t>(j0)] +
                                     t * (next[static_cast<std::size_t>(j0)] - row[static_cast<std::size_t>(j0)])));
  float* dst = delta_.data() + offset;
  const auto h = static_cast<float>(height), ht = static_cast<float>(height * t);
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
