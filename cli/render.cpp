// spkdrv render FILE: plays a sequence through the driver in simulated time
// and writes the speaker's sound to a WAV or FLAC file (or standard output).
#include <sndfile.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/music_session.h"
#include "cli/pcm_output.h"
#include "cli/wav_pipe.h"

namespace spkdrv::cli {

namespace {

struct RenderOptions {
  PlaybackOptions play;
  std::string output;
  std::string format;
  bool float_samples = false;
  bool force = false;
  bool progress = false;
};

struct Length {
  std::uint64_t calls = 0;
  bool cut = false;
};

// Service calls until the sequence ends or the cut, found by playing it
// once without sound: what the progress display counts against and what a
// WAV header on a pipe must state in advance.
Length length_of(const LoadedMusic& music, const PlaybackOptions& o, std::uint64_t max_calls) {
  MusicSession probe(music.image, music.sequence, music.channel, o.tempo, nullptr, o.driver_image);
  Length len;
  for (;;) {
    ++len.calls;
    if (!probe.serve()) return len;
    if (len.calls >= max_calls) {
      len.cut = true;
      return len;
    }
  }
}

class Progress {
 public:
  Progress(bool lines, bool bar, std::uint64_t total) : lines_(lines), bar_(bar), total_(total) {}
  void update(std::uint64_t calls) {
    if (total_ == 0 || (!lines_ && !bar_)) return;
    const auto pct = static_cast<int>(std::min<std::uint64_t>(100, calls * 100 / total_));
    if (pct == last_) return;
    last_ = pct;
    const double now = static_cast<double>(calls) / audio::kServiceHz;
    const double all = static_cast<double>(total_) / audio::kServiceHz;
    if (lines_) {
      std::fprintf(stderr, "progress %d %.2f %.2f\n", pct, now, all);
    } else {
      const int filled = pct * 30 / 100;
      std::fprintf(stderr, "\r[%s%s] %3d%%  %s / %s", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                   std::string(static_cast<std::size_t>(30 - filled), '.').c_str(), pct, clock_text(now).c_str(),
                   clock_text(all).c_str());
    }
    std::fflush(stderr);
  }
  void done() {
    if (bar_ && last_ >= 0) std::fprintf(stderr, "\n");
  }

 private:
  bool lines_, bar_;
  std::uint64_t total_;
  int last_ = -1;
};

void render(const RenderOptions& o) {
  const PlaybackOptions& p = o.play;
  if (o.play.fade > o.play.duration) fail_command("--fade is longer than --duration", kExitUsage);
  const LoadedMusic music = load_music(p);
  const std::vector<std::uint8_t>& image = music.image;
  const bool to_stdout = o.output == "-";
  std::string format = o.format;
  if (format.empty()) {
    const std::string ext = std::filesystem::path(o.output).extension().string();
    format = (ext == ".flac" || ext == ".FLAC") ? "flac" : "wav";
  }
  if (format == "flac" && o.float_samples)
    fail_command("--float: FLAC holds integer samples only; use --format wav", kExitUsage);
  // A WAV file states its data size in 32 bits.
  constexpr double kWavDataLimit = 4'294'000'000.0;
  if (format == "wav" && p.duration * p.rate * (o.float_samples ? 4 : 2) > kWavDataLimit)
    fail_command("--duration: that much sound does not fit in a WAV file (4 GiB); use --format flac or less time",
                 kExitUsage);
  std::string out_path = o.output;
  if (out_path.empty()) out_path = std::filesystem::path(p.file).filename().replace_extension("." + format).string();
  if (!to_stdout && std::filesystem::exists(out_path) && !o.force)
    fail_command(out_path + ": exists already (use --force to overwrite it)", kExitBadInput);
  if (to_stdout && isatty(STDOUT_FILENO) != 0)
    fail_command("-o -: standard output is a terminal, not a file or pipe", kExitUsage);

  const std::uint32_t channel = music.channel;
  const audio::StreamSettings settings = stream_settings(p);

  const bool bar = !o.progress && isatty(STDERR_FILENO) != 0;
  const bool wav_pipe = to_stdout && format == "wav";
  const Length length = (o.progress || bar || wav_pipe) ? length_of(music, p, settings.max_calls) : Length{};
  Progress progress(o.progress, bar, length.calls);

  SF_INFO info{};
  info.samplerate = static_cast<int>(p.rate);
  info.channels = 1;
  info.format =
      (format == "flac" ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | (o.float_samples ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
  const std::string out_name = to_stdout ? std::string("standard output") : out_path;
  std::unique_ptr<WavPipe> pipe;
  SNDFILE* sf = nullptr;
  if (wav_pipe) {
    pipe = std::make_unique<WavPipe>(STDOUT_FILENO, info,
                                     audio::SpeakerStream::length_in_samples(length.calls, length.cut, p.rate));
    sf = pipe->open(info);
  } else if (to_stdout) {
    sf = sf_open_fd(STDOUT_FILENO, SFM_WRITE, &info, SF_FALSE);
  } else {
    sf = sf_open(out_path.c_str(), SFM_WRITE, &info);
  }
  if (sf == nullptr) {
    const std::string why = pipe && !pipe->error().empty() ? pipe->error() : sf_strerror(nullptr);
    fail_command(out_name + ": cannot be written: " + why, kExitBadInput);
  }
  struct Closer {
    SNDFILE* f;
    ~Closer() {
      if (f != nullptr) sf_close(f);
    }
  } closer{sf};
  // No peak chunk: a float header then depends on the length alone (see WavPipe).
  sf_command(sf, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);

  std::unique_ptr<MusicSession> session;
  audio::SpeakerStream stream(settings, [&session] { return session->serve(); });
  try {
    session =
        std::make_unique<MusicSession>(image, music.sequence, channel, p.tempo,
                                       [&stream](std::uint16_t port, std::uint8_t v) { stream.port_write(port, v); },
                                       p.driver_image);
  } catch (const InputError& e) {
    fail_command(p.file + ": " + e.what(), kExitBadInput);
  }

  std::vector<float> buf(4096);
  std::vector<std::int16_t> pcm(buf.size());
  while (!stream.ended()) {
    const std::size_t got = stream.read(buf.data(), buf.size());
    if (got == 0) break;
    const auto frames = static_cast<sf_count_t>(got);
    sf_count_t wrote = 0;
    if (o.float_samples) {
      wrote = sf_writef_float(sf, buf.data(), frames);
    } else {
      cli::to_pcm16(buf.data(), got, pcm.data());
      wrote = cli::write_pcm16(sf, format == "wav", pcm.data(), got);
    }
    if (wrote != frames) fail_command(out_name + ": write failed: " + sf_strerror(sf), kExitBadInput);
    progress.update(stream.calls());
  }
  progress.done();
  closer.f = nullptr;
  if (sf_close(sf) != 0 || (pipe && !pipe->complete())) fail_command(out_name + ": write failed", kExitBadInput);

  const double seconds = static_cast<double>(stream.calls()) / audio::kServiceHz;
  std::ostream& summary = to_stdout ? std::cerr : std::cout;
  summary << out_name << ": " << clock_text(seconds) << ", " << session->notes_sounded() << " notes sounded, sequence "
          << p.sequence << " of " << p.file;
  if (channel != 1) summary << ", channel " << channel + 1 << " on the speaker";
  summary << ", " << p.rate << " Hz " << (o.float_samples ? "float" : "16-bit") << " "
          << (format == "flac" ? "FLAC" : "WAV");
  if (stream.cut()) {
    summary << "; cut at " << clock_text(p.duration) << " (the sequence was still playing";
    if (p.fade > 0) summary << ", faded over the last " << p.fade << " s";
    summary << ")";
  }
  summary << "\n";
}

}  // namespace

void add_render_command(CLI::App& app) {
  auto o = std::make_shared<RenderOptions>();
  CLI::App* cmd = app.add_subcommand("render", "Render a sequence to a WAV or FLAC file through the driver");
  add_playback_options(*cmd, o->play);
  cmd->add_option("-o,--output", o->output, "Output file, or - for standard output (default: FILE's base name with .wav or .flac, here)");
  cmd->add_option("--format", o->format, "wav or flac (default: from the output's extension, else wav)")
      ->check(CLI::IsMember({"wav", "flac"}));
  cmd->add_flag("--float", o->float_samples, "32-bit float samples instead of 16-bit (WAV only)");
  cmd->add_flag("--force", o->force, "Overwrite an existing output file");
  cmd->add_flag("--progress", o->progress, "Print machine-readable progress lines on standard error");
  cmd->callback([o] { render(*o); });
}

}  // namespace spkdrv::cli
