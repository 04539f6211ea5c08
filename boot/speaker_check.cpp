// spkdrv-speaker-check WAV TUNE: checks a recording of the PC speaker made
// while the boot host played TUNE against the notes the native build plays
// for the same tune.
//
// Expected notes come from the simulated PC's port writes (time counted in
// service calls): a note starts when the timer output reaches the speaker
// (port 0x61 bits 0 and 1 set, a divisor loaded) or when the divisor changes
// while it does, at 1193181 / divisor Hz.
//
// Measured notes come from the recording: the speaker's square wave is the
// only non-silent signal, so a note is a run of sound with no silence longer
// than kGapSeconds; its onset is its first loud sample and its frequency the
// period of its steady stretches of rising zero crossings (each placed
// between samples by linear interpolation; see steady_frequency).
//
// Passes when both lists have the same length, every frequency is within
// 1 cent and every onset, measured from the first note's, within 5 ms.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "host/environment.h"
#include "host/native_backend.h"

namespace {

using spkdrv::host::HostEnvironment;
using spkdrv::host::NativeBackend;

constexpr double kPitInput = 1193181.0;        // Hz, the pitch rule's constant
constexpr double kTimerRate = 1193182.0 / 9943; // boot host's service rate, Hz
constexpr double kCentTolerance = 1.0;
constexpr double kOnsetTolerance = 0.005;       // seconds
constexpr double kLoud = 0.05;                  // of full scale
constexpr double kGapSeconds = 0.002;
constexpr uint32_t kTailServes = 60;            // as the boot host
constexpr uint32_t kMaxServes = 120 * 60 * 10;  // ten minutes of music at most

struct Note {
  double onset = 0;  // seconds (expected: from the service-call count)
  double frequency = 0;
  uint32_t divisor = 0;  // expected notes only
};

std::optional<std::vector<Note>> expected_notes(const std::string& tune_path) {
  std::ifstream in(tune_path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<uint8_t> tune((std::istreambuf_iterator<char>(in)), {});

  HostEnvironment env;
  NativeBackend driver(env);
  std::vector<Note> notes;
  uint8_t port61 = 0;
  bool expect_low = true;
  uint8_t low = 0;
  std::optional<uint16_t> divisor;
  bool sounding = false;
  env.pc.set_listener([&](uint64_t time, uint16_t port, uint8_t value) {
    if (port == 0x43 && (value >> 6) == 2) expect_low = true;
    if (port == 0x42) {
      if (expect_low) {
        low = value;
      } else {
        divisor = static_cast<uint16_t>(low | (value << 8));
      }
      expect_low = !expect_low;
    }
    if (port == 0x61) port61 = value;
    const bool now = (port61 & 3) == 3 && divisor && *divisor != 0;
    const bool changed = now && sounding && notes.back().divisor != *divisor;
    if (now && (!sounding || changed)) {
      // A note that stops in the service call it started in never sounds.
      if (changed && notes.back().onset == static_cast<double>(time)) notes.pop_back();
      notes.push_back(Note{static_cast<double>(time), kPitInput / *divisor, *divisor});
    }
    if (!now && sounding && notes.back().onset == static_cast<double>(time)) notes.pop_back();
    sounding = now;
  });

  const spkdrv::HostAddr file = env.memory.lend("F", tune);
  const spkdrv::HostAddr state = env.memory.lend("S", std::vector<uint8_t>(536, 0));
  const spkdrv::HostAddr values = env.memory.lend("V", std::vector<uint8_t>(128, 0));
  driver.call(102, 0, nullptr, 0);
  const uint32_t attach[4] = {file, 0, state, values};
  const uint32_t handle = driver.call(151, 0, attach, 4);
  if (handle == 0xFFFFFFFF) return std::nullopt;
  driver.call(170, 0, &handle, 1);
  uint32_t tail = 0;
  for (uint32_t n = 0; n < kMaxServes && tail < kTailServes; ++n) {
    driver.call(103, 0, nullptr, 0);
    env.pc.service_call_done();
    if (tail > 0 || driver.call(174, 0, &handle, 1) == 2) ++tail;
  }
  for (Note& n : notes) n.onset /= kTimerRate;
  return notes;
}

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

double steady_frequency(const std::vector<double>& crossings, double rate) {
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

std::optional<std::vector<Note>> measured_notes(const std::string& wav_path, double& rate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(wav_path.c_str(), SFM_READ, &info);
  if (f == nullptr || info.channels < 1 || info.samplerate <= 0) {
    if (f != nullptr) sf_close(f);
    return std::nullopt;
  }
  std::vector<double> frames(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const sf_count_t got = sf_readf_double(f, frames.data(), info.frames);
  sf_close(f);
  rate = info.samplerate;
  std::vector<double> x(static_cast<size_t>(got));
  for (size_t i = 0; i < x.size(); ++i) x[i] = frames[i * static_cast<size_t>(info.channels)];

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: spkdrv-speaker-check WAV TUNE\n");
    return 2;
  }
  const auto expected = expected_notes(argv[2]);
  if (!expected || expected->empty()) {
    std::fprintf(stderr, "speaker check: the native build plays no notes for %s\n", argv[2]);
    return 2;
  }
  double rate = 0;
  const auto measured = measured_notes(argv[1], rate);
  if (!measured) {
    std::fprintf(stderr, "speaker check: cannot read the recording %s\n", argv[1]);
    return 2;
  }

  std::printf("%zu notes expected, %zu found in the recording (%g Hz)\n", expected->size(), measured->size(), rate);
  bool ok = expected->size() == measured->size();
  double worst_cents = 0, worst_onset = 0;
  const size_t n = std::min(expected->size(), measured->size());
  for (size_t i = 0; i < n; ++i) {
    const Note& e = (*expected)[i];
    const Note& m = (*measured)[i];
    const double cents = m.frequency > 0 ? 1200.0 * std::log2(m.frequency / e.frequency) : INFINITY;
    const double onset = (m.onset - measured->front().onset) - (e.onset - expected->front().onset);
    const bool good = std::fabs(cents) <= kCentTolerance && std::fabs(onset) <= kOnsetTolerance;
    worst_cents = std::max(worst_cents, std::fabs(cents));
    worst_onset = std::max(worst_onset, std::fabs(onset));
    if (!good) ok = false;
    std::printf("%s note %3zu: divisor %5u expected %9.3f Hz at %8.4f s, found %9.3f Hz (%+.3f cents), onset %+.2f ms\n",
                good ? "  " : "!!", i, e.divisor, e.frequency, e.onset - expected->front().onset, m.frequency, cents,
                onset * 1000);
  }
  std::printf("worst pitch error %.3f cents (limit %.1f), worst onset error %.2f ms (limit %.1f)\n", worst_cents,
              kCentTolerance, worst_onset * 1000, kOnsetTolerance * 1000);
  std::printf("%s\n", ok ? "speaker check passed" : "speaker check FAILED");
  return ok ? 0 : 1;
}
