// The driver as a live instrument: MIDI messages come in while the audio is
// made, each at a sample position inside the block being rendered, and
// reach the synthesizer through the driver's own host function for MIDI
// messages (midi_send), as a host calls it, on the simulated PC. The port
// writes a message causes take effect at the PIT clock of its sample, so a
// note starts within the block it arrives in rather than at the next service
// call; the driver is still served 120 times per second of audio time for
// its vibrato, at the same clocks as a render of a file.
//
// Host-side rules sit in front of the driver: which input channels reach the
// speaker's channel, and, when asked, a note priority other than the
// synthesizer's own (the newest note wins and a stolen note is forgotten):
// the highest, the lowest or the last held key, re-sounding the next one when
// it is released.
//
// Everything is allocated by the constructor; render() allocates nothing in
// the steady state and takes no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/renderer.h"
#include "host/backend.h"
#include "host/environment.h"
#include "host/session.h"
#include "live/midi_parser.h"

namespace spkdrv::live {

enum class Priority : std::uint8_t {
  kDriver,  // every note goes to the synthesizer: the newest sounds
  kHigh,    // the highest held key
  kLow,     // the lowest held key
  kLast,    // the last key pressed of those still held
};

// "driver", "high", "low", "last"
const char* priority_name(Priority p);
std::optional<Priority> priority_named(const std::string& name);

struct LiveSettings {
  std::uint32_t rate = 48'000;
  audio::SpeakerResponse speaker = audio::SpeakerResponse::kFlat;
  // 0: every input channel sounds on the speaker; 1-16: only that channel.
  std::uint32_t channel = 0;
  Priority priority = Priority::kDriver;
  // false: no samples are made, for a host that follows only the speaker
  // tap and the status (the PC's own speaker); render() then gives silence.
  bool sound = true;
  // Makes the driver build to play through; empty: the native driver.
  std::function<std::unique_ptr<host::DriverBackend>(host::HostEnvironment&)> make_backend;
};

// Checks settings; the message names the first bad one, empty when all are good.
std::string check(const LiveSettings& s);

// A message at a sample offset inside the block it is given with.
struct TimedMessage {
  std::uint32_t offset = 0;
  MidiMessage message;
};

// What the speaker does, for a status line.
struct LiveStatus {
  std::array<bool, 128> held{};  // keys held on the input (after the channel rule)
  bool sounding = false;         // gate and speaker bits open
  std::uint32_t divisor = 0;     // timer count (65536 for 0); 0: none loaded
  double hz = 0;                 // of the divisor, while sounding
  std::int32_t bend = 0;         // of the speaker's channel, -8192..8191
};

// A change of the speaker at an absolute sample position (with fraction).
struct SpeakerChange {
  double sample = 0;
  std::uint32_t divisor = 0;
  bool on = false;
};
using SpeakerTap = void (*)(void* user, const SpeakerChange& change);

class LiveEngine {
 public:
  // Samples by which the output trails the messages: the band-limited steps
  // reach this far ahead of their edge.
  static constexpr std::size_t kLatency = audio::kStepTaps / 2;

  // std::invalid_argument for bad settings; whatever make_backend throws.
  explicit LiveEngine(const LiveSettings& settings);
  LiveEngine(const LiveEngine&) = delete;
  LiveEngine& operator=(const LiveEngine&) = delete;
  ~LiveEngine();

  // Renders n samples. The messages take effect at their offsets (ascending;
  // an offset past the block, or before the one before it, is taken as the
  // latest offset allowed).
  void render(float* out, std::size_t n, const TimedMessage* messages, std::size_t count);
  // A message at the current position (the start of the next block).
  void message(const MidiMessage& m);
  // All notes off: every held key released, sustain off, the speaker silent.
  void panic();
  // Changes the channel rule (0: every channel; above 16 taken as 16) and
  // the priority; when either changes, the notes held are released first.
  void set_rules(std::uint32_t channel, Priority priority);

  LiveStatus status() const;
  const LiveSettings& settings() const { return settings_; }
  // Samples rendered so far.
  std::uint64_t frames() const { return frames_; }
  std::uint64_t service_calls() const { return session_.calls(); }
  // Note-ons the synthesizer was given.
  std::uint64_t notes_sent() const { return notes_sent_; }

  // Called from inside render() and message() for each change of the
  // speaker's divisor or gate.
  void set_speaker_tap(SpeakerTap tap, void* user) {
    tap_ = tap;
    tap_user_ = user;
  }

 private:
  struct Forward final : audio::LevelSink {
    audio::BandLimitedRenderer* renderer = nullptr;
    void level_change(std::uint64_t clock, int level) override { renderer->level_change(clock, level); }
  };
  // The session's speaker changes to the tap.
  struct Listener final : host::SessionListener {
    LiveEngine* engine = nullptr;
    void speaker_changed(const host::SpeakerChange& change) override;
  };

  std::uint64_t clock_of(std::uint64_t frame) const;
  void serve_until(std::uint64_t clock);
  void deliver(const MidiMessage& m);
  void send(std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
  void choose();  // the host-side priority: which held key the synthesizer sounds

  LiveSettings settings_;
  // The driver on its host, the serve loop and the time.
  host::Session session_;
  audio::BandLimitedRenderer renderer_;
  Forward forward_;  // hears the simulated PC's timer
  Listener listener_;

  std::uint64_t frames_ = 0;  // samples handed out
  // Rendered samples not yet handed out (the kLatency samples of lead-in at
  // the start, then at most a sample or two).
  std::array<float, 4 * kLatency> pending_{};
  std::size_t pending_count_ = kLatency;

  // Held keys: whether down, velocity, and when pressed (for kLast).
  std::array<bool, 128> held_{};
  std::array<std::uint8_t, 128> velocity_{};
  std::array<std::uint64_t, 128> pressed_at_{};
  std::uint64_t presses_ = 0;
  int chosen_ = -1;  // the key the host-side priority gave the synthesizer
  std::int32_t bend_ = 0;
  std::uint64_t notes_sent_ = 0;

  SpeakerTap tap_ = nullptr;
  void* tap_user_ = nullptr;
};

}  // namespace spkdrv::live
