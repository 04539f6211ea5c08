// The C API: argument checks, error text and exception walls around the
// engine. No exception leaves these functions.
#include <algorithm>
#include <array>
#include <thread>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "player/engine.h"
#include "player/song_bytes.h"
#include "spkdrv/player.h"

#ifndef SPKDRV_VERSION_TEXT
#error "the build defines SPKDRV_VERSION_TEXT"
#endif

// Lets C callers open a song from bytes, render or skip through it and steer it, by way of an
// opaque handle that owns one engine. Opening turns the caller's options into Settings, builds the
// engine inside attempt() and copies the outcome to memory of the caller, since a failed open
// leaves no handle to ask. Rendering, seeking and the control calls take an InUse mark first, then
// work on the engine, then leave their result and text in the handle through done(). The getters
// read the handle without that mark. Events go the other way: the engine calls on_trigger and
// on_speaker, which hand them to the caller's functions with PIT clocks turned into seconds.
static_assert(spkdrv::player::kMaxSongBytes == SPKDRV_MAX_SONG_BYTES, "one song limit");

// The opaque handle of the C API. Each callback is kept with its user pointer here, because the
// engine is given the handle itself as its user pointer and the on_ functions look up the rest.
struct spkdrv_player {
  spkdrv::player::Engine engine;
  spkdrv_trigger_fn trigger = nullptr;
  void* trigger_user = nullptr;
  spkdrv_speaker_fn speaker = nullptr;
  void* speaker_user = nullptr;
  // The last call's result and message; a fixed buffer, so that setting it
  // allocates nothing.
  spkdrv_result result = SPKDRV_OK;
  // Starts zeroed, so spkdrv_player_message gives an empty string before the first call. The
  // pointer it returns leads into this buffer, so the text changes with the next call that ends in
  // done().
  std::array<char, 256> message{};
  // The thread inside a call that changes the player, none when idle (InUse).
  std::atomic<std::thread::id> user{};

  // The engine is built in the initializer, so a song it rejects throws out of the constructor and
  // no half-made handle exists.
  spkdrv_player(const std::uint8_t* data, std::size_t size, const spkdrv::player::Settings& s)
      : engine(data, size, s) {}
};

namespace {

using spkdrv::player::End;
using spkdrv::player::Fault;
using spkdrv::player::Settings;

constexpr double kClockHz = spkdrv::audio::kPitClockHz;

void set_error(char* error, std::size_t size, const char* message) {
  if (error == nullptr || size == 0) return;
  // The text goes through "%s" because messages may hold a percent sign, as "tempo is outside 1 to
  // 1000 %" does. A text too long for the buffer is cut to size - 1 characters and still ends in a
  // zero.
  std::snprintf(error, size, "%s", message);
}

static_assert(std::atomic<std::thread::id>::is_always_lock_free, "the in-use mark takes no lock");

// Marks the player in use for one call that changes it. A second thread that
// calls in meanwhile is told (busy) and touches nothing, not even the last
// result; a call from the same thread (a callback inside render) goes in.
class InUse {
 public:
  explicit InUse(spkdrv_player* p) : p_(p) {
    std::thread::id idle{};
    const std::thread::id me = std::this_thread::get_id();
    // A failed exchange writes the holder's id into idle, and that tells the two failures apart:
    // the holder is this thread (a nested call, neither owner nor busy) or another one (busy).
    // Acquire pairs with the release in the destructor, so a thread that takes the mark sees all
    // that the previous holder wrote.
    if (p_->user.compare_exchange_strong(idle, me, std::memory_order_acquire)) {
      owner_ = true;
    } else {
      busy_ = idle != me;
    }
  }
  ~InUse() {
    // Only the call that set the mark clears it. A nested call from a callback leaves it in place,
    // or other threads could enter while the outer render is still running.
    if (owner_) p_->user.store(std::thread::id{}, std::memory_order_release);
  }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;
  bool busy() const { return busy_; }

 private:
  spkdrv_player* p_;
  bool owner_ = false;
  bool busy_ = false;
};

// The default empty message wipes the text of an earlier failure. When a callback makes a nested
// call, the outer render runs done() last, so its result is the one that stays.
spkdrv_result done(spkdrv_player* p, spkdrv_result r, const char* message = "") {
  p->result = r;
  set_error(p->message.data(), p->message.size(), message);
  return r;
}

// How a call that makes no player went, before it is copied out.
struct Outcome {
  spkdrv_result result = SPKDRV_OK;
  std::int64_t offset = -1;
  std::string message;
};

void report(const Outcome& o, spkdrv_status* status) {
  if (status == nullptr) return;
  status->result = o.result;
  status->reserved = 0;
  // attempt() passes on an offset for whatever LoadError carries one, but it is reported for
  // malformed songs only: a too large song with offset 12 still gives -1.
  status->offset = o.result == SPKDRV_ERROR_MALFORMED ? o.offset : -1;
  set_error(status->message, sizeof status->message, o.message.c_str());
}

spkdrv_result result_of(Fault f) {
  // There is no default case, so a compiler's switch warnings can point out a Fault added later
  // without a result. The return below catches values that match no enumerator.
  switch (f) {
    case Fault::kArgument: return SPKDRV_ERROR_ARGUMENT;
    case Fault::kNotASong: return SPKDRV_ERROR_NOT_A_SONG;
    case Fault::kMalformed: return SPKDRV_ERROR_MALFORMED;
    case Fault::kTooLarge: return SPKDRV_ERROR_TOO_LARGE;
    case Fault::kNoSequence: return SPKDRV_ERROR_NO_SEQUENCE;
    case Fault::kRefused: return SPKDRV_ERROR_REFUSED;
  }
  return SPKDRV_ERROR_INTERNAL;
}

// Runs f; what it throws becomes a result, so that no exception leaves the C API.
template <class F>
Outcome attempt(F&& f) {
  // The order of the handlers matters: bad_alloc, invalid_argument and length_error all derive
  // from std::exception, so after its handler they would never be reached and would come out as
  // internal faults.
  try {
    f();
    return {};
  } catch (const spkdrv::player::LoadError& e) {
    // Gets the same "options: " prefix as the texts of read_options(), so a bad option reads alike
    // whether it is found before or during construction.
    if (e.fault == spkdrv::player::Fault::kArgument) return {SPKDRV_ERROR_ARGUMENT, -1, std::string("options: ") + e.what()};
    return {result_of(e.fault), e.offset ? static_cast<std::int64_t>(*e.offset) : -1, e.what()};
  } catch (const std::bad_alloc&) {
    return {SPKDRV_ERROR_NO_MEMORY, -1, "out of memory"};
  } catch (const std::invalid_argument& e) {
    return {SPKDRV_ERROR_ARGUMENT, -1, std::string("options: ") + e.what()};
  } catch (const std::length_error& e) {
    return {SPKDRV_ERROR_TOO_LARGE, -1, e.what()};
  } catch (const std::exception& e) {
    return {SPKDRV_ERROR_INTERNAL, -1, e.what()};
  } catch (...) {
    return {SPKDRV_ERROR_INTERNAL, -1, "unknown failure"};
  }
}

// The caller's options are read up to this many bytes at the most.
constexpr std::uint32_t kMaxStructSize = 1024;

// Options as far as the caller's struct_size reaches; the rest keep their
// defaults. The rule is written at spkdrv_player_options in the header.
std::string read_struct(const spkdrv_player_options* o, spkdrv_player_options& full) {
  // The bytes before fade_ms are the least a caller must give. With struct_size equal to this,
  // fade_ms and the fields after it are not read from the caller and keep their defaults.
  constexpr std::size_t kFirstVersion = offsetof(spkdrv_player_options, fade_ms);
  constexpr std::size_t kField = sizeof(std::int32_t);  // every field is 4 bytes
  static_assert(sizeof(spkdrv_player_options) % kField == 0);
  // Nothing but struct_size is read until it has passed the checks below, since it alone tells how
  // much memory the caller really has.
  const std::uint32_t size = o->struct_size;
  const std::string known = std::to_string(sizeof full);
  if (size < kFirstVersion)
    return "struct_size " + std::to_string(size) + " is less than the " + std::to_string(kFirstVersion) +
           " bytes of the first spkdrv_player_options (call spkdrv_player_options_init)";
  if (size > kMaxStructSize)
    return "struct_size " + std::to_string(size) + " is over " + std::to_string(kMaxStructSize) +
           " bytes: not the size of an spkdrv_player_options (call spkdrv_player_options_init)";
  // A size two bytes into a field would copy half of it and leave a mix of the caller's bytes and
  // the default's.
  if (size < sizeof full && size % kField != 0)
    return "struct_size " + std::to_string(size) + " ends inside a field of spkdrv_player_options";
  // A caller built against a longer struct is accepted while the fields unknown here are zero; a
  // set one is refused rather than silently ignored. The kMaxStructSize check above bounds how far
  // this loop reads when struct_size is garbage.
  if (size > sizeof full) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(o);
    for (std::size_t i = sizeof full; i < size; ++i)
      if (bytes[i] != 0)
        return "struct_size " + std::to_string(size) + ": byte " + std::to_string(i) + " is not zero, but this library (" +
               SPKDRV_VERSION_TEXT + ") knows only the first " + known +
               " bytes of spkdrv_player_options: an option it does not have is set";
  }
  // Copies over the defaults already in full, so only the fields the caller has are replaced. The
  // copy also brings in the caller's struct_size, which is why it is set again afterwards.
  std::memcpy(&full, o, std::min<std::size_t>(size, sizeof full));
  full.struct_size = sizeof full;
  return {};
}

// Returns the reason the options are bad, or an empty string. NULL options mean all defaults.
// After a failure s may be partly filled and must not be used.
std::string read_options(const spkdrv_player_options* o, Settings& s) {
  spkdrv_player_options full;
  spkdrv_player_options_init(&full);
  if (o != nullptr)
    if (std::string bad = read_struct(o, full); !bad.empty()) return "options: " + bad;
  // Tested before the cast to unsigned below, where -1 would become 4294967295.
  if (full.sequence < 0) return "options: the sequence number is negative";
  if (full.speaker != SPKDRV_SPEAKER_FLAT && full.speaker != SPKDRV_SPEAKER_PC)
    return "options: speaker is neither SPKDRV_SPEAKER_FLAT nor SPKDRV_SPEAKER_PC";
  if (full.fade_ms < 0 || full.limit_ms < 0 || full.limit_fade_ms < 0) return "options: a time is negative";
  s.rate = full.sample_rate;
  s.sequence = static_cast<std::uint32_t>(full.sequence);
  s.channel = full.channel;
  // Tested before narrowing: 0x10000 would be cut to 0, the same as a mask that was never set.
  if (full.channels > 0xFFFF) return "options: channels has bits past channel 16";
  s.channels = static_cast<std::uint16_t>(full.channels);
  s.top_line = full.top_line != 0;
  s.tempo = full.tempo_percent;
  s.loops = full.loops;
  // Milliseconds to seconds; the divisor is a double, so 2500 gives 2.5 and not 2.
  s.fade = full.fade_ms / 1000.0;
  s.limit = full.limit_ms / 1000.0;
  s.limit_fade = full.limit_fade_ms / 1000.0;
  s.speaker = full.speaker == SPKDRV_SPEAKER_PC ? spkdrv::audio::SpeakerResponse::kPc
                                                : spkdrv::audio::SpeakerResponse::kFlat;
  if (const std::string bad = spkdrv::player::check(s); !bad.empty()) return "options: " + bad;
  return {};
}

// The bytes as a song: the reason they are none, or nothing.
std::string check_bytes(const void* data, std::size_t size) {
  if (data == nullptr) return "no song bytes (NULL)";
  if (size == 0) return "no song bytes (size 0)";
  return {};
}

void on_trigger(void* user, std::int32_t value, std::uint64_t clock) {
  auto* p = static_cast<spkdrv_player*>(user);
  // A clock equal to kClockHz is reported as 1.0 second.
  if (p->trigger != nullptr) p->trigger(p->trigger_user, value, static_cast<double>(clock) / kClockHz);
}

void on_speaker(void* user, const spkdrv::player::SpeakerEvent& e) {
  auto* p = static_cast<spkdrv_player*>(user);
  if (p->speaker == nullptr) return;
  // The event lives on this stack frame, so a callback that wants to keep it must copy it before
  // returning.
  const spkdrv_speaker_event out{e.clock, static_cast<double>(e.clock) / kClockHz, e.divisor, e.on ? 1 : 0};
  p->speaker(p->speaker_user, &out);
}

}  // namespace

extern "C" {

void spkdrv_player_options_init(spkdrv_player_options* o) {
  if (o == nullptr) return;
  // Takes the defaults from Settings, so the C options and the engine cannot drift apart.
  // read_options() starts from these values too.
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
  o->channels = 0;
  o->top_line = 0;
}

spkdrv_player* spkdrv_player_open_status(const void* data, size_t size, const spkdrv_player_options* options,
                                         spkdrv_status* status) {
  spkdrv_player* p = nullptr;
  Outcome o;
  Settings s;
  // The bytes are checked before the options, so when both are bad the status tells of the bytes.
  if (std::string bad = check_bytes(data, size); !bad.empty()) {
    o = {SPKDRV_ERROR_ARGUMENT, -1, bad};
  } else if (std::string bad_options = read_options(options, s); !bad_options.empty()) {
    o = {SPKDRV_ERROR_ARGUMENT, -1, bad_options};
  } else {
    // If the constructor throws, new frees the memory and p is never assigned, so the function
    // returns NULL with the reason in the status.
    o = attempt([&] { p = new spkdrv_player(static_cast<const std::uint8_t*>(data), size, s); });
  }
  report(o, status);
  return p;
}

spkdrv_player* spkdrv_player_open(const void* data, size_t size, const spkdrv_player_options* options, char* error,
                                  size_t error_size) {
  spkdrv_status status;
  // Passing a status of its own means report() fills every field that is read here. On success the
  // message is empty, so the caller's error buffer is cleared as well.
  spkdrv_player* p = spkdrv_player_open_status(data, size, options, &status);
  set_error(error, error_size, status.message);
  return p;
}

spkdrv_result spkdrv_player_result(const spkdrv_player* p) { return p == nullptr ? SPKDRV_ERROR_ARGUMENT : p->result; }

const char* spkdrv_player_message(const spkdrv_player* p) {
  return p == nullptr ? "no player (NULL)" : p->message.data();
}

// Takes a plain integer rather than the enum, so any number may be passed. The texts are literals
// and need no freeing.
const char* spkdrv_result_text(int32_t result) {
  switch (result) {
    case SPKDRV_OK: return "done";
    case SPKDRV_END_OF_SONG: return "the song is over";
    case SPKDRV_ERROR_ARGUMENT: return "bad argument";
    case SPKDRV_ERROR_NOT_A_SONG: return "the bytes are not a song";
    case SPKDRV_ERROR_MALFORMED: return "the song is damaged";
    case SPKDRV_ERROR_TOO_LARGE: return "the song is too large";
    case SPKDRV_ERROR_NO_SEQUENCE: return "no such sequence";
    case SPKDRV_ERROR_NO_MEMORY: return "out of memory";
    case SPKDRV_ERROR_BUSY: return "the player is in use by another call";
    case SPKDRV_ERROR_REFUSED: return "the driver refused the sequence";
    case SPKDRV_ERROR_INTERNAL: return "internal fault";
    default: return "unknown result";
  }
}

}  // extern "C"

namespace {

// A render's frames, with its result left in the player.
template <class F>
size_t rendered(spkdrv_player* p, bool has_buffer, size_t frames, F&& render) {
  if (!has_buffer) {
    done(p, SPKDRV_ERROR_ARGUMENT, "no buffer (NULL)");
    return 0;
  }
  size_t got = 0;
  const Outcome o = attempt([&] { got = render(); });
  // A failure counts as no frames, even if part of the buffer was already written.
  if (o.result != SPKDRV_OK) {
    done(p, o.result, o.message.c_str());
    return 0;
  }
  // A short count means the song ended: 600 frames for 1024 asked returns 600 with
  // SPKDRV_END_OF_SONG. A full count gives SPKDRV_OK even if those were the last frames. A request
  // for 0 frames can never fall short, so the engine is asked instead.
  if (got < frames || (frames == 0 && p->engine.finished()))
    done(p, SPKDRV_END_OF_SONG, "the song is over");
  else
    done(p, SPKDRV_OK);
  return got;
}

}  // namespace

extern "C" {

size_t spkdrv_player_render_s16(spkdrv_player* p, int16_t* out, size_t frames) {
  if (p == nullptr) return 0;
  const InUse in_use(p);
  // Returns 0 without touching the result, which belongs to the other thread's call; 0 frames
  // alone therefore does not mean the song is over.
  if (in_use.busy()) return 0;
  return rendered(p, out != nullptr, frames, [&] { return p->engine.render(out, frames); });
}

size_t spkdrv_player_render_f32(spkdrv_player* p, float* out, size_t frames) {
  if (p == nullptr) return 0;
  const InUse in_use(p);
  if (in_use.busy()) return 0;
  return rendered(p, out != nullptr, frames, [&] { return p->engine.render(out, frames); });
}

size_t spkdrv_player_skip(spkdrv_player* p, size_t frames) {
  if (p == nullptr) return 0;
  const InUse in_use(p);
  if (in_use.busy()) return 0;
  // Skipping has no buffer to check, so has_buffer is simply true; the end of the song is reported
  // as for a render.
  return rendered(p, true, frames, [&] { return p->engine.skip(frames); });
}

// Takes no in-use mark, so it must come after every other call on the player has returned, and not
// from inside a callback. NULL does nothing.
void spkdrv_player_close(spkdrv_player* p) { delete p; }

const char* spkdrv_version(void) { return SPKDRV_VERSION_TEXT; }

int32_t spkdrv_version_number(void) { return SPKDRV_VERSION; }

int32_t spkdrv_sequence_count_status(const void* data, size_t size, spkdrv_status* status) {
  std::uint32_t count = 0;
  Outcome o;
  if (std::string bad = check_bytes(data, size); !bad.empty())
    o = {SPKDRV_ERROR_ARGUMENT, -1, bad};
  else
    o = attempt([&] { count = spkdrv::player::sequence_count(static_cast<const std::uint8_t*>(data), size); });
  report(o, status);
  // One return value carries either the count or, on failure, the result code itself.
  return o.result == SPKDRV_OK ? static_cast<int32_t>(count) : o.result;
}

int32_t spkdrv_sequence_count(const void* data, size_t size) { return spkdrv_sequence_count_status(data, size, nullptr); }

int32_t spkdrv_player_channel(const spkdrv_player* p) {
  return p == nullptr ? -1 : static_cast<int32_t>(p->engine.channel());
}

const char* spkdrv_player_channel_reason(const spkdrv_player* p) {
  return p == nullptr ? "" : p->engine.channel_reason().c_str();
}

double spkdrv_player_length(const spkdrv_player* p) {
  // -1 stands for no length to give. Otherwise 96000 frames at a rate of 48000 come out as 2.0
  // seconds.
  if (p == nullptr || p->engine.planned_calls() == 0) return -1;
  return static_cast<double>(p->engine.length_frames()) / p->engine.settings().rate;
}

uint64_t spkdrv_player_length_frames(const spkdrv_player* p) { return p == nullptr ? 0 : p->engine.length_frames(); }

int32_t spkdrv_player_endless(const spkdrv_player* p) {
  if (p == nullptr) return -1;
  return p->engine.facts().endless ? 1 : 0;
}

double spkdrv_player_position(const spkdrv_player* p) { return p == nullptr ? -1 : p->engine.position(); }

spkdrv_result spkdrv_player_seek(spkdrv_player* p, double seconds) {
  if (p == nullptr) return SPKDRV_ERROR_ARGUMENT;
  const InUse in_use(p);
  if (in_use.busy()) return SPKDRV_ERROR_BUSY;
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(seconds >= 0 && seconds <= spkdrv::player::kMaxLimitSeconds))
    return done(p, SPKDRV_ERROR_ARGUMENT, "the time to seek to is outside 0 to 24 hours");
  const Outcome o = attempt([&] { p->engine.seek(seconds); });
  return done(p, o.result, o.message.c_str());
}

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
uint64_t spkdrv_player_notes_cut(const spkdrv_player* p) { return p == nullptr ? 0 : p->engine.notes_cut(); }
uint64_t spkdrv_player_notes_dropped(const spkdrv_player* p) { return p == nullptr ? 0 : p->engine.notes_dropped(); }

int32_t spkdrv_player_warning_count(const spkdrv_player* p) {
  return p == nullptr ? -1 : static_cast<int32_t>(p->engine.read_warnings().size());
}

const char* spkdrv_player_warning(const spkdrv_player* p, int32_t index) {
  if (p == nullptr || index < 0) return nullptr;
  const std::vector<std::string>& w = p->engine.read_warnings();
  // Gives NULL past the last warning, so a caller can count up from 0 until NULL.
  return static_cast<std::size_t>(index) < w.size() ? w[static_cast<std::size_t>(index)].c_str() : nullptr;
}

spkdrv_result spkdrv_player_halt(spkdrv_player* p) {
  if (p == nullptr) return SPKDRV_ERROR_ARGUMENT;
  const InUse in_use(p);
  // Returned directly and not through done(), which would overwrite the result while another
  // thread's call is using the player.
  if (in_use.busy()) return SPKDRV_ERROR_BUSY;
  p->engine.halt();
  return done(p, SPKDRV_OK);
}

spkdrv_result spkdrv_player_continue(spkdrv_player* p) {
  if (p == nullptr) return SPKDRV_ERROR_ARGUMENT;
  const InUse in_use(p);
  if (in_use.busy()) return SPKDRV_ERROR_BUSY;
  p->engine.resume();
  return done(p, SPKDRV_OK);
}

spkdrv_result spkdrv_player_set_tempo(spkdrv_player* p, int32_t percent, uint32_t ramp_ms) {
  if (p == nullptr) return SPKDRV_ERROR_ARGUMENT;
  const InUse in_use(p);
  if (in_use.busy()) return SPKDRV_ERROR_BUSY;
  if (percent < spkdrv::player::kMinTempo || percent > spkdrv::player::kMaxTempo)
    return done(p, SPKDRV_ERROR_ARGUMENT, "tempo is outside 1 to 1000 %");
  p->engine.set_tempo(percent, ramp_ms);
  return done(p, SPKDRV_OK);
}

int32_t spkdrv_player_tempo(const spkdrv_player* p) {
  return p == nullptr ? -1 : p->engine.tempo();
}

spkdrv_result spkdrv_player_set_volume(spkdrv_player* p, int32_t percent, uint32_t ramp_ms) {
  if (p == nullptr) return SPKDRV_ERROR_ARGUMENT;
  const InUse in_use(p);
  if (in_use.busy()) return SPKDRV_ERROR_BUSY;
  if (percent < 0 || percent > spkdrv::player::kMaxVolume)
    return done(p, SPKDRV_ERROR_ARGUMENT, "volume is outside 0 to 1000 %");
  p->engine.set_volume(percent, ramp_ms);
  return done(p, SPKDRV_OK);
}

int32_t spkdrv_player_volume(const spkdrv_player* p) {
  return p == nullptr ? -1 : p->engine.volume();
}

spkdrv_result spkdrv_player_jump_to_marker(spkdrv_player* p, int32_t marker) {
  if (p == nullptr) return SPKDRV_ERROR_ARGUMENT;
  const InUse in_use(p);
  if (in_use.busy()) return SPKDRV_ERROR_BUSY;
  // Checks the number only: SPKDRV_OK does not tell whether the song has such a marker.
  if (marker < 0 || marker > 0xFFFF) return done(p, SPKDRV_ERROR_ARGUMENT, "marker is outside 0 to 65535");
  p->engine.jump_to_marker(static_cast<std::uint32_t>(marker));
  return done(p, SPKDRV_OK);
}

spkdrv_result spkdrv_player_set_trigger_callback(spkdrv_player* p, spkdrv_trigger_fn fn, void* user) {
  if (p == nullptr) return SPKDRV_ERROR_ARGUMENT;
  const InUse in_use(p);
  if (in_use.busy()) return SPKDRV_ERROR_BUSY;
  p->trigger = fn;
  p->trigger_user = user;
  // The engine gets the handle, not the caller's user pointer, which on_trigger passes along. A
  // NULL function removes the tap from the engine altogether.
  p->engine.set_trigger_tap(fn != nullptr ? on_trigger : nullptr, p);
  return done(p, SPKDRV_OK);
}

spkdrv_result spkdrv_player_set_speaker_callback(spkdrv_player* p, spkdrv_speaker_fn fn, void* user) {
  if (p == nullptr) return SPKDRV_ERROR_ARGUMENT;
  const InUse in_use(p);
  if (in_use.busy()) return SPKDRV_ERROR_BUSY;
  p->speaker = fn;
  p->speaker_user = user;
  p->engine.set_speaker_tap(fn != nullptr ? on_speaker : nullptr, p);
  return done(p, SPKDRV_OK);
}

// Halving the divisor doubles the pitch. 0 gives 0 Hz instead of a division by zero.
double spkdrv_divisor_hz(uint32_t divisor) { return divisor == 0 ? 0 : kClockHz / divisor; }

}  // extern "C"
