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
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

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
  std::unique_ptr<MusicSession> session;
  std::unique_ptr<audio::SpeakerStream> stream;
  std::atomic<bool> finished{false};
  bool halted = false;

  static void fill(void* self, Uint8* bytes, int len) {
    auto* p = static_cast<Player*>(self);
    auto* out = reinterpret_cast<float*>(bytes);
    const auto n = static_cast<std::size_t>(len) / sizeof(float);
    std::size_t got = 0;
    while (got < n && !p->stream->ended()) {
      const std::size_t r = p->stream->read(out + got, n - got);
      if (r == 0) break;
      got += r;
    }
    std::fill(out + got, out + n, 0.0f);
    if (p->stream->ended()) p->finished = true;
  }

  // A key from the user; runs with the audio device locked.
  bool key(char c) {
    const std::uint32_t h = session->handle();
    if (c == 'q' || c == 'Q') return false;
    if (c == ' ') {
      session->call(halted ? fn::kSeqContinue : fn::kSeqHalt, {h});
      halted = !halted;
    } else if (c == '+' || c == '-') {
      const auto now = static_cast<std::int32_t>(session->call(fn::kSeqTempoGet, {h}));
      const std::int32_t target = std::clamp(now + (c == '+' ? kTempoStep : -kTempoStep), kTempoMin, kTempoMax);
      session->call(fn::kSeqTempoSet, {h, static_cast<std::uint32_t>(target), kTempoRampMs});
    } else if (c >= '0' && c <= '9') {
      session->call(fn::kSeqJumpToMarker, {h, static_cast<std::uint32_t>(c - '0')});
    }
    return true;
  }
};

void play(const PlaybackOptions& p) {
  if (p.fade > p.duration) fail_command("--fade is longer than --duration", kExitUsage);
  const LoadedMusic music = load_music(p);
  const std::vector<std::uint8_t>& image = music.image;
  const std::uint32_t channel = music.channel;

  if (SDL_Init(SDL_INIT_AUDIO) != 0) fail_command(std::string("no audio device: ") + SDL_GetError(), kExitBadInput);
  struct Quit {
    ~Quit() { SDL_Quit(); }
  } quit;

  Player player;
  audio::StreamSettings settings = stream_settings(p);
  settings.fade_look_ahead = false;  // keys must act on what is heard now
  player.stream = std::make_unique<audio::SpeakerStream>(settings, [&player] { return player.session->serve(); });
  try {
    player.session = std::make_unique<MusicSession>(
        image, music.sequence, channel, p.tempo,
        [&player](std::uint16_t port, std::uint8_t v) { player.stream->port_write(port, v); }, p.driver_image);
  } catch (const InputError& e) {
    fail_command(p.file + ": " + e.what(), kExitBadInput);
  }

  SDL_AudioSpec want{};
  want.freq = static_cast<int>(p.rate);
  want.format = AUDIO_F32SYS;
  want.channels = 1;
  want.samples = kDeviceSamples;
  want.callback = &Player::fill;
  want.userdata = &player;
  SDL_AudioSpec have{};
  const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (dev == 0) fail_command(std::string("no audio device: ") + SDL_GetError(), kExitBadInput);

  const bool tty = isatty(STDERR_FILENO) != 0;
  std::cerr << "playing " << p.file << " sequence " << p.sequence << " on " << SDL_GetCurrentAudioDriver()
            << (isatty(STDIN_FILENO) != 0 ? "  (space pause, +/- tempo, 0-9 marker, q quit)" : "") << "\n";
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  RawTerminal raw;
  bool keys_open = true;
  bool quit_requested = false;
  SDL_PauseAudioDevice(dev, 0);
  while (!player.finished && !quit_requested && g_interrupted == 0) {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (keys_open && poll(&pfd, 1, 50) > 0) {
      char c = 0;
      const ssize_t r = read(STDIN_FILENO, &c, 1);
      if (r <= 0) {
        keys_open = false;
      } else {
        SDL_LockAudioDevice(dev);
        quit_requested = !player.key(c);
        SDL_UnlockAudioDevice(dev);
      }
    } else if (!keys_open) {
      SDL_Delay(50);
    }
    if (tty) {
      SDL_LockAudioDevice(dev);
      const double at = static_cast<double>(player.stream->calls()) / audio::kServiceHz;
      const auto tempo = static_cast<std::int32_t>(player.session->call(fn::kSeqTempoGet, {player.session->handle()}));
      SDL_UnlockAudioDevice(dev);
      std::fprintf(stderr, "\r  %s  tempo %3d%%%s   ", clock_text(at).c_str(), tempo, player.halted ? "  halted" : "");
      std::fflush(stderr);
    }
  }
  if (player.finished) SDL_Delay(2u * 1000u * have.samples / static_cast<unsigned>(have.freq) + 50);
  SDL_CloseAudioDevice(dev);
  if (tty) std::fprintf(stderr, "\n");

  const double seconds = static_cast<double>(player.stream->calls()) / audio::kServiceHz;
  std::cout << "played " << p.file << " sequence " << p.sequence << ": " << clock_text(seconds) << ", "
            << player.session->notes_sounded() << " notes sounded"
            << (quit_requested || g_interrupted != 0 ? ", stopped by the user"
                : player.stream->cut()               ? ", cut at the duration limit"
                                                     : "")
            << "\n";
}

}  // namespace

void add_play_command(CLI::App& app) {
  auto o = std::make_shared<PlaybackOptions>();
  CLI::App* cmd = app.add_subcommand("play", "Play a sequence live through the audio device (SDL2)");
  add_playback_options(*cmd, *o);
  cmd->callback([o] { play(*o); });
}

}  // namespace spkdrv::cli
