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

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "error: " << message << "\n";
  throw CommandFailed(kExitBadInput);
}

[[noreturn]] void usage(const std::string& message) {
  std::cerr << "error: " << message << "\n";
  throw CommandFailed(kExitUsage);
}

// Service calls until the sequence ends or the cut, without sound: the
// length that the progress display counts against.
std::uint64_t length_in_calls(const std::vector<std::uint8_t>& image, const PlaybackOptions& o,
                              std::uint32_t channel, std::uint64_t max_calls) {
  MusicSession probe(image, o.sequence, channel, o.tempo, nullptr);
  std::uint64_t calls = 0;
  while (calls < max_calls) {
    ++calls;
    if (!probe.serve()) break;
  }
  return calls;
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
  if (o.play.fade > o.play.duration) usage("--fade (" + std::to_string(p.fade) + " s) is longer than --duration");
  std::vector<std::uint8_t> image;
  SequenceFacts facts;
  try {
    image = read_input_file(p.file);
    facts = check_sequence(image, p.sequence);
  } catch (const InputError& e) {
    fail(p.file + ": " + e.what());
  }
  const bool to_stdout = o.output == "-";
  std::string format = o.format;
  if (format.empty()) {
    const std::string ext = std::filesystem::path(o.output).extension().string();
    format = (ext == ".flac" || ext == ".FLAC") ? "flac" : "wav";
  }
  if (format == "flac" && o.float_samples) usage("--float: FLAC holds integer samples only; use --format wav");
  std::string out_path = o.output;
  if (out_path.empty()) out_path = std::filesystem::path(p.file).filename().replace_extension("." + format).string();
  if (!to_stdout && std::filesystem::exists(out_path) && !o.force)
    fail(out_path + ": exists already (use --force to overwrite it)");
  if (to_stdout && isatty(STDOUT_FILENO) != 0) usage("-o -: standard output is a terminal, not a file or pipe");

  const std::uint32_t channel = choose_channel(p, facts);
  const audio::StreamSettings settings = stream_settings(p);

  const bool bar = !o.progress && isatty(STDERR_FILENO) != 0;
  const std::uint64_t total = (o.progress || bar) ? length_in_calls(image, p, channel, settings.max_calls) : 0;
  Progress progress(o.progress, bar, total);

  SF_INFO info{};
  info.samplerate = static_cast<int>(p.rate);
  info.channels = 1;
  info.format = (format == "flac" ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | (o.float_samples ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
  SNDFILE* sf = to_stdout ? sf_open_fd(STDOUT_FILENO, SFM_WRITE, &info, SF_FALSE) : sf_open(out_path.c_str(), SFM_WRITE, &info);
  if (sf == nullptr) fail((to_stdout ? std::string("standard output") : out_path) + ": cannot be written: " + sf_strerror(nullptr));
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{sf};
  sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);

  std::unique_ptr<MusicSession> session;
  audio::SpeakerStream stream(settings, [&session] { return session->serve(); });
  try {
    session = std::make_unique<MusicSession>(image, p.sequence, channel, p.tempo,
                                             [&stream](std::uint16_t port, std::uint8_t v) { stream.port_write(port, v); });
  } catch (const InputError& e) {
    fail(p.file + ": " + e.what());
  }

  std::vector<float> buf(4096);
  while (!stream.ended()) {
    const std::size_t got = stream.read(buf.data(), buf.size());
    if (got == 0) break;
    if (sf_writef_float(sf, buf.data(), static_cast<sf_count_t>(got)) != static_cast<sf_count_t>(got))
      fail((to_stdout ? std::string("standard output") : out_path) + ": write failed: " + sf_strerror(sf));
    progress.update(stream.calls());
  }
  progress.done();

  const double seconds = static_cast<double>(stream.calls()) / audio::kServiceHz;
  std::ostream& summary = to_stdout ? std::cerr : std::cout;
  summary << (to_stdout ? "standard output" : out_path) << ": " << clock_text(seconds) << ", "
          << session->notes_sounded() << " notes sounded, sequence " << p.sequence << " of " << p.file;
  if (channel != 1) summary << ", channel " << channel << " on the speaker";
  summary << ", " << p.rate << " Hz " << (o.float_samples ? "float" : "16-bit") << " " << (format == "flac" ? "FLAC" : "WAV");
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
  cmd->add_option("-o,--output", o->output, "Output file, or - for standard output (default: FILE's name, .wav)");
  cmd->add_option("--format", o->format, "wav or flac (default: from the output's extension, else wav)")
      ->check(CLI::IsMember({"wav", "flac"}));
  cmd->add_flag("--float", o->float_samples, "32-bit float samples instead of 16-bit (WAV only)");
  cmd->add_flag("--force", o->force, "Overwrite an existing output file");
  cmd->add_flag("--progress", o->progress, "Print machine-readable progress lines on standard error");
  cmd->callback([o] { render(*o); });
}

}  // namespace spkdrv::cli
