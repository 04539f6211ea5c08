// spkdrv render FILE: plays a sequence through the driver in simulated time
// and writes the speaker's sound to a sound file (or standard output).
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/music_session.h"
#include "cli/sound_file.h"

namespace spkdrv::cli {

namespace {

struct RenderOptions {
  PlaybackOptions play;
  std::string output;
  std::string format;
  std::string sample_format;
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

// The sound settings for the options; a usage error when they do not fit.
SoundSettings sound_settings(const RenderOptions& o, const std::string& out_path) {
  SoundSettings s;
  s.rate = o.play.rate;
  if (!o.format.empty()) {
    s.format = sound_format_named(o.format);
  } else if (out_path == "-" || out_path.empty()) {
    s.format = sound_format_named("wav");
  } else {
    s.format = sound_format_for(out_path);
    if (s.format == nullptr) {
      // A device or FIFO has no extension to go by.
      struct stat st {};
      if (::stat(out_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        s.format = sound_format_named("wav");
      else
        fail_command(out_path + ": unknown sound file extension; use one of " + sound_format_names() +
                         " (or --format)",
                     kExitUsage);
    }
  }
  const bool samples_given = o.float_samples || !o.sample_format.empty();
  if (o.float_samples && !o.sample_format.empty() && o.sample_format != "float")
    fail_command("--float and --sample-format " + o.sample_format + " disagree", kExitUsage);
  if (o.float_samples || o.sample_format == "float") s.samples = SampleFormat::kFloat;
  else if (o.sample_format == "24") s.samples = SampleFormat::k24;
  const std::string error = check_sound_settings(s, samples_given);
  if (!error.empty()) fail_command(error, kExitUsage);
  return s;
}

void render(const RenderOptions& o) {
  const PlaybackOptions& p = o.play;
  if (o.play.fade > o.play.duration) fail_command("--fade is longer than --duration", kExitUsage);
  std::string out_path = o.output;
  if (out_path.empty()) {
    const std::string ext = o.format.empty() ? "wav" : o.format;
    out_path = std::filesystem::path(p.file).filename().replace_extension("." + ext).string();
  }
  // Refused before the extension is looked at: the output must never be
  // the song, whatever its name (OutputFile checks again on the file read).
  const io::FileId out_id = io::identify(out_path);
  if (out_path != "-" && out_id.known && out_id == io::identify(p.file))
    fail_command(out_path + ": is an input file; the output must go elsewhere", kExitBadInput);
  std::error_code ec;
  if (out_path != "-" && std::filesystem::is_directory(out_path, ec))
    fail_command(out_path + ": is a directory", kExitBadInput);
  const SoundSettings sound = sound_settings(o, out_path);
  // A WAV file states its data size in 32 bits.
  constexpr double kWavDataLimit = 4'294'000'000.0;
  const double bytes_per_sample = sound.samples == SampleFormat::k16 ? 2 : sound.samples == SampleFormat::k24 ? 3 : 4;
  if (sound.format->major == SF_FORMAT_WAV && p.duration * p.rate * bytes_per_sample > kWavDataLimit)
    fail_command("--duration: that much sound does not fit in a WAV file (4 GiB); use --format flac or less time",
                 kExitUsage);
  const bool to_stdout = out_path == "-";
  if (to_stdout && isatty(STDOUT_FILENO) != 0)
    fail_command("-o -: standard output is a terminal, not a file or pipe", kExitUsage);
  const LoadedMusic music = load_music(p);
  const std::vector<std::uint8_t>& image = music.image;

  const std::uint32_t channel = music.channel;
  const audio::StreamSettings settings = stream_settings(p);

  const bool bar = !o.progress && !quiet() && isatty(STDERR_FILENO) != 0;
  Length length;
  bool measured = false;
  auto measure = [&] {
    if (!measured) length = length_of(music, p, settings.max_calls);
    measured = true;
    return length;
  };
  if (o.progress || bar) measure();

  SoundFile out;
  const std::string open_error =
      out.open(out_path, {.force = o.force, .inputs = {music.id}}, sound, [&] {
        const Length l = measure();
        return audio::SpeakerStream::length_in_samples(l.calls, l.cut, p.rate);
      });
  const std::string out_name = to_stdout ? std::string("standard output") : out_path;
  if (!open_error.empty()) fail_command(out_name + ": " + open_error, kExitBadInput);
  Progress progress(o.progress, bar, length.calls);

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
  while (!stream.ended()) {
    const std::size_t got = stream.read(buf.data(), buf.size());
    if (got == 0) break;
    const std::string error = out.write(buf.data(), got);
    if (!error.empty()) fail_command(out_name + ": " + error, kExitBadInput);
    progress.update(stream.calls());
  }
  progress.done();
  const std::string close_error = out.close();
  if (!close_error.empty()) fail_command(out_name + ": " + close_error, kExitBadInput);
  if (quiet()) return;

  const double seconds = static_cast<double>(stream.calls()) / audio::kServiceHz;
  std::ostream& summary = to_stdout ? std::cerr : std::cout;
  summary << out_name << ": " << clock_text(seconds) << ", " << session->notes_sounded() << " notes sounded, sequence "
          << p.sequence << " of " << p.file;
  if (channel != 1) summary << ", channel " << channel + 1 << " on the speaker";
  summary << ", " << describe(sound);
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
  CLI::App* cmd = app.add_subcommand("render", "Render a sequence to a sound file through the driver");
  add_playback_options(*cmd, o->play);
  cmd->add_option("-o,--output", o->output,
                  "Output file, or - for standard output; the format follows its extension (" +
                      sound_format_names() + "). Default: FILE's base name with .wav, here");
  std::vector<std::string> names;
  for (const SoundFormat& f : sound_formats()) names.emplace_back(f.name);
  cmd->add_option("--format", o->format, "Output format, whatever the extension: " + sound_format_names())
      ->check(CLI::IsMember(names));
  cmd->add_option("--sample-format", o->sample_format, "Samples of a WAV or FLAC file: 16, 24 or float (default: 16)")
      ->check(CLI::IsMember({"16", "24", "float"}));
  cmd->add_flag("--float", o->float_samples, "Same as --sample-format float (WAV only)");
  cmd->add_flag("--force", o->force, "Overwrite an existing output file");
  cmd->add_flag("--progress", o->progress, "Print machine-readable progress lines on standard error");
  cmd->callback([o] { render(*o); });
}

}  // namespace spkdrv::cli
