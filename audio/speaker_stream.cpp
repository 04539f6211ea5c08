/*
 * Turns service calls into samples on demand. A read makes as many calls as the renderer needs
 * before the requested samples are final; each call's port writes pass through the timer and the
 * forwarder into the renderer, which is then settled up to the new time. The end of the music or
 * the call limit fixes how many samples remain, and a fade before the limit is applied either to
 * samples held back or to samples on their way out.
 */
#include "speaker_stream.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace spkdrv::audio {

SpeakerStream::SpeakerStream(const StreamSettings& settings, PitSpeaker& timer, std::function<bool()> serve,
                             std::function<std::uint64_t()> calls)
    : settings_(settings), serve_(std::move(serve)), renderer_(settings.render), timer_(timer), calls_(std::move(calls)) {
  forward_.renderer = &renderer_;
  timer_.attach(&forward_);
  if (settings_.max_calls > 0 && settings_.fade_seconds > 0)
    fade_samples_ = static_cast<std::size_t>(std::lround(settings_.fade_seconds * settings_.render.rate));
}

SpeakerStream::~SpeakerStream() { detach(); }

// Clears the timer's sink only if it is still this stream's, so a listener attached later stays.
// The destructor needs this because the timer would otherwise keep a pointer into a destroyed
// stream.
void SpeakerStream::detach() {
  if (timer_.sink() == &forward_) timer_.attach(nullptr);
}

void SpeakerStream::step() {
  const bool playing = serve_();
  const std::uint64_t now = service_clock(calls());
  // The timer must deliver its level changes up to now before settle() declares them all given.
  timer_.advance(now);
  renderer_.settle(now);
  if (!playing) {
    finish_music();
  } else if (settings_.max_calls > 0 && calls() >= settings_.max_calls) {
    cut_ = true;
    finish_music();
  }
}

void SpeakerStream::finish_music() {
  music_over_ = true;
  ended_ = true;
  renderer_.finish();
  const std::uint64_t end = length_in_samples(calls(), cut_, settings_.render.rate);
  remaining_ = end > renderer_.position() ? end - renderer_.position() : 0;
}

std::uint64_t SpeakerStream::length_in_samples(std::uint64_t calls, bool cut, std::uint32_t rate) {
  // Up to the end of the last service call; a natural end keeps the ringing
  // of its last step, a cut stops at the cut.
  const std::uint64_t scaled = service_clock(calls) * rate;
  // Rounds up: one call is clock 9,943, or sample 399.99 at 48 kHz, giving 400 samples when cut
  // and 416 at a natural end.
  std::uint64_t end = scaled / kPitClockHz + (scaled % kPitClockHz != 0 ? 1 : 0);
  if (!cut) end += kStepTaps / 2;
  return end;
}

std::size_t SpeakerStream::produce(float* out, std::size_t n) {
  while (!music_over_ && renderer_.ready() < n) step();
  if (ended_) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
  const std::size_t got = renderer_.take(out, n);
  if (ended_) remaining_ -= got;
  return got;
}

namespace {
// Gain of the fade with `left` samples (1 to length) still to go.
float fade_gain(std::uint64_t left, std::size_t length) {
  // The last sample (left 1) gets gain 0; with length 4 the gains run 0.85, 0.5, 0.15, 0.
  const double x = static_cast<double>(left - 1) / static_cast<double>(length);
  return static_cast<float>(0.5 * (1 - std::cos(std::numbers::pi * x)));
}
}  // namespace

std::size_t SpeakerStream::read(float* out, std::size_t n) {
  if (fade_samples_ > 0 && settings_.fade_look_ahead) return read_look_ahead(out, n);
  const std::size_t got = produce(out, n);
  if (fade_samples_ > 0) fade_live(out, got);
  written_ += got;
  return got;
}

void SpeakerStream::fade_live(float* out, std::size_t n) const {
  const auto cut_at = static_cast<std::uint64_t>(std::ceil(renderer_.sample_at(service_clock(settings_.max_calls))));
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t at = written_ + i;
    if (at >= cut_at) {
      out[i] = 0;
    } else if (cut_at - at <= fade_samples_) {
      out[i] *= fade_gain(cut_at - at, fade_samples_);
    }
  }
}

std::size_t SpeakerStream::read_look_ahead(float* out, std::size_t n) {
  constexpr std::size_t kChunk = 4096;
  float chunk[kChunk];
  while (!(ended_ && remaining_ == 0) && pending_.size() < fade_samples_ + n) {
    const std::size_t got = produce(chunk, std::min(kChunk, fade_samples_ + n - pending_.size()));
    pending_.insert(pending_.end(), chunk, chunk + got);
  }
  const bool known = ended_ && remaining_ == 0;
  // Until the end is known, the newest fade_samples_ samples stay behind: with a 96,000-sample
  // fade, a read of 4,096 fills the queue to 100,096 and takes 4,096.
  const std::size_t avail = known ? pending_.size() : pending_.size() - std::min(pending_.size(), fade_samples_);
  const std::size_t count = std::min(n, avail);
  const std::uint64_t total = written_ + pending_.size();
  for (std::size_t i = 0; i < count; ++i) {
    float v = pending_.front();
    pending_.pop_front();
    const std::uint64_t left = total - (written_ + i);
    if (known && cut_ && left <= fade_samples_) v *= fade_gain(left, fade_samples_);
    out[i] = v;
  }
  written_ += count;
  return count;
}

}  // namespace spkdrv::audio
