// From service calls to samples: drives the music one service call at a
// time (120 per second of simulated time), listens to the speaker's level on
// the timer model that the music's port writes reach, and hands out
// band-limited samples on demand, with the optional fade at a duration cut.
// The stream keeps no time and decodes no port byte of its own: the music's
// count of service calls is its clock, and the timer model (the simulated
// PC's, in the player) places each write on the PIT clock.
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
#include "service_clock.h"

namespace spkdrv::audio {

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
  // after it; the port writes it causes reach `timer` meanwhile, each at the
  // PIT clock of its instant (that of the service call in progress or,
  // between calls, of the next one). `calls` tells how many service calls
  // the music has made (during a call, the ones before it). The stream hears
  // `timer` from now until detach() or its end, and advances it.
  SpeakerStream(const StreamSettings& settings, PitSpeaker& timer, std::function<bool()> serve,
                std::function<std::uint64_t()> calls);
  SpeakerStream(const SpeakerStream&) = delete;
  SpeakerStream& operator=(const SpeakerStream&) = delete;
  ~SpeakerStream();

  // Stops hearing the timer, for music that runs on without sound: its
  // level changes reach nothing, and nothing is rendered of them.
  void detach();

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
  PitSpeaker& timer_;
  std::function<std::uint64_t()> calls_;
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
