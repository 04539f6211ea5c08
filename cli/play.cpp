// spkdrv play FILE: live playback through SDL2 audio. The audio device's
// callback pulls samples, and with them service calls, so the music is paced
// by the audio clock. Keys on the terminal (or bytes on a piped standard
// input): space halts and continues, + and - ramp the tempo, 0-9 jump to a
// marker, q quits.
#include <SDL2/SDL.h>
#include <poll.h>
#include <termios.h>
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
#include <string>
#include <thread>
#include <vector>

#include "cli/pcspkr_device.h"
#include "player/engine.h"

#include "cli/commands.h"
#include "cli/music_session.h"

namespace spkdrv::cli {

namespace {

constexpr std::int32_t kTempoStep = 10;
constexpr std::int32_t kTempoMin = 10;
constexpr std::int32_t kTempoMax = 400;
constexpr std::uint32_t kTempoRampMs = 500;
constexpr std::uint16_t kDeviceSamples = 1024;

// Ctrl-C and kill end playback through the normal path, so that the
// terminal gets its settings back.
volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_interrupt(int) { g_interrupted = 1; }

// Puts a terminal on standard input into single-key mode for its lifetime.
class RawTerminal {
 public:
  RawTerminal() {
    if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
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

  // A key from the user; runs with the audio device locked.
  bool key(char c) {
    player::Engine& e = *engine;
    if (c == 'q' || c == 'Q') return false;
    if (c == ' ') {
      e.halted() ? e.resume() : e.halt();
    } else if (c == '+' || c == '-') {
      const std::int32_t target = std::clamp(e.tempo() + (c == '+' ? kTempoStep : -kTempoStep), kTempoMin, kTempoMax);
      e.set_tempo(target, kTempoRampMs);
    } else if (c >= '0' && c <= '9') {
      e.jump_to_marker(static_cast<std::uint32_t>(c - '0'));
    }
    return true;
  }
};

// A key waiting on standard input, if any; false once input has ended.
bool next_key(bool& keys_open, int wait_ms, char& c) {
  pollfd pfd{STDIN_FILENO, POLLIN, 0};
  if (!keys_open || poll(&pfd, 1, wait_ms) <= 0) return false;
  if (read(STDIN_FILENO, &c, 1) <= 0) {
    keys_open = false;
    return false;
  }
  return true;
}

// Events of the speaker, kept until their instant comes.
struct ToneQueue {
  std::vector<player::SpeakerEvent> events;
  static void add(void* self, const player::SpeakerEvent& e) { static_cast<ToneQueue*>(self)->events.push_back(e); }
};

// Plays on the PC's own speaker: the player runs in real time without
// sound of its own, and each change of the speaker becomes a tone event on
// the pcspkr node at the instant of its service call.
void play_on_pcspkr(const PlaybackOptions& p, const std::string& device) {
  PlaybackOptions low_rate = p;
  low_rate.rate = player::kMinRate;  // the samples are not used: the lowest rate costs least
  Player player;
  player.engine = open_music(low_rate).engine;
  player::Engine& e = *player.engine;
  std::string node;
  std::unique_ptr<PcSpeakerDevice> speaker;
  try {
    node = device == "pcspkr" ? find_pcspkr_node() : device.substr(std::strlen("pcspkr:"));
    speaker = std::make_unique<PcSpeakerDevice>(node);
  } catch (const DeviceError& err) {
    fail_command(std::string("--device: ") + err.what(), kExitBadInput);
  }
  ToneQueue queue;
  queue.events.reserve(1024);
  e.set_speaker_tap(&ToneQueue::add, &queue);
  if (!quiet()) std::cerr << "playing " << p.file << " sequence " << p.sequence << " on the PC speaker (" << node << ")\n";
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  RawTerminal raw;
  bool keys_open = true, quit_requested = false;
  const auto start = std::chrono::steady_clock::now();
  const auto at = [start](std::uint64_t clock) {
    return start + std::chrono::microseconds(clock * 1'000'000 / audio::kPitClockHz);
  };
  const std::size_t frames_per_call = player::kMinRate / audio::kServiceHz + 1;
  try {
    while (!e.finished() && !quit_requested && g_interrupted == 0) {
      char c = 0;
      if (next_key(keys_open, 0, c)) quit_requested = !player.key(c);
      e.skip(frames_per_call);
      for (const player::SpeakerEvent& ev : queue.events) {
        std::this_thread::sleep_until(at(ev.clock));
        speaker->tone(tone_hz(ev.divisor, ev.on));
      }
      queue.events.clear();
      std::this_thread::sleep_until(at(audio::service_clock(e.calls())));
    }
    speaker->tone(0);
  } catch (const DeviceError& err) {
    fail_command(err.what(), kExitBadInput);
  }
  if (quiet()) return;
  const double seconds = static_cast<double>(e.calls()) / audio::kServiceHz;
  std::cout << "played " << p.file << " sequence " << p.sequence << " on the PC speaker: " << clock_text(seconds)
            << ", " << e.notes_sounded() << " notes sounded"
            << (quit_requested || g_interrupted != 0 ? ", stopped by the user" : end_text(e)) << "\n";
}

void play(const PlaybackOptions& p, const std::string& device) {
  if (device.rfind("pcspkr", 0) == 0) return play_on_pcspkr(p, device);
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

  const bool tty = !quiet() && isatty(STDERR_FILENO) != 0;
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  RawTerminal raw;
  bool keys_open = true;
  bool quit_requested = false;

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
    std::cerr << "playing " << p.file << " sequence " << p.sequence << " on " << SDL_GetCurrentAudioDriver()
              << (isatty(STDIN_FILENO) != 0 ? "  (space pause, +/- tempo, 0-9 marker, q quit)" : "") << "\n";
  while (!player.finished && !quit_requested && g_interrupted == 0) {
    char c = 0;
    if (next_key(keys_open, 50, c)) {
      SDL_LockAudioDevice(dev);
      quit_requested = !player.key(c);
      SDL_UnlockAudioDevice(dev);
    } else if (!keys_open) {
      SDL_Delay(50);
    }
    if (tty) {
      SDL_LockAudioDevice(dev);
      const double at = player.engine->position();
      const std::int32_t tempo = player.engine->tempo();
      const bool halted = player.engine->halted();
      SDL_UnlockAudioDevice(dev);
      std::fprintf(stderr, "\r  %s  tempo %3d%%%s   ", clock_text(at).c_str(), tempo, halted ? "  halted" : "");
      std::fflush(stderr);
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
  if (tty) std::fprintf(stderr, "\n");

  if (quiet()) return;
  const player::Engine& e = *player.engine;
  const double seconds = static_cast<double>(e.calls()) / audio::kServiceHz;
  std::cout << "played " << p.file << " sequence " << p.sequence << ": " << clock_text(seconds) << ", "
            << e.notes_sounded() << " notes sounded"
            << (quit_requested || g_interrupted != 0 ? ", stopped by the user" : end_text(e)) << "\n";
}

}  // namespace

void add_play_command(CLI::App& app) {
  struct PlayOptions {
    PlaybackOptions play;
    std::string device = "sdl";
  };
  auto o = std::make_shared<PlayOptions>();
  CLI::App* cmd = app.add_subcommand("play", kPlayDescription);
  add_playback_options(*cmd, o->play);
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
  cmd->callback([o] { play(o->play, o->device); });
}

}  // namespace spkdrv::cli
