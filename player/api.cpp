// The C API: argument checks, error text and exception walls around the
// engine. No exception leaves these functions.
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "player/engine.h"
#include "spkdrv/player.h"

#ifndef SPKDRV_VERSION
#define SPKDRV_VERSION "unknown"
#endif

// The handle behind the C API. It keeps the caller's callbacks beside the engine because the
// engine's taps take other signatures: a tap gets this handle as its user pointer, and on_trigger
// and on_speaker translate from there.
struct spkdrv_player {
  spkdrv::player::Engine engine;
  spkdrv_trigger_fn trigger = nullptr;
  void* trigger_user = nullptr;
  spkdrv_speaker_fn speaker = nullptr;
  void* speaker_user = nullptr;

  spkdrv_player(const std::uint8_t* data, std::size_t size, const spkdrv::player::Settings& s)
      : engine(data, size, s) {}
};

namespace {

using spkdrv::player::End;
using spkdrv::player::Settings;

constexpr double kClockHz = spkdrv::audio::kPitClockHz;

// A caller that wants no text may pass a null buffer or size 0. Longer messages are cut to fit and
// still terminated, and the "%s" keeps a percent sign in a message from being read as a format.
void set_error(char* error, std::size_t size, const char* message) {
  if (error == nullptr || size == 0) return;
  std::snprintf(error, size, "%s", message);
}

// Options as far as the caller's struct_size reaches; the rest keep their defaults.
bool read_options(const spkdrv_player_options* o, Settings& s, char* error, std::size_t error_size) {
  spkdrv_player_options full;
  spkdrv_player_options_init(&full);
  if (o != nullptr) {
    // The smallest struct accepted ends just before fade_ms, so a caller built without the fields
    // from there on still works. One larger than this library's struct is refused, since its extra
    // fields would be ignored silently.
    constexpr std::size_t kFirstVersion = offsetof(spkdrv_player_options, fade_ms);
    if (o->struct_size < kFirstVersion || o->struct_size > sizeof full) {
      set_error(error, error_size, "options: struct_size is not that of spkdrv_player_options (call _init)");
      return false;
    }
    // Only the caller's prefix overwrites the defaults set above.
    std::memcpy(&full, o, o->struct_size);
    full.struct_size = sizeof full;
  }
  // Tested before the cast to unsigned below, which would turn -1 into sequence 4294967295.
  if (full.sequence < 0) {
    set_error(error, error_size, "options: the sequence number is negative");
    return false;
  }
  if (full.speaker != SPKDRV_SPEAKER_FLAT && full.speaker != SPKDRV_SPEAKER_PC) {
    set_error(error, error_size, "options: speaker is neither SPKDRV_SPEAKER_FLAT nor SPKDRV_SPEAKER_PC");
    return false;
  }
  if (full.fade_ms < 0 || full.limit_ms < 0 || full.limit_fade_ms < 0) {
    set_error(error, error_size, "options: a time is negative");
    return false;
  }
  s.rate = full.sample_rate;
  s.sequence = static_cast<std::uint32_t>(full.sequence);
  s.channel = full.channel;
  s.tempo = full.tempo_percent;
  s.loops = full.loops;
  // Milliseconds become the engine's seconds; dividing by 1000.0 keeps the fraction, so 2500 gives
  // 2.5.
  s.fade = full.fade_ms / 1000.0;
  s.limit = full.limit_ms / 1000.0;
  s.limit_fade = full.limit_fade_ms / 1000.0;
  s.speaker = full.speaker == SPKDRV_SPEAKER_PC ? spkdrv::audio::SpeakerResponse::kPc
                                                : spkdrv::audio::SpeakerResponse::kFlat;
  // The ranges of rate, channel, tempo, loops and the upper bounds of the times are left to the
  // engine's own check.
  if (const std::string bad = spkdrv::player::check(s); !bad.empty()) {
    set_error(error, error_size, ("options: " + bad).c_str());
    return false;
  }
  return true;
}

void on_trigger(void* user, std::int32_t value, std::uint64_t clock) {
  auto* p = static_cast<spkdrv_player*>(user);
  if (p->trigger != nullptr) p->trigger(p->trigger_user, value, static_cast<double>(clock) / kClockHz);
}

// The event passed on lives on this stack frame, so a callback must copy what it wants to keep.
void on_speaker(void* user, const spkdrv::player::SpeakerEvent& e) {
  auto* p = static_cast<spkdrv_player*>(user);
  if (p->speaker == nullptr) return;
  const spkdrv_speaker_event out{e.clock, static_cast<double>(e.clock) / kClockHz, e.divisor, e.on ? 1 : 0};
  p->speaker(p->speaker_user, &out);
}

}  // namespace

extern "C" {

void spkdrv_player_options_init(spkdrv_player_options* o) {
  if (o == nullptr) return;
  // Defaults come from the engine's Settings, so the two cannot drift apart; fade goes from
  // seconds to milliseconds, the reverse of read_options.
  const Settings d;
  *o = spkdrv_player_options{};
  o->struct_size = sizeof *o;
  o->sample_rate = d.rate;
  o->sequence = 0;
  o->channel = 0;
  o->tempo_percent = d.tempo;
  o->loops = d.loops;
  o->fade_ms = static_cast<std::int32_t>(d.fade * 1000);
  o->limit_ms = 0;
  o->limit_fade_ms = 0;
  o->speaker = SPKDRV_SPEAKER_FLAT;
}

spkdrv_player* spkdrv_player_open(const void* data, size_t size, const spkdrv_player_options* options, char* error,
                                  size_t error_size) {
  if (data == nullptr || size == 0) {
    set_error(error, error_size, data == nullptr ? "no song bytes (NULL)" : "empty file");
    return nullptr;
  }
  Settings s;
  if (!read_options(options, s, error, error_size)) return nullptr;
  try {
    // The engine's constructor analyses the song and starts the sequence, so a bad song or a
    // refusal by the driver arrives here as an exception and becomes the error text. On success
    // the text is emptied.
    auto* p = new spkdrv_player(static_cast<const std::uint8_t*>(data), size, s);
    set_error(error, error_size, "");
    return p;
  } catch (const std::bad_alloc&) {
    set_error(error, error_size, "out of memory");
  } catch (const std::exception& e) {
    set_error(error, error_size, e.what());
  } catch (...) {
    set_error(error, error_size, "unknown failure");
  }
  return nullptr;
}

size_t spkdrv_player_render_s16(spkdrv_player* p, int16_t* out, size_t frames) {
  if (p == nullptr || out == nullptr) return 0;
  return p->engine.render(out, frames);
}

size_t spkdrv_player_render_f32(spkdrv_player* p, float* out, size_t frames) {
  if (p == nullptr || out == nullptr) return 0;
  return p->engine.render(out, frames);
}

size_t spkdrv_player_skip(spkdrv_player* p, size_t frames) {
  if (p == nullptr) return 0;
  return p->engine.skip(frames);
}

// Deleting a null pointer does nothing, so a null handle needs no check.
void spkdrv_player_close(spkdrv_player* p) { delete p; }

const char* spkdrv_version(void) { return SPKDRV_VERSION; }

// Converts and analyses the song anew on each call, without a player. Every failure gives -1 with
// no reason; open the song to get a message.
int32_t spkdrv_sequence_count(const void* data, size_t size) {
  if (data == nullptr || size == 0) return -1;
  try {
    return static_cast<int32_t>(spkdrv::player::sequence_count(static_cast<const std::uint8_t*>(data), size));
  } catch (...) {
    return -1;
  }
}

// The index counts from 0 while the channel option counts from 1: asking for channel 3 reports 2
// here.
int32_t spkdrv_player_channel(const spkdrv_player* p) {
  return p == nullptr ? -1 : static_cast<int32_t>(p->engine.channel());
}

const char* spkdrv_player_channel_reason(const spkdrv_player* p) {
  return p == nullptr ? "" : p->engine.channel_reason().c_str();
}

// No planned calls means an endless song with neither loops nor a limit, hence -1. Otherwise
// 441000 frames at 44100 Hz give 10 seconds. The plan is made at open, so later tempo changes,
// halts and jumps do not alter it.
double spkdrv_player_length(const spkdrv_player* p) {
  if (p == nullptr || p->engine.planned_calls() == 0) return -1;
  return static_cast<double>(p->engine.planned_frames()) / p->engine.settings().rate;
}

uint64_t spkdrv_player_length_frames(const spkdrv_player* p) { return p == nullptr ? 0 : p->engine.planned_frames(); }

// Tells what the analysis found in the song, so it stays 1 even when a loop count or a limit will
// end playback.
int32_t spkdrv_player_endless(const spkdrv_player* p) {
  if (p == nullptr) return -1;
  return p->engine.facts().endless ? 1 : 0;
}

double spkdrv_player_position(const spkdrv_player* p) { return p == nullptr ? -1 : p->engine.position(); }

int32_t spkdrv_player_end(const spkdrv_player* p) {
  if (p == nullptr) return -1;
  switch (p->engine.end()) {
    case End::kPlaying: return SPKDRV_END_PLAYING;
    case End::kSong: return SPKDRV_END_SONG;
    case End::kLoops: return SPKDRV_END_LOOPS;
    case End::kLimit: return SPKDRV_END_LIMIT;
    case End::kSafety: return SPKDRV_END_SAFETY;
  }
  return -1;
}

uint64_t spkdrv_player_notes_sounded(const spkdrv_player* p) { return p == nullptr ? 0 : p->engine.notes_sounded(); }

int32_t spkdrv_player_halt(spkdrv_player* p) {
  if (p == nullptr) return -1;
  p->engine.halt();
  return 0;
}

int32_t spkdrv_player_continue(spkdrv_player* p) {
  if (p == nullptr) return -1;
  p->engine.resume();
  return 0;
}

// The range is tested here because Engine::set_tempo passes the percentage on unchecked. For a
// song with an end of its own, the engine then drops the planned cap and keeps only the limit, if
// any.
int32_t spkdrv_player_set_tempo(spkdrv_player* p, int32_t percent, uint32_t ramp_ms) {
  if (p == nullptr || percent < spkdrv::player::kMinTempo || percent > spkdrv::player::kMaxTempo) return -1;
  p->engine.set_tempo(percent, ramp_ms);
  return 0;
}

int32_t spkdrv_player_tempo(const spkdrv_player* p) {
  return p == nullptr ? -1 : p->engine.tempo();
}

// Unlike the tempo, 0 is allowed, and the planned end is left alone.
int32_t spkdrv_player_set_volume(spkdrv_player* p, int32_t percent, uint32_t ramp_ms) {
  if (p == nullptr || percent < 0 || percent > spkdrv::player::kMaxVolume) return -1;
  p->engine.set_volume(percent, ramp_ms);
  return 0;
}

int32_t spkdrv_player_volume(const spkdrv_player* p) {
  return p == nullptr ? -1 : p->engine.volume();
}

// A result of 0 says only that the request was passed to the driver, whose answer is not looked
// at.
int32_t spkdrv_player_jump_to_marker(spkdrv_player* p, int32_t marker) {
  if (p == nullptr || marker < 0 || marker > 0xFFFF) return -1;
  p->engine.jump_to_marker(static_cast<std::uint32_t>(marker));
  return 0;
}

int32_t spkdrv_player_set_trigger_callback(spkdrv_player* p, spkdrv_trigger_fn fn, void* user) {
  if (p == nullptr) return -1;
  p->trigger = fn;
  p->trigger_user = user;
  // A null function detaches the tap. The tap gets the handle, not the caller's pointer, which
  // on_trigger adds itself.
  p->engine.set_trigger_tap(fn != nullptr ? on_trigger : nullptr, p);
  return 0;
}

// The engine calls the tap only when the divisor or the on/off state changes. Writes made while
// the song was being opened are past by the time a callback can be set.
int32_t spkdrv_player_set_speaker_callback(spkdrv_player* p, spkdrv_speaker_fn fn, void* user) {
  if (p == nullptr) return -1;
  p->speaker = fn;
  p->speaker_user = user;
  p->engine.set_speaker_tap(fn != nullptr ? on_speaker : nullptr, p);
  return 0;
}

// The engine reports a timer register of 0 as 65536, so 0 here stands for no tone and must not
// reach the division.
double spkdrv_divisor_hz(uint32_t divisor) { return divisor == 0 ? 0 : kClockHz / divisor; }

}  // extern "C"
