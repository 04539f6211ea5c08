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
#include "player/engine.h"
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
  const std::unique_ptr<player::Engine> engine = open_music(p);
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
  if (format == "wav" && static_cast<double>(engine->planned_frames()) * (o.float_samples ? 4 : 2) > kWavDataLimit)
    fail_command("that much sound does not fit in a WAV file (4 GiB); use --format flac or less time", kExitUsage);
  std::string out_path = o.output;
  if (out_path.empty()) out_path = std::filesystem::path(p.file).filename().replace_extension("." + format).string();
  if (!to_stdout && std::filesystem::exists(out_path) && !o.force)
    fail_command(out_path + ": exists already (use --force to overwrite it)", kExitBadInput);
  if (to_stdout && isatty(STDOUT_FILENO) != 0)
    fail_command("-o -: standard output is a terminal, not a file or pipe", kExitUsage);

  // The length comes from the analysis of the song, so nothing plays twice.
  const bool bar = !o.progress && isatty(STDERR_FILENO) != 0;
  const bool wav_pipe = to_stdout && format == "wav";
  Progress progress(o.progress, bar, engine->planned_calls());

  SF_INFO info{};
  info.samplerate = static_cast<int>(p.rate);
  info.channels = 1;
  info.format =
      (format == "flac" ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | (o.float_samples ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
  const std::string out_name = to_stdout ? std::string("standard output") : out_path;
  std::unique_ptr<WavPipe> pipe;
  SNDFILE* sf = nullptr;
  if (wav_pipe) {
    std::uint64_t frames = engine->planned_frames();
    if (engine->planned_end() == player::End::kSafety) {
      // The analysis could not work the length out: play it once to learn it.
      const std::unique_ptr<player::Engine> dry = open_music(p);
      while (dry->skip(1u << 16) != 0) {
      }
      frames = dry->frames_rendered();
    }
    pipe = std::make_unique<WavPipe>(STDOUT_FILENO, info, frames);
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

  std::vector<float> buf(4096);
  std::vector<std::int16_t> pcm(buf.size());
  for (;;) {
    sf_count_t wrote = 0;
    std::size_t got = 0;
    if (o.float_samples) {
      got = engine->render(buf.data(), buf.size());
      wrote = sf_writef_float(sf, buf.data(), static_cast<sf_count_t>(got));
    } else {
      got = engine->render(pcm.data(), pcm.size());
      wrote = cli::write_pcm16(sf, format == "wav", pcm.data(), got);
    }
    if (got == 0) break;
    if (wrote != static_cast<sf_count_t>(got)) fail_command(out_name + ": write failed: " + sf_strerror(sf), kExitBadInput);
    progress.update(engine->calls());
  }
  progress.done();
  closer.f = nullptr;
  if (sf_close(sf) != 0 || (pipe && !pipe->complete())) fail_command(out_name + ": write failed", kExitBadInput);
  if (engine->notes_sounded() == 0 && !p.allow_silence) {
    if (!to_stdout) std::filesystem::remove(out_path);
    fail_command(p.file + ": sequence " + std::to_string(p.sequence) + ": nothing sounded: " + silence_hint(*engine),
                 kExitBadInput);
  }

  const double seconds = static_cast<double>(engine->calls()) / audio::kServiceHz;
  std::ostream& summary = to_stdout ? std::cerr : std::cout;
  summary << out_name << ": " << clock_text(seconds) << ", " << engine->notes_sounded() << " notes sounded, sequence "
          << p.sequence << " of " << p.file;
  if (engine->channel() != 2) summary << ", channel " << engine->channel() << " on the speaker";
  summary << ", " << p.rate << " Hz " << (o.float_samples ? "float" : "16-bit") << " "
          << (format == "flac" ? "FLAC" : "WAV") << end_text(*engine) << "\n";
  if (engine->end() == player::End::kSafety)
    std::cerr << "warning: " << p.file << ": the song did not end when its analysis said it would; cut by the "
              << "safety cap at " << clock_text(seconds) << "\n";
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
