#include "player/engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "formats/detect.h"
#include "frame/function_numbers.h"
#include "sequencer/sequencer.h"
#include "player/song_bytes.h"
#include "song/sequence_events.h"
#include "song/speaker_line.h"

namespace spkdrv::player {

namespace {

constexpr std::uint32_t kSpeakerChannel = 1;  // the channel index the driver sounds
// Samples made per step of a render: bounds what the renderer buffers, so
// that a render of any size fits in what the constructor reserved.
constexpr std::size_t kChunk = 4096;
// A finite song that has not ended by twice its length and a minute more
// is cut: the analysis was wrong about it (a trigger or a passage the
// sequencer spreads over more ticks). A song whose length cannot be worked
// out plays this long at the most.
constexpr std::uint64_t kSafetySlackCalls = 60 * audio::kServiceHz;
constexpr double kUnknownLengthSeconds = 30 * 60;

std::uint64_t seconds_to_calls(double seconds) {
  return static_cast<std::uint64_t>(std::llround(seconds * audio::kServiceHz));
}

// Service calls that end by the limit: a cut never comes after it. At least
// one, so that a limit shorter than a call still plays one.
std::uint64_t limit_calls(double limit_seconds) {
  const double calls = std::floor(limit_seconds * audio::kServiceHz + 1e-9);
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(calls));
}

// Service calls until `ticks` ticks have passed at a relative tempo: each
// call adds the tempo to an accumulator and makes a tick per 100.
std::uint64_t calls_for_ticks(std::uint64_t ticks, std::int32_t tempo) {
  const auto t = static_cast<std::uint64_t>(tempo);
  return (ticks * 100 + t - 1) / t;
}

// A fault the song model found: in bytes of no known format, they are no
// song. The one place where the song layer's errors become the player's.
bool known_format(const std::uint8_t* data, std::size_t size) {
  return formats::detect_format(data, size).format != formats::SongFormat::unknown;
}
bool known_format(const std::vector<std::uint8_t>& xmid) { return known_format(xmid.data(), xmid.size()); }

LoadError song_fault(const song::SongError& e, bool known) {
  if (e.kind == song::SongError::Kind::kNoSequence) return LoadError(e.what(), Fault::kNoSequence);
  return LoadError(e.what(), known ? Fault::kMalformed : Fault::kNotASong);
}

SongFacts song_facts(std::uint32_t sequences, const song::Sequence& seq) {
  const song::SequenceReport& s = seq.report;
  SongFacts f;
  f.sequences = sequences;
  f.notes = s.notes;
  f.ticks = s.played_ticks;
  if (s.endless_loop) {
    f.endless = true;
    f.loop_start_ticks = s.endless_loop->start_tick;
    f.loop_pass_ticks = s.endless_loop->pass_ticks;
  }
  f.length_note = s.played_note;
  f.busiest_tick_work = s.busiest_tick_work;
  f.pass_ticks = s.ticks;
  for (const song::MarkerEntry& m : seq.markers) f.marker_ticks.emplace_back(m.id, m.tick);
  return f;
}

}  // namespace

std::string check(const Settings& s) {
  if (s.rate < kMinRate || s.rate > kMaxRate)
    return "sample rate " + std::to_string(s.rate) + " Hz is outside 8000 to 192000";
  if (s.channel < kChannelTop || s.channel > 16)
    return "channel " + std::to_string(s.channel) + " is outside 1 to 16 (0: the default choice, -1: the top line)";
  if (s.channels != 0 && s.channel != 0) return "a channel and a list of channels are both given";
  if (s.channels != 0 && (s.channels & (s.channels - 1)) != 0 && !s.top_line)
    return "a list of channels plays only as its top line";
  if (s.tempo < kMinTempo || s.tempo > kMaxTempo) return "tempo " + std::to_string(s.tempo) + " % is outside 1 to 1000";
  if (s.loops < 0 || s.loops > 1000) return "loops " + std::to_string(s.loops) + " is outside 0 to 1000";
  if (!(s.fade >= 0 && s.fade <= 60)) return "fade is outside 0 to 60 seconds";
  if (!(s.limit_fade >= 0 && s.limit_fade <= 60)) return "fade at the limit is outside 0 to 60 seconds";
  if (!(s.limit >= 0 && s.limit <= kMaxLimitSeconds)) return "limit is outside 0 to 24 hours";
  if (s.limit > 0 && s.limit_fade > s.limit) return "the fade at the limit is longer than the limit";
  return {};
}

std::shared_ptr<const song::Song> open_song(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> warnings;
  try {
    std::vector<std::uint8_t> xmid = song_to_xmid(data, size, &warnings);
    return std::make_shared<const song::Song>(std::move(xmid), std::move(warnings));
  } catch (const song::SongError& e) {
    // Bytes other than Standard MIDI come through the conversion as they are.
    throw song_fault(e, known_format(data, size));
  }
}

Song load_song(const std::uint8_t* data, std::size_t size, std::uint32_t sequence, std::int32_t channel,
               std::uint16_t channels, bool top_line) {
  return load_song(open_song(data, size), sequence, channel, channels, top_line);
}

Song load_song(std::shared_ptr<const song::Song> model, std::uint32_t sequence, std::int32_t channel,
               std::uint16_t channels, bool top_line) {
  Song out;
  out.sequence = sequence;
  out.model = model;
  out.read_warnings = model->read_warnings();
  try {
    const song::Sequence seq = song::read_sequence(*model, sequence);
    out.form = seq.report.offset;
    out.facts = song_facts(model->sequence_count(), seq);
    out.places = std::make_shared<const song::NotePlaces>(song::note_places(seq));
    song::SpeakerLine line = song::speaker_line(seq, song::channel_request(channel, channels, top_line));
    out.channel = line.channel;
    out.channel_reason = std::move(line.reason);
    out.channel_scores = std::move(line.scores);
    if (!line.file.empty()) {
      // A top line is a rewritten file of one sequence on the speaker's channel.
      out.arrangement = std::move(model);
      out.model = std::make_shared<const song::Song>(std::move(line.file));
      out.sequence = 0;
      out.form = out.model->form(0);
      const song::Sequence line_seq = song::read_sequence(*out.model, 0);
      out.facts = song_facts(out.facts.sequences, line_seq);
      out.places = std::make_shared<const song::NotePlaces>(song::note_places(line_seq));
    }
  } catch (const song::SongError& e) {
    throw song_fault(e, known_format(out.model->bytes()));
  }
  return out;
}

std::uint32_t sequence_count(const song::Song& model) {
  try {
    // The faults of the first sequence too.
    (void)model.report(0);
  } catch (const song::SongError& e) {
    throw song_fault(e, known_format(model.bytes()));
  }
  return model.sequence_count();
}

std::uint32_t sequence_count(const std::uint8_t* data, std::size_t size) { return sequence_count(*open_song(data, size)); }

void Engine::Probe::message(std::uint8_t status, std::uint8_t, std::uint8_t data2) {
  if (status == (0x90 | kSpeakerChannel) && data2 > 0) ++notes;
}

Engine::Engine(const std::uint8_t* data, std::size_t size, const Settings& settings)
    : Engine(check(settings).empty() ? open_song(data, size) : nullptr, settings) {}

Engine::Engine(std::shared_ptr<const song::Song> model, const Settings& settings) : settings_(settings) {
  if (const std::string bad = check(settings_); !bad.empty()) throw LoadError(bad, Fault::kArgument);
  song_ = load_song(std::move(model), settings_.sequence, settings_.channel, settings_.channels, settings_.top_line);
  scratch_.resize(kChunk);
  run_ = start(settings_.tempo);
  reset_clock(settings_.tempo);
}

Engine::~Engine() = default;

std::unique_ptr<Engine::Run> Engine::start(std::int32_t tempo) {
  plan(tempo);
  auto run = std::make_unique<Run>();
  audio::StreamSettings st;
  st.render.rate = settings_.rate;
  st.render.speaker = settings_.speaker;
  st.fade_look_ahead = false;  // the plan says in advance whether a cut comes
  st.max_calls = planned_calls_;
  if (planned_end_ == End::kSong) {
    // The cap only guards against a wrong length; nothing fades before it.
    st.max_calls = planned_calls_ * 2 + kSafetySlackCalls;
    if (settings_.limit > 0) st.max_calls = std::min(st.max_calls, limit_calls(settings_.limit));
  } else if (planned_end_ == End::kLimit) {
    st.fade_seconds = settings_.limit_fade;
  } else {
    st.fade_seconds = settings_.fade;
  }
  Run* r = run.get();
  run->session = std::make_unique<host::Session>(settings_.make_backend);
  host::Session& session = *run->session;
  // The stream hears the simulated PC's timer; its clock is the session's
  // count of service calls.
  run->stream = std::make_unique<audio::SpeakerStream>(
      st, session.env().pc.timer(), [this, r] { return serve(*r); }, [r] { return r->session->calls(); });
  session.env().trace = &run->probe;
  run->listener.engine = this;
  session.add_listener(run->listener);
  const HostAddr trigger = session.env().define_callback("trigger", [this, &session](std::uint32_t, std::uint32_t value) {
    if (trigger_tap_ != nullptr && !seeking_)
      trigger_tap_(trigger_user_, static_cast<std::int32_t>(value), audio::service_clock(session.calls()));
  });
  run->handle = session.start(song_.xmid(), song_.sequence, song_.channel, trigger, song_.form).handle;
  if (run->handle == kNoHandle)
    throw LoadError("sequence " + std::to_string(settings_.sequence) + " was refused by the driver", Fault::kRefused);
  run->watch = std::make_unique<song::QueueWatch>(session, song_.places);
  if (tempo != 100) call(*run, fn::kSeqTempoSet, {run->handle, static_cast<std::uint32_t>(tempo), 0});
  return run;
}

void Engine::reset_clock(std::int32_t tempo) {
  halted_ = false;
  song_over_ = false;
  retimed_ = false;
  played_calls_ = halted_calls_ = tempo_sum_ = halted_frames_ = 0;
  tempo_now_ = tempo_target_ = tempo;
  ramp_end_call_ = 0;
  jumped_total_ = 0;
  speaker_ = {};
}

void Engine::plan(std::int32_t tempo) {
  if (song_.facts.ticks) {
    // The end of track is read in the tick after the last interval.
    planned_calls_ = calls_for_ticks(*song_.facts.ticks + 1, tempo);
    planned_end_ = End::kSong;
  } else if (song_.facts.endless && settings_.loops == 0) {
    planned_calls_ = 0;
    planned_end_ = End::kPlaying;
  } else if (song_.facts.endless) {
    // Its passes, then the fade; a loop that never waits passes in no time
    // (the driver goes round it in every service call), so the fade is all
    // of it rather than the safety cap's half hour.
    planned_calls_ = calls_for_ticks(total_ticks(), tempo) + seconds_to_calls(settings_.fade);
    planned_end_ = End::kLoops;
  } else {
    planned_calls_ = seconds_to_calls(kUnknownLengthSeconds + settings_.fade);
    planned_end_ = End::kSafety;
  }
  if (settings_.limit > 0) {
    // A limit cuts a song that ends later; a song that does not end by
    // itself plays to the limit rather than to its loops.
    const std::uint64_t limit = limit_calls(settings_.limit);
    if (planned_end_ != End::kSong || limit < planned_calls_) {
      planned_calls_ = limit;
      planned_end_ = End::kLimit;
    }
  }
}

std::uint64_t Engine::total_ticks() const {
  if (jumped_total_ != 0) return jumped_total_;
  if (song_.facts.ticks) return *song_.facts.ticks + 1;
  if (song_.facts.endless)
    return song_.facts.loop_start_ticks + static_cast<std::uint64_t>(settings_.loops) * song_.facts.loop_pass_ticks;
  return 0;
}

std::uint64_t Engine::planned_frames() const {
  if (planned_calls_ == 0) return 0;
  return audio::SpeakerStream::length_in_samples(planned_calls_, planned_end_ != End::kSong, settings_.rate);
}

std::uint64_t Engine::limit_left() const {
  if (settings_.limit <= 0) return 0;
  // The limit is in calls since the start, halted ones too.
  const std::uint64_t limit = limit_calls(settings_.limit);
  return limit - std::min(limit, halted_calls_);
}

std::uint64_t Engine::length_calls() const {
  if (!retimed_ || planned_calls_ == 0 || planned_end_ == End::kSafety) return planned_calls_;
  const std::uint64_t limit = limit_left();
  // A song without a known end, or an endless one, plays to the limit.
  if (planned_end_ == End::kLimit && (total_ticks() == 0 || song_.facts.endless)) return limit;
  // The ticks still to play, at the tempo the driver goes to; a ramp still
  // running counts at the mean of where it is and where it goes.
  const std::uint64_t done = tempo_sum_;  // ticks x 100
  const std::uint64_t all = total_ticks() * 100;
  std::uint64_t rest = 0;
  if (all > done) {
    std::uint64_t left = all - done;
    if (ramp_end_call_ > played_calls_ && tempo_now_ != tempo_target_) {
      const std::uint64_t ramp = ramp_end_call_ - played_calls_;
      const auto mean = static_cast<std::uint64_t>(tempo_now_ + tempo_target_) / 2;
      const std::uint64_t in_ramp = ramp * mean;
      if (in_ramp >= left) return played_calls_ + (left + mean - 1) / mean;
      left -= in_ramp;
      rest = ramp;
    }
    const auto t = static_cast<std::uint64_t>(tempo_target_);
    rest += (left + t - 1) / t;
  }
  std::uint64_t calls = played_calls_ + rest;
  if (planned_end_ == End::kLoops) calls += seconds_to_calls(settings_.fade);
  if (limit > 0 && (planned_end_ == End::kLimit || limit < calls)) calls = std::min(calls, limit);
  return calls;
}

bool Engine::length_known() const {
  const SongFacts& f = song_.facts;
  // Without a worked-out end the song may end any time before the cap or
  // the limit.
  if (planned_end_ == End::kSafety || (!f.ticks && !f.endless)) return false;
  // An endless song is cut by the clock; so is every song at its limit.
  if (!f.ticks) return true;
  // A song planned to end in the very call of the limit is cut there when
  // its reading runs late; after a transport call the limit is not counted on.
  if (!retimed_ && planned_end_ == End::kLimit) return true;
  // A service call makes up to (tempo + 99) / 100 ticks, all on one budget
  // of work; after a transport call any tempo may have been in force.
  const std::int32_t tempo =
      retimed_ ? kMaxTempo : std::max({settings_.tempo, tempo_now_, tempo_target_});
  const auto ticks_per_call = static_cast<std::uint64_t>(tempo + 99) / 100;
  return f.busiest_tick_work * ticks_per_call < kMaxEventsPerServe;
}

std::uint64_t Engine::length_frames() const {
  if (!length_known()) return 0;
  if (!retimed_) return planned_frames();
  const std::uint64_t calls = length_calls();
  if (calls == 0) return 0;
  const bool cut = planned_end_ != End::kSong || (settings_.limit > 0 && calls >= limit_left());
  return audio::SpeakerStream::length_in_samples(calls, cut, settings_.rate);
}

std::uint32_t Engine::call(Run& run, std::uint32_t number, std::initializer_list<std::uint32_t> args) {
  return run.session->call(number, args);
}

std::uint32_t Engine::call(std::uint32_t number, std::initializer_list<std::uint32_t> args) const {
  return call(*run_, number, args);
}

bool Engine::serve(Run& run) {
  const bool playing = run.session->serve();
  if (halted_) {
    ++halted_calls_;
  } else {
    ++played_calls_;
    tempo_sum_ += static_cast<std::uint64_t>(tempo_now_);
    if (tempo_now_ != tempo_target_) tempo_now_ = static_cast<std::int32_t>(call(run, fn::kSeqTempoGet, {run.handle}));
  }
  song_over_ = !playing;
  return playing;
}

SpeakerEvent Engine::speaker_now(const Run& run) {
  const host::SpeakerChange& s = run.session->speaker();
  return SpeakerEvent{audio::service_clock(run.session->calls()), s.divisor, s.open};
}

void Engine::Listener::speaker_changed(const host::SpeakerChange& change) {
  Engine& e = *engine;
  if (e.speaker_tap_ == nullptr || e.seeking_) return;
  const SpeakerEvent now{audio::service_clock(change.call), change.divisor, change.open};
  if (now.divisor == e.speaker_.divisor && now.on == e.speaker_.on) return;
  e.speaker_ = now;
  e.speaker_tap_(e.speaker_user_, now);
}

std::uint64_t Engine::run_silently(std::uint64_t calls) {
  Run& run = *run_;
  if (run.stream->samples_written() > 0) throw std::logic_error("run_silently: the engine has rendered");
  run.sounding = false;
  run.stream->detach();
  std::uint64_t done = 0;
  for (; done < calls && !run.silent_end; ++done) {
    if (!serve(run)) {
      run.silent_end = true;
    } else if (run.stream->max_calls() > 0 && run.session->calls() >= run.stream->max_calls()) {
      run.silent_end = run.silent_cut = true;
    }
  }
  return done;
}

std::uint64_t Engine::position_frames() const {
  if (run_->sounding) return run_->stream->samples_written() - halted_frames_;
  return played_calls_ * settings_.rate / audio::kServiceHz;
}

std::uint64_t Engine::frames_rendered() const {
  if (run_->sounding) return run_->stream->samples_written();
  return audio::SpeakerStream::length_in_samples(calls(), !run_->silent_end || run_->silent_cut, settings_.rate);
}

bool Engine::finished() const { return run_->sounding ? run_->stream->ended() : run_->silent_end; }

std::size_t Engine::pull(float* out, std::size_t frames) {
  const std::size_t got = run_->stream->read(out, frames);
  if (halted_) halted_frames_ += got;
  return got;
}

std::size_t Engine::render(float* out, std::size_t frames) {
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t got = pull(out + done, std::min(kChunk, frames - done));
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::size_t Engine::render(std::int16_t* out, std::size_t frames) {
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t got = pull(scratch_.data(), std::min(kChunk, frames - done));
    if (got == 0) break;
    to_pcm16(scratch_.data(), got, out + done);
    done += got;
  }
  return done;
}

std::size_t Engine::skip(std::size_t frames) {
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t got = pull(scratch_.data(), std::min(kChunk, frames - done));
    if (got == 0) break;
    done += got;
  }
  return done;
}

void Engine::timing_changed() {
  retimed_ = true;
  audio::SpeakerStream& stream = *run_->stream;
  const std::uint64_t limit = settings_.limit > 0 ? limit_calls(settings_.limit) : 0;
  if (planned_end_ == End::kSong) {
    // The song's own end is no longer where the analysis put it: only the
    // limit, if any, cuts it now.
    stream.set_max_calls(limit);
  } else if (planned_end_ == End::kLoops) {
    // The loops end where they now come: not while halted, and at the
    // tempo in force.
    if (halted_) {
      stream.set_max_calls(0);
    } else {
      const std::uint64_t rest = length_calls() - std::min(length_calls(), played_calls_);
      stream.set_max_calls(calls() + std::max<std::uint64_t>(1, rest));
    }
  }
}

void Engine::halt() {
  if (!halted_) call(fn::kSeqHalt, {run_->handle});
  halted_ = true;
  timing_changed();
}

void Engine::resume() {
  if (halted_) call(fn::kSeqContinue, {run_->handle});
  halted_ = false;
  timing_changed();
}

void Engine::set_tempo(std::int32_t percent, std::uint32_t ramp_ms) {
  call(fn::kSeqTempoSet, {run_->handle, static_cast<std::uint32_t>(percent), ramp_ms});
  tempo_now_ = static_cast<std::int32_t>(call(fn::kSeqTempoGet, {run_->handle}));
  tempo_target_ = percent;
  ramp_end_call_ = played_calls_ + static_cast<std::uint64_t>(ramp_ms) * audio::kServiceHz / 1000;
  timing_changed();
}

std::int32_t Engine::tempo() const { return static_cast<std::int32_t>(call(fn::kSeqTempoGet, {run_->handle})); }

void Engine::set_volume(std::int32_t percent, std::uint32_t ramp_ms) {
  call(fn::kSeqVolumeSet, {run_->handle, static_cast<std::uint32_t>(percent), ramp_ms});
}

std::int32_t Engine::volume() const { return static_cast<std::int32_t>(call(fn::kSeqVolumeGet, {run_->handle})); }

void Engine::jump_to_marker(std::uint32_t marker) {
  const auto& marks = song_.facts.marker_ticks;
  call(fn::kSeqJumpToMarker, {run_->handle, marker});
  // The sequence goes on from the marker's place in one pass of the song
  // (the driver ignores a marker the file does not list).
  const auto it = std::find_if(marks.begin(), marks.end(), [marker](const auto& m) { return m.first == marker; });
  if (it != marks.end()) {
    tempo_sum_ = it->second * 100;
    // Loops before the marker are behind; those after it are not counted.
    if (song_.facts.ticks) jumped_total_ = song_.facts.pass_ticks + 1;
  }
  timing_changed();
}

void Engine::seek(double seconds) {
  const std::uint64_t target =
      seconds > 0 ? static_cast<std::uint64_t>(std::floor(seconds * audio::kServiceHz + 1e-9)) : 0;
  const std::int32_t tempo_then = tempo();
  const std::int32_t volume_then = volume();
  const bool was_halted = halted_;
  const bool silent = !run_->sounding;
  struct Quiet {
    bool& flag;
    ~Quiet() { flag = false; }
  } quiet{seeking_ = true};
  // Built beside the old run, so that a failure leaves the player as it was.
  const std::uint64_t planned_calls = planned_calls_;
  const End planned_end = planned_end_;
  std::unique_ptr<Run> fresh;
  try {
    fresh = start(tempo_then);
  } catch (...) {
    planned_calls_ = planned_calls;
    planned_end_ = planned_end;
    throw;
  }
  run_ = std::move(fresh);
  reset_clock(tempo_then);
  if (volume_then != 100) set_volume(volume_then, 0);
  // The samples up to the start of service call `target`, rendered and
  // dropped (without sound, the calls alone).
  std::uint64_t frames = silent ? 0 : audio::SpeakerStream::length_in_samples(target, true, settings_.rate);
  if (silent) run_silently(target);
  while (frames > 0) {
    const std::size_t got = pull(scratch_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, frames)));
    if (got == 0) break;
    frames -= got;
  }
  if (was_halted) halt();
  // A caller that drives its own speaker learns where the speaker stands.
  seeking_ = false;
  if (speaker_tap_ != nullptr) {
    const SpeakerEvent now = speaker_now(*run_);
    if (now.divisor != 0 || now.on) {
      speaker_ = now;
      speaker_tap_(speaker_user_, now);
    }
  }
}

double Engine::position() const {
  return static_cast<double>(position_frames()) / static_cast<double>(settings_.rate);
}

End Engine::end() const {
  if (!finished()) return End::kPlaying;
  if (!(run_->sounding ? run_->stream->cut() : run_->silent_cut)) return End::kSong;
  if (settings_.limit > 0 && calls() >= limit_calls(settings_.limit)) return End::kLimit;
  if (planned_end_ == End::kLoops || planned_end_ == End::kLimit) return planned_end_;
  return End::kSafety;
}

}  // namespace spkdrv::player
