// spkdrv-speaker-check WAV TUNE: checks a recording of the PC speaker made
// while the boot host played TUNE against the notes the native build plays
// for the same tune.
//
// Expected notes come from the simulated PC's port writes (time counted in
// service calls): a note starts when the timer output reaches the speaker
// (port 0x61 bits 0 and 1 set, a divisor loaded) or when the divisor changes
// while it does, at 1193181 / divisor Hz.
//
// Measured notes come from the recording (boot/speaker_analysis.h).
//
// Passes when both lists have the same length, every frequency is within
// 1 cent and every onset, measured from the first note's, within 5 ms.
#include <sndfile.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "boot/speaker_analysis.h"
#include "host/environment.h"
#include "host/native_backend.h"
#include "frame/function_numbers.h"

namespace {

using spkdrv::host::HostEnvironment;
using spkdrv::host::NativeBackend;
using spkdrv::boot::Note;

constexpr double kPitInput = 1193181.0;        // Hz, the pitch rule's constant
constexpr double kTimerRate = 1193182.0 / 9943; // boot host's service rate, Hz
constexpr double kCentTolerance = 1.0;
constexpr double kOnsetTolerance = 0.005;       // seconds
constexpr uint32_t kTailServes = 60;            // as the boot host
constexpr uint32_t kMaxServes = 120 * 60 * 10;  // ten minutes of music at most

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
  driver.call(spkdrv::fn::kDrvInit, 0, nullptr, 0);
  const uint32_t attach[4] = {file, 0, state, values};
  const uint32_t handle = driver.call(spkdrv::fn::kSeqAttach, 0, attach, 4);
  if (handle == 0xFFFFFFFF) return std::nullopt;
  driver.call(spkdrv::fn::kSeqPlay, 0, &handle, 1);
  uint32_t tail = 0;
  for (uint32_t n = 0; n < kMaxServes && tail < kTailServes; ++n) {
    driver.call(spkdrv::fn::kDrvServe, 0, nullptr, 0);
    env.pc.service_call_done();
    if (tail > 0 || driver.call(spkdrv::fn::kSeqState, 0, &handle, 1) == 2) ++tail;
  }
  for (Note& n : notes) n.onset /= kTimerRate;
  return notes;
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

  return spkdrv::boot::find_notes(x, rate);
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

  const spkdrv::boot::Comparison c =
      spkdrv::boot::compare_notes(*expected, *measured, kCentTolerance, kOnsetTolerance);
  for (const std::string& line : c.lines) std::printf("%s\n", line.c_str());
  std::printf("%s\n", c.ok ? "speaker check passed" : "speaker check FAILED");
  return c.ok ? 0 : 1;
}
