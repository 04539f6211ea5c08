#include "boot/speaker_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace spkdrv::boot {

namespace {
// The emulator's speaker model loops a short buffer of whole periods, and the
// audio path delivers it in chunks, so a note's waveform has a phase jump
// every few dozen periods. The pitch is that of the steady stretches between
// the jumps: an interval between rising crossings more than kSteadyTolerance
// away from the median ends a stretch, each stretch of at least
// kMinStretch crossings gets a least-squares line of crossing time against
// index, and the period is the slope of those lines, weighted by their
// lengths. 0 when the stretches cover less than half the note.
constexpr double kSteadyTolerance = 0.03;
constexpr size_t kMinStretch = 6;

}  // namespace

double steady_frequency(const std::vector<double>& crossings, double rate) {
  if (crossings.size() < kMinStretch) return 0;
  std::vector<double> intervals;
  for (size_t k = 1; k < crossings.size(); ++k) intervals.push_back(crossings[k] - crossings[k - 1]);
  std::vector<double> sorted = intervals;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double median = sorted[sorted.size() / 2];
  double weighted = 0;
  double weight = 0;
  size_t first = 0;
  for (size_t k = 0; k <= intervals.size(); ++k) {
    if (k < intervals.size() && std::fabs(intervals[k] - median) <= kSteadyTolerance * median) continue;
    // crossings[first .. k] are one stretch
    const size_t count = k + 1 - first;
    if (count >= kMinStretch) {
      const double n = static_cast<double>(count);
      double sk = 0, st = 0, skk = 0, skt = 0;
      for (size_t j = 0; j < count; ++j) {
        const double kk = static_cast<double>(j);
        const double t = crossings[first + j];
        sk += kk;
        st += t;
        skk += kk * kk;
        skt += kk * t;
      }
      const double slope = (n * skt - sk * st) / (n * skk - sk * sk);
      weighted += slope * (n - 1);
      weight += n - 1;
    }
    first = k + 1;
  }
  if (weight * 2 < static_cast<double>(intervals.size()) || weighted <= 0) return 0;
  return rate * weight / weighted;
}

std::vector<Note> find_notes(const std::vector<double>& x, double rate) {
  std::vector<Note> notes;
  const size_t gap = static_cast<size_t>(kGapSeconds * rate);
  size_t i = 0;
  while (i < x.size()) {
    while (i < x.size() && std::fabs(x[i]) <= kLoud) ++i;
    if (i == x.size()) break;
    const size_t start = i;
    size_t last_loud = i;
    while (i < x.size() && i - last_loud <= gap) {
      if (std::fabs(x[i]) > kLoud) last_loud = i;
      ++i;
    }
    const size_t end = last_loud + 1;
    std::vector<double> crossings;
    for (size_t k = start + 1; k < end; ++k)
      if (x[k - 1] < 0 && x[k] >= 0) crossings.push_back(static_cast<double>(k - 1) + -x[k - 1] / (x[k] - x[k - 1]));
    if (crossings.size() < 3) {
      notes.push_back(Note{static_cast<double>(start) / rate, 0, 0});
      continue;
    }
    notes.push_back(Note{static_cast<double>(start) / rate, steady_frequency(crossings, rate), 0});
  }
  return notes;
}

Comparison compare_notes(const std::vector<Note>& expected, const std::vector<Note>& measured, double cents_limit,
                         double onset_limit) {
  Comparison c;
  c.ok = expected.size() == measured.size() && !expected.empty();
  char b[200];
  std::snprintf(b, sizeof b, "%zu notes expected, %zu found in the recording", expected.size(), measured.size());
  c.lines.push_back(b);
  const size_t n = std::min(expected.size(), measured.size());
  for (size_t i = 0; i < n; ++i) {
    const Note& e = expected[i];
    const Note& m = measured[i];
    const double cents = m.frequency > 0 ? 1200.0 * std::log2(m.frequency / e.frequency) : INFINITY;
    const double onset = (m.onset - measured.front().onset) - (e.onset - expected.front().onset);
    const bool good = std::fabs(cents) <= cents_limit && std::fabs(onset) <= onset_limit;
    c.worst_cents = std::max(c.worst_cents, std::fabs(cents));
    c.worst_onset = std::max(c.worst_onset, std::fabs(onset));
    if (!good) c.ok = false;
    std::snprintf(b, sizeof b, "%s note %3zu: divisor %5u expected %9.3f Hz at %8.4f s, found %9.3f Hz (%+.3f cents), onset %+.2f ms",
                  good ? "  " : "!!", i, e.divisor, e.frequency, e.onset - expected.front().onset, m.frequency, cents,
                  onset * 1000);
    c.lines.push_back(b);
  }
  std::snprintf(b, sizeof b, "worst pitch error %.3f cents (limit %.1f), worst onset error %.2f ms (limit %.1f)",
                c.worst_cents, cents_limit, c.worst_onset * 1000, onset_limit * 1000);
  c.lines.push_back(b);
  return c;
}

}  // namespace spkdrv::boot
