// From service calls to samples: drives the music one service call at a time
// (120 per second of simulated time), feeds the port writes of each call to
// the speaker model at that call's instant, and hands out band-limited
// samples on demand, with the optional fade at a duration cut. The stream
// keeps no time of its own: the music's count of service calls is its clock.
//
// The stream pulls: read() runs just enough service calls to make the samples
// asked for final, so memory stays a few service calls deep whatever the
// length of the song, and the samples do not depend on the read sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "pit_speaker.h"
#include "renderer.h"

namespace spkdrv::audio {

constexpr std::uint32_t kServiceHz = 120;

// PIT clock of service call k: calls are 1/120 s apart, on the clock at or
// before the exact instant.
constexpr std::uint64_t service_clock(std::uint64_t k) { return k * kPitClockHz / kServiceHz; }

struct StreamSettings {
  RenderSettings render;
  // Service calls after which the stream is cut (0: no limit).
  std::uint64_t max_calls = 0;
  // Seconds faded out before a cut; no fade when the music ends by itself.
  double fade_seconds = 0;
  // How the stream knows that a cut is coming: by holding the fade's length
  // of samples back (exact, but output lags the music by that much), or, for
  // live playback, by fading whenever the music is still playing that close
  // to the limit (music that ends inside the window ends partly faded).
  bool fade_look_ahead = true;
};

class SpeakerStream {
 public:
  // `serve` makes one service call and says whether the music still plays
  // after it; the port writes it causes reach port_write() meanwhile.
  // `calls` tells how many service calls the music has made (during a call,
  // the ones before it).
  SpeakerStream(const StreamSettings& settings, std::function<bool()> serve, std::function<std::uint64_t()> calls);

  // A port write, at the instant of the service call in progress (or, between
  // calls, of the next one).
  void port_write(std::uint16_t port_number, std::uint8_t value);

  // Writes up to n samples and returns how many; fewer only at the end.
  std::size_t read(float* out, std::size_t n);

  // Moves the cut to after `max_calls` service calls (0: none), for a
  // stream without a fade.
  void set_max_calls(std::uint64_t max_calls) { settings_.max_calls = max_calls; }
  std::uint64_t max_calls() const { return settings_.max_calls; }

  // Length in samples of a stream that stops after `calls` service calls
  // (cut at the limit, or ending by itself).
  static std::uint64_t length_in_samples(std::uint64_t calls, bool cut, std::uint32_t rate);

  bool ended() const { return ended_ && pending_.empty() && remaining_ == 0; }
  // Whether the music was cut at the duration limit rather than ending.
  bool cut() const { return cut_; }
  std::uint64_t calls() const { return calls_(); }
  // Times the speaker started sounding (gate and speaker bits opened).
  std::uint64_t onsets() const { return onsets_; }
  std::uint64_t samples_written() const { return written_; }
  std::uint32_t rate() const { return settings_.render.rate; }

 private:
  struct Forward final : LevelSink {
    BandLimitedRenderer* renderer;
    void level_change(std::uint64_t clock, int level) override { renderer->level_change(clock, level); }
  };

  void step();
  void finish_music();
  std::size_t produce(float* out, std::size_t n);
  std::size_t read_look_ahead(float* out, std::size_t n);
  void fade_live(float* out, std::size_t n) const;

  StreamSettings settings_;
  std::function<bool()> serve_;
  BandLimitedRenderer renderer_;
  Forward forward_;
  PitSpeaker pit_;
  std::function<std::uint64_t()> calls_;
  std::uint64_t onsets_ = 0;
  std::uint8_t port61_ = 0;
  bool music_over_ = false;  // no more service calls
  bool ended_ = false;       // renderer finished, remaining_ counts down
  bool cut_ = false;
  std::uint64_t remaining_ = 0;  // samples left after the music is over
  // Look-ahead for the fade: samples wait here until it is known whether a
  // cut follows within the fade length.
  std::deque<float> pending_;
  std::size_t fade_samples_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace spkdrv::audio
