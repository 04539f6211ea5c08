// spkdrv play FILE...: live playback through SDL2 audio, or on the PC
// speaker. The audio device's callback pulls samples, and with them service
// calls, so the music is paced by the audio clock. The files play in order
// (--shuffle: in a random order; --repeat: again and again). Keys on the
// terminal (or bytes on a piped standard input): space halts and continues,
// + and - ramp the tempo, the left and right arrows seek 5 s, Home goes to
// the start, 0-9 jump to a marker, n and p go to the next and the previous
// file, q quits. On a terminal a status line shows the clock, the length and
// the tempo.
#include <SDL2/SDL.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/pcspkr_device.h"
#include "cli/raw_terminal.h"
#include "player/engine.h"
#include "song/queue_watch.h"

#include "cli/commands.h"
#include "cli/music_session.h"

namespace spkdrv::cli {

namespace {

constexpr std::int32_t kTempoStep = 10;
constexpr std::int32_t kTempoMin = 10;
constexpr std::int32_t kTempoMax = 400;
constexpr std::uint32_t kTempoRampMs = 500;
constexpr std::uint16_t kDeviceSamples = 1024;
constexpr double kSeekSeconds = 5;
// The status line on the PC speaker is redrawn every this many steps of a
// service call (some 10 times a second).
constexpr std::uint64_t kStatusSteps = audio::kServiceHz / 10;

// The keys, one home for their list: the hint line and the man page's text.
constexpr const char* kKeyHint =
    "space pause, +/- tempo, left/right seek 5 s, Home start, 0-9 marker, n/p next/previous file, q quit";

// Ctrl-C and kill end playback through the normal path, so that the
// terminal gets its settings back.
volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_interrupt(int) { g_interrupted = 1; }

// What the keys ask of the list of files.
enum class Action { kPlay, kNext, kPrevious, kQuit };

// A key from standard input: a character, or one of the cursor keys that
// terminals send as escape sequences.
enum class KeyKind { kChar, kLeft, kRight, kHome };
struct Key {
  KeyKind kind = KeyKind::kChar;
  char c = 0;
};

class Keys {
 public:
  // A key waiting on standard input, if any (waiting up to wait_ms); none
  // once input has ended.
  std::optional<Key> next(int wait_ms) {
    char c = 0;
    if (!byte(wait_ms, c)) return std::nullopt;
    if (c != '\x1b') return Key{KeyKind::kChar, c};
    // ESC [ C, ESC [ D, ESC [ H, ESC O H, ESC [ 1 ~ and ESC [ 7 ~: the bytes
    // of a sequence come together.
    char a = 0, b = 0;
    if (!byte(kSequenceMs, a) || (a != '[' && a != 'O') || !byte(kSequenceMs, b)) return Key{KeyKind::kChar, c};
    if (b == 'C') return Key{KeyKind::kRight, 0};
    if (b == 'D') return Key{KeyKind::kLeft, 0};
    if (b == 'H') return Key{KeyKind::kHome, 0};
    char tilde = 0;
    if ((b == '1' || b == '7') && byte(kSequenceMs, tilde) && tilde == '~') return Key{KeyKind::kHome, 0};
    return Key{KeyKind::kChar, 0};  // another sequence: ignored
  }
  bool open() const { return open_; }

 private:
  static constexpr int kSequenceMs = 20;
  bool byte(int wait_ms, char& c) {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (!open_ || poll(&pfd, 1, wait_ms) <= 0) return false;
    if (read(STDIN_FILENO, &c, 1) <= 0) {
      open_ = false;
      return false;
    }
    return true;
  }
  bool open_ = true;
};

struct Player {
  std::unique_ptr<player::Engine> engine;
  std::atomic<bool> finished{false};
  std::atomic<int> fills_after_end{0};  // device buffers asked for once the song was over

  static void fill(void* self, Uint8* bytes, int len) {
    auto* p = static_cast<Player*>(self);
    if (p->finished) ++p->fills_after_end;
    auto* out = reinterpret_cast<float*>(bytes);
    const auto n = static_cast<std::size_t>(len) / sizeof(float);
    const std::size_t got = p->engine->render(out, n);
    std::fill(out + got, out + n, 0.0f);
    if (p->engine->finished()) p->finished = true;
  }

  // A key from the user; runs with the audio device locked. `seeked` is set
  // when the clock jumped.
  Action key(const Key& k, bool& seeked) {
    player::Engine& e = *engine;
    if (k.kind != KeyKind::kChar) {
      double to = 0;
      if (k.kind == KeyKind::kLeft) to = std::max(0.0, e.position() - kSeekSeconds);
      if (k.kind == KeyKind::kRight) to = std::min(e.position() + kSeekSeconds, player::kMaxLimitSeconds);
      e.seek(to);
      seeked = true;
      return Action::kPlay;
    }
    const char c = k.c;
    if (c == 'q' || c == 'Q') return Action::kQuit;
    if (c == 'n' || c == 'N') return Action::kNext;
    if (c == 'p' || c == 'P') return Action::kPrevious;
    if (c == ' ') {
      e.halted() ? e.resume() : e.halt();
    } else if (c == '+' || c == '-') {
      const std::int32_t target = std::clamp(e.tempo() + (c == '+' ? kTempoStep : -kTempoStep), kTempoMin, kTempoMax);
      e.set_tempo(target, kTempoRampMs);
    } else if (c >= '0' && c <= '9') {
      e.jump_to_marker(static_cast<std::uint32_t>(c - '0'));
    }
    return Action::kPlay;
  }
};

// "1:02" for a time in seconds.
std::string short_clock(double seconds) {
  const auto s = static_cast<long long>(std::max(0.0, seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  return text;
}

// The status line, "  1:02 / 2:11  tempo 100%" and "halted" while halted:
// the clock and the length of the player, which stand still while halted
// and follow the tempo.
void show_status(const player::Engine& e) {
  const std::uint64_t frames = e.length_frames();
  const std::string length = frames != 0        ? short_clock(static_cast<double>(frames) / e.settings().rate)
                             : e.length_known() ? "endless"
                                                : "unknown";
  std::fprintf(stderr, "\r  %s / %s  tempo %3d%%%s   ", short_clock(e.position()).c_str(), length.c_str(), e.tempo(),
               e.halted() ? "  halted" : "        ");
  std::fflush(stderr);
}

// How a file's playback ended, for its summary line.
std::string ending(Action a, const player::Engine& e) {
  if (a == Action::kQuit || g_interrupted != 0) return ", stopped by the user";
  if (a == Action::kNext) return ", next file";
  if (a == Action::kPrevious) return ", previous file";
  return end_text(e);
}

// Where the playback of one file goes on from.
struct Session {
  Keys keys;
  bool tty = false;  // standard error is a terminal: the status line shows
  std::string counter;  // "[2/3] " with several files
};

// Events of the speaker, kept until their instant comes.
struct ToneQueue {
  std::vector<player::SpeakerEvent> events;
  static void add(void* self, const player::SpeakerEvent& e) { static_cast<ToneQueue*>(self)->events.push_back(e); }
};

// Plays on the PC's own speaker: the player runs in real time without
// sound of its own, and each change of the speaker becomes a tone event on
// the pcspkr node at the instant of its service call.
Action play_on_pcspkr(const PlaybackOptions& p, const std::string& device, Session& session) {
  Player player;
  player.engine = open_music(p).engine;
  player::Engine& e = *player.engine;
  std::string node;
  std::unique_ptr<PcSpeakerDevice> speaker;
  try {
    node = device == "pcspkr" ? find_pcspkr_node() : device.substr(std::strlen("pcspkr:"));
    speaker = std::make_unique<PcSpeakerDevice>(node);
  } catch (const CommandFailed& err) {
    fail_command("--device: " + err.message, kExitBadInput);
  }
  ToneQueue queue;
  queue.events.reserve(1024);
  e.set_speaker_tap(&ToneQueue::add, &queue);
  if (!quiet())
    std::cerr << session.counter << "playing " << p.file << " sequence " << p.sequence << " on the PC speaker ("
              << node << ")" << (isatty(STDIN_FILENO) != 0 ? std::string("  (") + kKeyHint + ")" : "") << "\n";
  RawTerminal raw;
  Action action = Action::kPlay;
  auto start = std::chrono::steady_clock::now();
  const auto at = [&start](std::uint64_t clock) {
    return start + std::chrono::microseconds(clock * 1'000'000 / audio::kPitClockHz);
  };
  std::uint64_t steps = 0;
  while (!e.finished() && action == Action::kPlay && g_interrupted == 0) {
    if (const std::optional<Key> k = session.keys.next(0)) {
      bool seeked = false;
      action = player.key(*k, seeked);
      if (seeked) {
        // The clock of the tone events starts again where the seek landed.
        queue.events.clear();
        start = std::chrono::steady_clock::now() -
                std::chrono::microseconds(audio::service_clock(e.calls()) * 1'000'000 / audio::kPitClockHz);
      }
      if (action != Action::kPlay) break;
    }
    e.run_silently(1);  // no sound is made: the speaker is the PC's own
    for (const player::SpeakerEvent& ev : queue.events) {
      std::this_thread::sleep_until(at(ev.clock));
      speaker->tone(tone_hz(ev.divisor, ev.on));
    }
    queue.events.clear();
    if (session.tty && ++steps % kStatusSteps == 0) show_status(e);
    std::this_thread::sleep_until(at(audio::service_clock(e.calls())));
  }
  speaker->tone(0);
  if (session.tty) std::fprintf(stderr, "\n");
  if (quiet()) return action;
  const double seconds = e.position();  // where it stopped, after any seek
  std::cout << "played " << p.file << " sequence " << p.sequence << " on the PC speaker: " << clock_text(seconds)
            << ", " << e.notes_sounded() << " notes sounded"
            << song::queue_losses_text(e.notes_cut(), e.notes_dropped()) << ending(action, e) << "\n";
  return action;
}

Action play_on_sdl(const PlaybackOptions& p, Session& session) {
  Player player;
  player.engine = open_music(p).engine;

  // The audio libraries' own messages (SDL's log, ALSA's complaints about
  // its configuration) only with -v.
  if (!verbose()) SDL_LogSetOutputFunction([](void*, int, SDL_LogPriority, const char*) {}, nullptr);
  std::optional<LibraryNoiseMuted> muted(std::in_place);
  if (SDL_Init(SDL_INIT_AUDIO) != 0) fail_command(std::string("no audio device: ") + SDL_GetError(), kExitBadInput);
  struct Quit {
    ~Quit() { SDL_Quit(); }
  } quit;

  RawTerminal raw;
  Action action = Action::kPlay;

  SDL_AudioSpec want{};
  want.freq = static_cast<int>(p.rate);
  want.format = AUDIO_F32SYS;
  want.channels = 1;
  want.samples = kDeviceSamples;
  want.callback = &Player::fill;
  want.userdata = &player;
  SDL_AudioSpec have{};
  const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  muted.reset();
  if (dev == 0) fail_command(std::string("no audio device: ") + SDL_GetError(), kExitBadInput);
  // Started at once: a paused device plays silence meanwhile.
  SDL_PauseAudioDevice(dev, 0);
  if (!quiet())
    std::cerr << session.counter << "playing " << p.file << " sequence " << p.sequence << " on "
              << SDL_GetCurrentAudioDriver()
              << (isatty(STDIN_FILENO) != 0 ? std::string("  (") + kKeyHint + ")" : "") << "\n";
  while (!player.finished && action == Action::kPlay && g_interrupted == 0) {
    if (const std::optional<Key> k = session.keys.next(50)) {
      bool seeked = false;
      SDL_LockAudioDevice(dev);
      action = player.key(*k, seeked);
      SDL_UnlockAudioDevice(dev);
    } else if (!session.keys.open()) {
      SDL_Delay(50);
    }
    if (session.tty) {
      SDL_LockAudioDevice(dev);
      show_status(*player.engine);
      SDL_UnlockAudioDevice(dev);
    }
  }
  // The last samples are out once the device has asked for two buffers
  // after them (one it plays, one it queues); a busy machine may take a while.
  if (player.finished) {
    const std::uint32_t buffer_ms = 1000u * have.samples / static_cast<unsigned>(have.freq);
    for (std::uint32_t waited = 0; player.fills_after_end < 2 && waited < 2000 + 4 * buffer_ms; waited += 10)
      SDL_Delay(10);
    SDL_Delay(buffer_ms + 20);
  }
  SDL_CloseAudioDevice(dev);
  if (session.tty) std::fprintf(stderr, "\n");

  if (quiet()) return action;
  const player::Engine& e = *player.engine;
  const double seconds = e.position();  // where it stopped, after any seek
  std::cout << "played " << p.file << " sequence " << p.sequence << ": " << clock_text(seconds) << ", "
            << e.notes_sounded() << " notes sounded" << song::queue_losses_text(e.notes_cut(), e.notes_dropped())
            << ending(action, e) << "\n";
  return action;
}

struct PlayOptions {
  PlaybackOptions play;
  FileList inputs;
  std::string device = "sdl";
  bool shuffle = false;
  bool repeat = false;
};

void play(const PlayOptions& o) {
  if (o.inputs.all_sequences) fail_command("-s all: play takes one sequence number", kExitUsage);
  std::vector<std::string> files = o.inputs.files;
  std::mt19937 random(std::random_device{}());
  if (o.shuffle) std::shuffle(files.begin(), files.end(), random);
  Session session;
  // Asked before anything redirects standard error (SDL's noise is muted
  // while the device opens).
  session.tty = !quiet() && isatty(STDERR_FILENO) != 0;
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  std::size_t i = 0;
  while (i < files.size() && g_interrupted == 0) {
    PlaybackOptions p = o.play;
    p.file = files[i];
    if (files.size() > 1)
      session.counter = "[" + std::to_string(i + 1) + "/" + std::to_string(files.size()) + "] ";
    const Action a = o.device.rfind("pcspkr", 0) == 0 ? play_on_pcspkr(p, o.device, session) : play_on_sdl(p, session);
    if (a == Action::kQuit) break;
    if (a == Action::kPrevious) {
      i = i > 0 ? i - 1 : (o.repeat ? files.size() - 1 : 0);
      continue;
    }
    if (++i == files.size() && o.repeat) {
      i = 0;
      if (o.shuffle) std::shuffle(files.begin(), files.end(), random);
    }
  }
}

}  // namespace

void add_play_command(CLI::App& app) {
  auto o = std::make_shared<PlayOptions>();
  CLI::App* cmd = app.add_subcommand("play", kPlayDescription);
  add_playback_options(*cmd, o->play, &o->inputs);
  cmd->get_option("FILE")->description("XMID or Standard MIDI files, played one after the other");
  cmd->add_option("--device", o->device,
                  "sdl: the audio device, through SDL2; pcspkr: the PC's own speaker, through Linux's PC-speaker "
                  "input device (the pcspkr module); pcspkr:NODE: that event node (an input event node that sounds "
                  "tones, or a FIFO standing in for one; never a regular file)")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            if (v == "sdl" || v == "pcspkr" || (v.rfind("pcspkr:", 0) == 0 && v.size() > 7)) return {};
            return "must be sdl, pcspkr or pcspkr:NODE, not '" + v + "'";
          },
          "sdl|pcspkr|pcspkr:NODE"));
  cmd->add_flag("--shuffle", o->shuffle, "Play the files in a random order");
  cmd->add_flag("--repeat", o->repeat, "Play the files again from the first after the last (q or Ctrl-C ends)");
  cmd->footer(std::string("Keys: ") + kKeyHint +
              ". On a terminal a status line shows the clock (it stands still while halted), the length and the "
              "tempo.");
  cmd->callback([o] { play(*o); });
}

}  // namespace spkdrv::cli
