/*
 * Plays live MIDI through a driver session and renders the speaker's sound in blocks of samples.
 * Time is the count of frames rendered so far, turned into timer clocks. Before a message is
 * delivered, the service calls due earlier are made, so that the driver sees both in time order.
 * Note messages then either go straight to the driver or update a table of held keys from which
 * one key is chosen. With sound on, the timer feeds the renderer, and samples beyond the block are
 * kept for the next.
 */
#include "live/live_engine.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>

#include "audio/speaker_stream.h"
#include "frame/function_numbers.h"
#include "host/sequence_start.h"

namespace spkdrv::live {

namespace {

constexpr std::uint8_t kNoteOff = 0x80;
constexpr std::uint8_t kNoteOn = 0x90;
constexpr std::uint8_t kControl = 0xB0;
constexpr std::uint8_t kBend = 0xE0;
constexpr std::uint8_t kSustain = 64;
constexpr std::uint8_t kAllNotesOff = 123;
// The channel the driver sounds, as the low nibble of a status byte.
constexpr auto kSpeakerChannel = static_cast<std::uint8_t>(host::kSpeakerChannelIndex);

}  // namespace

const char* priority_name(Priority p) {
  switch (p) {
    case Priority::kHigh:
      return "high";
    case Priority::kLow:
      return "low";
    case Priority::kLast:
      return "last";
    case Priority::kDriver:
      break;
  }
  return "driver";
}

// Compares with priority_name, so the spellings live in one place; the match is exact, case
// included.
std::optional<Priority> priority_named(const std::string& name) {
  for (Priority p : {Priority::kDriver, Priority::kHigh, Priority::kLow, Priority::kLast})
    if (name == priority_name(p)) return p;
  return std::nullopt;
}

std::string check(const LiveSettings& s) {
  if (s.rate < 8'000 || s.rate > 192'000) return "sample rate " + std::to_string(s.rate) + " Hz is outside 8000 to 192000";
  if (s.channel > 16) return "channel " + std::to_string(s.channel) + " is outside 1 to 16 (0: every channel)";
  return {};
}

namespace {
// Runs inside the initializer list, so that bad settings throw before a session is built from
// them. The range also keeps the rate that clock_of divides by from being zero.
const LiveSettings& checked(const LiveSettings& s) {
  if (const std::string bad = check(s); !bad.empty()) throw std::invalid_argument(bad);
  return s;
}
}  // namespace

// The listener is added before the driver's init call, so that speaker changes made during init
// are heard too.
LiveEngine::LiveEngine(const LiveSettings& settings)
    : settings_(checked(settings)),
      session_(settings_.make_backend),
      renderer_(audio::RenderSettings{settings.rate, settings.speaker}) {
  forward_.renderer = &renderer_;
  if (settings_.sound) session_.env().pc.timer().attach(&forward_);
  listener_.engine = this;
  session_.add_listener(listener_);
  session_.call(fn::kDrvInit, {});
}

// The timer was given a pointer to a member of this object, so it is detached before the members
// go.
LiveEngine::~LiveEngine() { session_.env().pc.timer().attach(nullptr); }

// Computed from the total frame count, not added up block by block, so rounding never accumulates:
// frame == rate gives exactly kPitClockHz.
std::uint64_t LiveEngine::clock_of(std::uint64_t frame) const {
  // The same rounding as the service calls' clocks, so that a message at the
  // sample of service call k lands on that call's clock.
  return frame * audio::kPitClockHz / settings_.rate;
}

void LiveEngine::Listener::speaker_changed(const host::SpeakerChange& change) {
  LiveEngine& e = *engine;
  if (e.tap_ == nullptr) return;
  SpeakerChange c;
  c.sample = e.renderer_.sample_at(e.session_.env().pc.clock());
  c.divisor = change.divisor;
  c.on = change.open;
  e.tap_(e.tap_user_, c);
}

void LiveEngine::serve_until(std::uint64_t clock) {
  // A message and a service call on the same clock: the message first, as a
  // sequenced note sounds before the vibrato step of its call.
  while (audio::service_clock(session_.calls()) < clock) session_.call(fn::kDrvServe, {});
  session_.place_writes(clock);
}

// A note-on with velocity 0 is a note-off in MIDI and is not counted.
void LiveEngine::send(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
  if ((status & 0xF0) == kNoteOn && data2 != 0) ++notes_sent_;
  session_.call(fn::kMidiSend, {status, data1, data2});
}

// Keys are scanned upwards: kHigh keeps the last one found, kLow stops at the first, kLast keeps
// the latest press. With kHigh and 64 sounding, pressing 60 sends nothing; releasing 64 then sends
// note-on 60 with its stored velocity, followed by note-off 64.
void LiveEngine::choose() {
  int best = -1;
  for (int k = 0; k < 128; ++k) {
    if (!held_[static_cast<std::size_t>(k)]) continue;
    const auto ku = static_cast<std::size_t>(k);
    const auto bu = static_cast<std::size_t>(best);
    // best < 0 must be tested first: bu is then -1 converted to an index, far outside pressed_at_.
    if (best < 0 || settings_.priority == Priority::kHigh ||
        (settings_.priority == Priority::kLast && pressed_at_[ku] > pressed_at_[bu]))
      best = k;
    if (settings_.priority == Priority::kLow) break;
  }
  if (best == chosen_) return;
  const int old = chosen_;
  chosen_ = best;
  // The new key first: the synthesizer hands it the speaker at once, and
  // the old key's note-off then finds nothing left to release.
  if (best >= 0)
    send(kNoteOn | kSpeakerChannel, static_cast<std::uint8_t>(best), velocity_[static_cast<std::size_t>(best)]);
  if (old >= 0) send(kNoteOff | kSpeakerChannel, static_cast<std::uint8_t>(old), 0);
}

void LiveEngine::deliver(const MidiMessage& m) {
  const std::uint8_t kind = m.status & 0xF0;
  if (kind < 0x80 || kind == 0xF0) return;
  // Settings number channels from 1, the status byte from 0: 0x93 is channel 4.
  if (settings_.channel != 0 && (m.status & 0x0F) + 1u != settings_.channel) return;
  const auto status = static_cast<std::uint8_t>(kind | kSpeakerChannel);
  const bool on = kind == kNoteOn && m.data2 != 0;
  const bool off = kind == kNoteOff || (kind == kNoteOn && m.data2 == 0);
  if ((on || off) && m.data1 < 128) {
    const std::size_t k = m.data1;
    held_[k] = on;
    if (on) {
      velocity_[k] = m.data2;
      pressed_at_[k] = ++presses_;
    }
    // Under these priorities the note itself is not forwarded; choose() sends whatever changes.
    if (settings_.priority != Priority::kDriver) return choose();
  }
  // Two 7-bit halves, centred on 8192: data 0x00, 0x40 gives 0, and 0x7F, 0x7F gives 8191.
  if (kind == kBend) bend_ = static_cast<std::int32_t>(((m.data2 & 0x7F) << 7) | (m.data1 & 0x7F)) - 8192;
  send(status, m.data1, m.data2);
}

void LiveEngine::message(const MidiMessage& m) {
  serve_until(clock_of(frames_));
  deliver(m);
}

void LiveEngine::panic() {
  // Cleared first, so that choose() finds no key and releases the one sounding.
  held_.fill(false);
  serve_until(clock_of(frames_));
  if (settings_.priority != Priority::kDriver) choose();
  send(kControl | kSpeakerChannel, kSustain, 0);
  send(kControl | kSpeakerChannel, kAllNotesOff, 0);
}

void LiveEngine::set_rules(std::uint32_t channel, Priority priority) {
  channel = std::min<std::uint32_t>(channel, 16);
  if (channel == settings_.channel && priority == settings_.priority) return;
  // Silences under the old rules: once the priority were kDriver, panic() would skip choose() and
  // leave chosen_ stale.
  panic();
  settings_.channel = channel;
  settings_.priority = priority;
}

void LiveEngine::render(float* out, std::size_t n, const TimedMessage* messages, std::size_t count) {
  std::uint32_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t last = n == 0 ? 0 : static_cast<std::uint32_t>(n - 1);
    // Offsets never run backwards or past the block: with n = 256, offsets 10, 5, 900 become 10,
    // 10, 255.
    at = std::clamp(messages[i].offset, at, last);
    serve_until(clock_of(frames_ + at));
    deliver(messages[i].message);
  }
  const std::uint64_t end = clock_of(frames_ + n);
  serve_until(end);
  if (!settings_.sound) {
    std::fill(out, out + n, 0.0f);
    frames_ += n;
    return;
  }
  // The timer must reach the block's end before the renderer settles there, or its last changes
  // would come too late.
  session_.env().pc.timer().advance(end);
  renderer_.settle(end);

  // The samples owed from before, then the renderer's; what it has beyond
  // the block waits for the next one.
  const std::size_t from_pending = std::min(pending_count_, n);
  std::copy_n(pending_.begin(), from_pending, out);
  std::copy(pending_.begin() + static_cast<std::ptrdiff_t>(from_pending),
            pending_.begin() + static_cast<std::ptrdiff_t>(pending_count_), pending_.begin());
  pending_count_ -= from_pending;
  std::size_t done = from_pending;
  // Fresh samples are taken only once the owed ones are used up, which keeps them in order.
  if (pending_count_ == 0) done += renderer_.take(out + done, n - done);
  std::fill(out + done, out + n, 0.0f);  // not reached: the renderer is always kLatency samples ahead
  while (renderer_.ready() > 0 && pending_count_ < pending_.size())
    pending_count_ += renderer_.take(pending_.data() + pending_count_, pending_.size() - pending_count_);
  frames_ += n;
}

LiveStatus LiveEngine::status() const {
  LiveStatus s;
  s.held = held_;
  s.sounding = session_.speaker().open;
  s.divisor = session_.speaker().divisor;
  // Divisors 0 and 1 leave hz at its default, which also avoids dividing by zero.
  if (s.sounding && s.divisor > 1) s.hz = static_cast<double>(audio::kPitClockHz) / s.divisor;
  s.bend = bend_;
  return s;
}

}  // namespace spkdrv::live
