// spkdrv-speaker-check WAV TUNE: checks a recording of the PC speaker made
// while the boot host played TUNE against the notes the native build plays
// for the same tune.
//
// Expected notes come from the speaker's timeline of a playback session
// (time counted in service calls): a note starts when the timer output
// reaches the speaker (port 0x61 bits 0 and 1 set, a divisor loaded) or when
// the divisor changes while it does, at kPitClockHz / divisor Hz.
//
// Measured notes come from the recording (boot/speaker_analysis.h).
//
// Passes when both lists have the same length, every frequency is within
// 1 cent and every onset, measured from the first note's, within 5 ms.
#include <sndfile.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "audio/pit_speaker.h"
#include "audio/speaker_stream.h"
#include "boot/boot_host.h"
#include "boot/speaker_analysis.h"
#include "host/session.h"
#include "io/input.h"

namespace {

using spkdrv::boot::Note;

constexpr double kPitInput = spkdrv::audio::kPitClockHz;  // Hz, the pitch rule's constant
constexpr double kTimerRate = kPitInput / SPKDRV_BOOT_TIMER_DIVISOR;  // the boot host's service rate, Hz
// The boot host's divisor is the count nearest the driver's service rate.
static_assert((spkdrv::audio::kPitClockHz + spkdrv::audio::kServiceHz / 2) / spkdrv::audio::kServiceHz ==
              SPKDRV_BOOT_TIMER_DIVISOR);
constexpr double kCentTolerance = 1.0;
constexpr double kOnsetTolerance = 0.005;       // seconds
constexpr uint32_t kMaxServes = spkdrv::audio::kServiceHz * 60 * 10;  // ten minutes of music at most

// The notes of the speaker's timeline.
struct NoteList final : spkdrv::host::SessionListener {
  std::vector<Note> notes;
  bool sounding = false;
  void speaker_changed(const spkdrv::host::SpeakerChange& c) override {
    const bool now = c.sounding();
    const double time = static_cast<double>(c.call);
    const bool changed = now && sounding && notes.back().divisor != c.divisor;
    if (now && (!sounding || changed)) {
      // A note that stops in the service call it started in never sounds.
      if (changed && notes.back().onset == time) notes.pop_back();
      notes.push_back(Note{time, kPitInput / c.divisor, c.divisor});
    }
    if (!now && sounding && notes.back().onset == time) notes.pop_back();
    sounding = now;
  }
};

std::optional<std::vector<Note>> expected_notes(const std::string& tune_path) {
  const spkdrv::io::Input in = spkdrv::io::read_file(tune_path, spkdrv::io::kSong);
  if (!in.ok()) return std::nullopt;
  spkdrv::host::Session session;
  NoteList list;
  session.add_listener(list);
  // As the boot host plays it: sequence 0 on the driver's own channel.
  if (!session.start(in.bytes, 0, spkdrv::host::kSpeakerChannelIndex).attached()) return std::nullopt;
  uint32_t tail = 0;
  for (uint32_t n = 0; n < kMaxServes && tail < SPKDRV_BOOT_TAIL_TICKS; ++n)
    if (!session.serve() || tail > 0) ++tail;
  for (Note& n : list.notes) n.onset /= kTimerRate;
  return list.notes;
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
