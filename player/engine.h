// The player: one song, one driver on the host stand-in, one speaker stream.
// Loading (the bytes told apart, checked and analysed), the channel choice,
// the plan of where the render ends, the transport and the event taps all
// live here; the C API (api.cpp) and the command line are thin layers on it.
//
// Everything that needs memory is made by the constructor: rendering,
// transport and the queries allocate nothing and take no lock afterwards.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/pcm.h"
#include "audio/speaker_stream.h"
#include "host/backend.h"
#include "host/environment.h"
#include "host/session.h"
#include "song/analysis.h"
#include "song/queue_watch.h"

namespace spkdrv::player {

// Why a song cannot be played, as the C API's results tell it (each is one
// spkdrv_result of include/spkdrv/player.h; the others, out of memory, busy
// and internal, are the C API's own).
enum class Fault : std::uint8_t {
  kArgument,    // a setting out of range (SPKDRV_ERROR_ARGUMENT)
  kNotASong,    // neither XMID nor Standard MIDI bytes
  kMalformed,   // a song whose bytes are damaged
  kTooLarge,    // over the size, event or time limits
  kNoSequence,  // no sequence of the number asked
  kRefused,     // the driver would not start the sequence
};

// The one error of the player: a song that cannot be played with the
// settings given; the message says what is wrong, offset (when known) at
// which byte of the song bytes.
struct LoadError : std::runtime_error {
  explicit LoadError(const std::string& message, Fault f = Fault::kMalformed,
                     std::optional<std::uint64_t> at = std::nullopt)
      : std::runtime_error(message), fault(f), offset(at) {}
  Fault fault;
  std::optional<std::uint64_t> offset;
};

constexpr std::int32_t kDefaultLoops = 2;
// Settings::channel for the top line: at each moment the highest note of all
// channels but percussion, on the speaker's channel.
constexpr std::int32_t kChannelTop = -1;
constexpr double kDefaultFadeSeconds = 5;
constexpr std::uint32_t kMinRate = 8'000;
constexpr std::uint32_t kMaxRate = 192'000;
constexpr std::int32_t kMinTempo = 1;
constexpr std::int32_t kMaxTempo = 1000;
constexpr std::int32_t kMaxVolume = 1000;
// The longest limit taken: a day.
constexpr double kMaxLimitSeconds = 24 * 3600.0;

struct Settings {
  std::uint32_t rate = 48'000;
  std::uint32_t sequence = 0;
  std::int32_t channel = 0;  // 0: the default choice (the tune); 1..16: that channel; kChannelTop
  std::uint16_t channels = 0;  // or several channels, as bits (bit 0: channel 1), with channel 0
  bool top_line = false;       // the top line of the channel(s) meant (song/speaker_line.h)
  std::int32_t tempo = 100;
  std::int32_t loops = kDefaultLoops;  // 0: endless songs play without end
  double fade = kDefaultFadeSeconds;   // before a loop or safety cut
  double limit = 0;                    // seconds; 0: none
  double limit_fade = 0;               // before a cut at the limit
  audio::SpeakerResponse speaker = audio::SpeakerResponse::kFlat;
  // Makes the driver build to play through; empty: the native driver.
  std::function<std::unique_ptr<host::DriverBackend>(host::HostEnvironment&)> make_backend;
};

// Checks settings; the message names the first bad one, empty when all are good.
std::string check(const Settings& s);

enum class End : std::uint8_t { kPlaying, kSong, kLoops, kLimit, kSafety };

// What the analysis of the song says before it plays.
struct SongFacts {
  std::uint32_t sequences = 0;
  std::array<std::uint32_t, 16> notes{};  // per channel index
  // Ticks to the end of track with loops followed, when the song ends.
  std::optional<std::uint64_t> ticks;
  // An endless loop: ticks before its start and of one pass.
  bool endless = false;
  std::uint64_t loop_start_ticks = 0, loop_pass_ticks = 0;
  std::string length_note;  // why the length is unknown
  // The driver's work in the busiest tick, at its most (song::SequenceReport).
  std::uint64_t busiest_tick_work = 0;
  std::uint64_t pass_ticks = 0;  // one pass of the stream to its end of track, loops not followed
  // The sequence's markers and the tick at which one pass of reading reaches each.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> marker_ticks;
};

using song::kMaxSequenceCount;

// The song model of song bytes (Standard MIDI converted to the XMID image
// the driver plays), indexed once; LoadError when they are no song. A model
// is never changed, so the players of a batch share one.
std::shared_ptr<const song::Song> open_song(const std::uint8_t* data, std::size_t size);

// Sequences in song bytes; LoadError when they are no song.
std::uint32_t sequence_count(const std::uint8_t* data, std::size_t size);
std::uint32_t sequence_count(const song::Song& model);

// A song as the driver plays it: the model of the XMID image (Standard MIDI
// converted; for the top line, the rewritten file of one sequence), the
// sequence in it and its FORM, the channel index (0-15) swapped onto the
// speaker's channel, and why.
struct Song {
  std::shared_ptr<const song::Song> model;
  std::shared_ptr<const song::Song> arrangement;  // for the top line: the song's own model
  const std::vector<std::uint8_t>& xmid() const { return model->bytes(); }
  std::uint32_t sequence = 0;
  std::uint32_t form = 0;  // file offset of the sequence's FORM XMID
  std::uint32_t channel = 1;
  std::string channel_reason;
  std::string channel_scores;  // the default choice's table of scores, one line a channel
  std::vector<std::string> read_warnings;  // the rules the song file bent as it was read
  std::shared_ptr<const song::NotePlaces> places;  // of the sequence played, for the note queue's watch
  SongFacts facts;  // of that sequence of that image; `sequences` counts the file's
};

// Loads sequence `sequence` of song bytes for a channel setting (0: the
// default choice, 1..16, kChannelTop; `channels` and `top_line` as in
// Settings). LoadError when it cannot be played.
Song load_song(const std::uint8_t* data, std::size_t size, std::uint32_t sequence, std::int32_t channel,
               std::uint16_t channels = 0, bool top_line = false);
Song load_song(std::shared_ptr<const song::Song> model, std::uint32_t sequence, std::int32_t channel,
               std::uint16_t channels = 0, bool top_line = false);

struct SpeakerEvent {
  std::uint64_t clock = 0;
  std::uint32_t divisor = 0;  // 0: no count loaded yet
  bool on = false;
  bool operator==(const SpeakerEvent&) const = default;
};
using SpeakerTap = void (*)(void* user, const SpeakerEvent& event);
using TriggerTap = void (*)(void* user, std::int32_t value, std::uint64_t clock);

class Engine {
 public:
  // Copies and checks the song bytes, starts the sequence. LoadError for a
  // song that cannot be played, or (Fault::kArgument) for bad settings;
  // whatever make_backend throws.
  Engine(const std::uint8_t* data, std::size_t size, const Settings& settings);
  // The same on a song model already made (open_song).
  Engine(std::shared_ptr<const song::Song> model, const Settings& settings);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Up to `frames` samples; fewer only at the end, then 0.
  std::size_t render(float* out, std::size_t frames);
  std::size_t render(std::int16_t* out, std::size_t frames);
  std::size_t skip(std::size_t frames);
  // Runs up to `calls` service calls without making sound, for a player
  // whose speaker is elsewhere (the speaker tap tells it every change);
  // returns how many ran, 0 once the song is over. An engine plays either
  // so or through render() and skip(), not both (std::logic_error).
  std::uint64_t run_silently(std::uint64_t calls);

  // ---- transport ----
  // A halt, a tempo change and a jump move the song's end; the length
  // follows them (see length_calls). A song that ends by itself is then cut
  // only by the limit, not by the safety cap; an endless one still plays
  // its loops, at the tempo in force.
  void halt();
  void resume();
  bool halted() const { return halted_; }
  void set_tempo(std::int32_t percent, std::uint32_t ramp_ms);
  std::int32_t tempo() const;
  void set_volume(std::int32_t percent, std::uint32_t ramp_ms);
  std::int32_t volume() const;
  void jump_to_marker(std::uint32_t marker);
  // Starts the song again at the tempo and volume in force, and plays on
  // without handing out samples or events to `seconds` of the clock below
  // (rounded down to a service call), or to the end; a halt stays. The
  // samples that follow are those a render from the start at that tempo
  // gives there. Allocates: it builds the driver and the stream anew.
  void seek(double seconds);

  // ---- taps (called from inside render) ----
  void set_speaker_tap(SpeakerTap tap, void* user) {
    speaker_tap_ = tap;
    speaker_user_ = user;
  }
  void set_trigger_tap(TriggerTap tap, void* user) {
    trigger_tap_ = tap;
    trigger_user_ = user;
  }

  // ---- queries ----
  const Settings& settings() const { return settings_; }
  const SongFacts& facts() const { return song_.facts; }
  std::uint32_t channel() const { return song_.channel + 1; }  // 1..16
  const std::string& channel_reason() const { return song_.channel_reason; }
  const std::string& channel_scores() const { return song_.channel_scores; }
  const std::vector<std::string>& read_warnings() const { return song_.read_warnings; }
  // Service calls the render lasts (0: without end), and its end if no
  // transport call changes it.
  std::uint64_t planned_calls() const { return planned_calls_; }
  End planned_end() const { return planned_end_; }
  // The clock: samples rendered since the start (or the seek) while the
  // sequence was not halted, so that it stands still during a halt.
  std::uint64_t position_frames() const;
  double position() const;  // position_frames in seconds
  // Service calls of that clock the whole render lasts, with what the
  // transport did so far (0: without end): the calls played, and the rest
  // of the song at the tempo in force (a ramp counted at its mean) up to
  // its end, or its last loop and fade; a limit cuts it.
  std::uint64_t length_calls() const;
  // Whether the render's length is known before it ends: the song's own
  // end (or loops, or the limit, whichever cuts it) was worked out, and no
  // tick of it holds more work than a service call reads (the rest would
  // be read in the next call, which makes the song longer than its ticks).
  bool length_known() const;
  // length_calls in samples (0: without end, or not known); planned_frames()
  // until a transport call.
  std::uint64_t length_frames() const;
  // Samples of the whole render with no transport call (0: without end).
  std::uint64_t planned_frames() const;
  // Samples made; after run_silently, the samples a render would have made
  // by now (its whole length once the song is over).
  std::uint64_t frames_rendered() const;
  std::uint64_t calls() const { return run_->session->calls(); }
  End end() const;
  std::uint64_t notes_sounded() const { return run_->probe.notes; }
  // Notes the full note queue cut short or dropped so far (song/queue_watch.h).
  std::uint64_t notes_cut() const { return run_->watch->cut(); }
  std::uint64_t notes_dropped() const { return run_->watch->dropped(); }
  bool finished() const;

 private:
  struct Probe final : host::TraceSink {
    std::uint64_t notes = 0;
    void message(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) override;
    void port_write(std::uint16_t, std::uint8_t) override {}
    void callback(std::uint32_t, std::uint32_t) override {}
  };
  // The session's speaker changes to the tap.
  struct Listener final : host::SessionListener {
    Engine* engine = nullptr;
    void speaker_changed(const host::SpeakerChange& change) override;
  };
  // One start of the song: the session (the driver on its host, the serve
  // loop and the time) and the speaker stream hearing its timer (made
  // after the session, and gone before it).
  struct Run {
    Probe probe;
    Listener listener;
    std::unique_ptr<song::QueueWatch> watch;  // outlives the session it watches
    std::unique_ptr<host::Session> session;
    std::unique_ptr<audio::SpeakerStream> stream;
    std::uint32_t handle = 0;
    bool sounding = true;  // render() and skip(), not run_silently()
    bool silent_end = false, silent_cut = false;
  };

  // A new run at a tempo, with the plan for it; reset_clock then makes it the clock's start.
  std::unique_ptr<Run> start(std::int32_t tempo);
  void reset_clock(std::int32_t tempo);
  static std::uint32_t call(Run& run, std::uint32_t number, std::initializer_list<std::uint32_t> args);
  std::uint32_t call(std::uint32_t number, std::initializer_list<std::uint32_t> args) const;
  bool serve(Run& run);
  static SpeakerEvent speaker_now(const Run& run);
  void plan(std::int32_t tempo);
  void timing_changed();
  std::uint64_t total_ticks() const;  // to the planned end (loops counted); 0: unknown
  std::uint64_t limit_left() const;   // the limit in calls of the clock; 0: none
  std::size_t pull(float* out, std::size_t frames);

  Settings settings_;
  Song song_;
  std::uint64_t planned_calls_ = 0;
  End planned_end_ = End::kSong;

  std::unique_ptr<Run> run_;
  bool halted_ = false;
  bool song_over_ = false;  // seq_state said the sequence ended
  bool seeking_ = false;    // taps are quiet
  bool retimed_ = false;    // a transport call moved the end
  std::vector<float> scratch_;
  // The clock's bookkeeping since the start: calls played and halted,
  // tempo summed over the calls played (ticks x 100), samples while halted.
  std::uint64_t played_calls_ = 0, halted_calls_ = 0, tempo_sum_ = 0, halted_frames_ = 0;
  std::int32_t tempo_now_ = 100, tempo_target_ = 100;
  std::uint64_t ramp_end_call_ = 0;  // played call at which a ramp reaches its target
  std::uint64_t jumped_total_ = 0;   // after a jump in a song that ends: ticks to its end from the start of a pass

  SpeakerEvent speaker_{};
  SpeakerTap speaker_tap_ = nullptr;
  void* speaker_user_ = nullptr;
  TriggerTap trigger_tap_ = nullptr;
  void* trigger_user_ = nullptr;
};

// Every 16-bit writer converts with audio/pcm.h.
using audio::to_pcm16;

}  // namespace spkdrv::player
