// spkdrv render FILE: plays a sequence through the driver in simulated time
// and writes the speaker's sound to a sound file (or standard output).
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/music_session.h"
#include "cli/options.h"
#include "cli/sound_file.h"
#include "player/engine.h"
#include "song/queue_watch.h"

namespace spkdrv::cli {

namespace {

// Filled by the option parser in add_render_command and only read afterwards, since the worker
// threads of a batch share one const reference to it. An empty output, output_dir, format or
// sample_format means the option was not given.
struct RenderOptions {
  PlaybackOptions play;
  FileList inputs;
  std::string output;
  std::string output_dir;
  unsigned jobs = 0;  // 0: one per core
  std::string format;
  std::string sample_format;
  bool float_samples = false;
  bool force = false;
  bool progress = false;
};

// Reports one render on standard error, at most once per whole percent. When both lines and bar
// are asked for, lines win; a total of 0 turns reporting off.
class Progress {
 public:
  Progress(bool lines, bool bar, std::uint64_t total) : lines_(lines), bar_(bar), total_(total) {}
  void update(std::uint64_t calls) {
    if (total_ == 0 || (!lines_ && !bar_)) return;
    // The cap keeps the figure at 100 if the calls run past the planned total. With a total of
    // 2,400, call 23 still gives 0 and call 24 gives 1.
    const auto pct = static_cast<int>(std::min<std::uint64_t>(100, calls * 100 / total_));
    if (pct == last_) return;
    last_ = pct;
    const double now = static_cast<double>(calls) / audio::kServiceHz;
    const double all = static_cast<double>(total_) / audio::kServiceHz;
    if (lines_) {
      std::fprintf(stderr, "progress %d %.2f %.2f\n", pct, now, all);
    } else {
      // 50 percent fills 15 of the 30 cells and 99 percent fills 29, so the bar is full only at
      // 100. The carriage return redraws it on the same terminal line.
      const int filled = pct * 30 / 100;
      std::fprintf(stderr, "\r[%s%s] %3d%%  %s / %s", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                   std::string(static_cast<std::size_t>(30 - filled), '.').c_str(), pct, clock_text(now).c_str(),
                   clock_text(all).c_str());
    }
    std::fflush(stderr);
  }
  // Ends the bar's line so that later messages start on their own; prints nothing when no bar was
  // drawn.
  void done() {
    if (bar_ && last_ >= 0) std::fprintf(stderr, "\n");
  }

 private:
  bool lines_, bar_;
  std::uint64_t total_;
  // Starts below any real percentage, so that 0 percent is reported too; done() reads a value
  // still at -1 as nothing drawn.
  int last_ = -1;
};

// The sound settings for the options; a usage error when they do not fit.
SoundSettings sound_settings(const RenderOptions& o, const std::string& out_path) {
  SoundSettings s;
  s.rate = o.play.rate;
  if (!o.format.empty()) {
    // The check on --format has already limited the name to those in sound_formats(). The option
    // overrides the extension, so -o a.wav with --format flac writes FLAC under that name.
    s.format = sound_format_named(o.format);
  } else if (out_path == "-" || out_path.empty()) {
    s.format = sound_format_named("wav");
  } else {
    s.format = sound_format_for(out_path);
    if (s.format == nullptr) {
      // A device or FIFO has no extension to go by.
      struct stat st {};
      // A path that does not exist yet fails stat and so ends in the usage error, as do regular
      // files and folders with an unknown extension.
      if (::stat(out_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        s.format = sound_format_named("wav");
      else
        fail_command(out_path + ": unknown sound file extension; use one of " + sound_format_names() +
                         " (or --format)",
                     kExitUsage);
    }
  }
  // Tells the settings check whether the user asked for a sample size or merely got the default.
  const bool samples_given = o.float_samples || !o.sample_format.empty();
  // --float with --sample-format float agrees and passes; with 16 or 24 it is refused.
  if (o.float_samples && !o.sample_format.empty() && o.sample_format != "float")
    fail_command("--float and --sample-format " + o.sample_format + " disagree", kExitUsage);
  if (o.float_samples || o.sample_format == "float") s.samples = SampleFormat::kFloat;
  else if (o.sample_format == "24") s.samples = SampleFormat::k24;
  const std::string error = check_sound_settings(s, samples_given);
  if (!error.empty()) fail_command(error, kExitUsage);
  return s;
}

// The song of a file whose sequences are all rendered: read and indexed
// once (by the planner when it is the one input, else by the first of its
// jobs to start), and let go when the last job ends.
struct FileSong {
  std::mutex m;
  bool read = false;
  SharedSong song;
  std::size_t jobs_left = 0;
};

// One render: a sequence of a file to an output.
struct Job {
  std::string file;
  std::uint32_t sequence = 0;
  std::string output;  // empty: the default name
  std::shared_ptr<FileSong> shared;  // with -s all
};

// The shared song of a job, read when its first job starts.
SharedSong take_song(const Job& job, const PlaybackOptions& p) {
  if (!job.shared) return {};
  const std::lock_guard<std::mutex> lock(job.shared->m);
  if (!job.shared->read) job.shared->song = read_shared_song(p);
  job.shared->read = true;
  return job.shared->song;
}

void job_done(const Job& job) {
  if (!job.shared) return;
  const std::lock_guard<std::mutex> lock(job.shared->m);
  if (--job.shared->jobs_left == 0) job.shared->song = {};
}

// Writes a line to standard output (standard error when the sound goes to
// standard output) in one piece, so that parallel renders do not mix lines.
void say(const std::string& line, bool on_stderr) {
  // One mutex for all callers in the process, held until the flush so that a line is out before
  // another thread's begins.
  static std::mutex m;
  const std::lock_guard<std::mutex> lock(m);
  (on_stderr ? std::cerr : std::cout) << line << std::flush;
}

// Renders one job; `alone` when it is the only one (its own progress shown).
// Returns the seconds of sound. Faults end it through fail_command.
double render_one(const RenderOptions& o, const Job& job, bool alone) {
  PlaybackOptions p = o.play;
  p.file = job.file;
  p.sequence = job.sequence;
  std::string out_path = job.output;
  if (out_path.empty()) {
    const std::string ext = o.format.empty() ? "wav" : o.format;
    out_path = output_named_after(p.file, "." + ext);
  }
  // Refused before the extension is looked at: the output must never be
  // the song, whatever its name (OutputFile checks again on the file read).
  const io::FileId out_id = io::identify(out_path);
  if (out_path != "-" && p.file != "-" && out_id.known && out_id == io::identify(p.file))
    fail_command(out_path + ": is an input file; the output must go elsewhere", kExitBadInput);
  std::error_code ec;
  if (out_path != "-" && std::filesystem::is_directory(out_path, ec))
    fail_command(out_path + ": is a directory", kExitBadInput);
  const SoundSettings sound = sound_settings(o, out_path);
  const bool to_stdout = out_path == "-";
  if (to_stdout && isatty(STDOUT_FILENO) != 0)
    fail_command("-o -: standard output is a terminal, not a file or pipe", kExitUsage);
  const SharedSong shared = take_song(job, p);
  const OpenedMusic music = open_music(p, &shared);
  player::Engine& engine = *music.engine;
  // A WAV file states its data size in 32 bits; the length is known before playing.
  constexpr double kWavDataLimit = 4'294'000'000.0;
  const double bytes_per_sample = sound.samples == SampleFormat::k16 ? 2 : sound.samples == SampleFormat::k24 ? 3 : 4;
  if (sound.format->major == SF_FORMAT_WAV &&
      static_cast<double>(engine.planned_frames()) * bytes_per_sample > kWavDataLimit)
    fail_command("that much sound (" + clock_text(static_cast<double>(engine.planned_calls()) / audio::kServiceHz) +
                     ") does not fit in a WAV file (4 GiB); use --format flac or a shorter --duration",
                 kExitUsage);

  // The length comes from the analysis of the song, so nothing plays twice.
  const bool bar = alone && !o.progress && !quiet() && isatty(STDERR_FILENO) != 0;
  const bool lines = alone && o.progress;
  SoundFile out;
  // Known when the analysis worked the song's own length out (an end, or an
  // endless loop); a limit alone may come after the song has ended. When it
  // is not, a WAV for a pipe waits in a temporary file until the song ends.
  const std::optional<std::uint64_t> frames =
      engine.length_known() ? std::optional<std::uint64_t>(engine.planned_frames()) : std::nullopt;
  const std::string open_error = out.open(out_path, {.force = o.force, .inputs = {music.id}}, sound, frames);
  const std::string out_name = to_stdout ? std::string("standard output") : out_path;
  if (!open_error.empty()) fail_command(out_name + ": " + open_error, kExitBadInput);
  Progress progress(lines, bar, engine.planned_calls());

  std::vector<float> buf(16384);
  for (;;) {
    const std::size_t got = engine.render(buf.data(), buf.size());
    if (got == 0) break;
    const std::string error = out.write(buf.data(), got);
    if (!error.empty()) fail_command(out_name + ": " + error, kExitBadInput);
    progress.update(engine.calls());
  }
  progress.done();
  // Nothing sounded (velocities of 0, a channel the song never plays): no file.
  if (engine.notes_sounded() == 0 && !p.allow_silence)
    fail_command(p.file + ": sequence " + std::to_string(p.sequence) + ": nothing sounded: " + silence_hint(engine),
                 kExitBadInput);
  const std::string close_error = out.close();
  if (!close_error.empty()) fail_command(out_name + ": " + close_error, kExitBadInput);
  const double seconds = static_cast<double>(engine.calls()) / audio::kServiceHz;
  if (engine.end() == player::End::kSafety)
    report(p.file + ": cut at " + clock_text(seconds) + " by the safety cap: " +
           (engine.facts().ticks ? "the song did not end when its analysis said it would"
                                 : "its length could not be worked out (" + engine.facts().length_note + ")"));
  if (quiet()) return seconds;

  std::ostringstream summary;
  summary << out_name << ": " << clock_text(seconds) << ", " << engine.notes_sounded() << " notes sounded"
          << song::queue_losses_text(engine.notes_cut(), engine.notes_dropped()) << ", sequence " << p.sequence << " of "
          << p.file;
  if (engine.channel() != 2) summary << ", channel " << engine.channel() << " on the speaker";
  summary << ", " << describe(sound) << end_text(engine) << "\n";
  say(summary.str(), to_stdout);
  return seconds;
}

// Total progress of a batch: renders done of all.
class BatchProgress {
 public:
  BatchProgress(bool lines, bool bar, std::size_t total) : lines_(lines), bar_(bar), total_(total) {}
  void one_done(bool failed) {
    // One lock covers both the counting and the printing, so the counts on the terminal never run
    // backwards when workers finish together.
    const std::lock_guard<std::mutex> lock(m_);
    ++done_;
    failed_ += failed ? 1 : 0;
    // Called once per finished job, so total_ is at least 1 and the division is defined. Failed
    // renders count as done: 7 of 20 gives 35 percent and 10 filled cells.
    const auto pct = static_cast<int>(done_ * 100 / total_);
    if (lines_) {
      std::fprintf(stderr, "progress %d %zu %zu\n", pct, done_, total_);
    } else if (bar_) {
      const int filled = pct * 30 / 100;
      std::fprintf(stderr, "\r[%s%s] %3d%%  %zu of %zu renders%s", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                   std::string(static_cast<std::size_t>(30 - filled), '.').c_str(), pct, done_, total_,
                   failed_ ? (", " + std::to_string(failed_) + " failed").c_str() : "");
      if (done_ == total_) std::fprintf(stderr, "\n");
    }
    std::fflush(stderr);
  }

 private:
  std::mutex m_;
  bool lines_, bar_;
  std::size_t total_, done_ = 0, failed_ = 0;
};

// The jobs of the command line: each file, or each sequence of each file
// with -s all, named for an output folder when there is one.
std::vector<Job> plan(const RenderOptions& o, int& status) {
  const bool many = o.inputs.files.size() > 1 || o.inputs.all_sequences;
  if (!o.output_dir.empty() && !o.output.empty()) fail_command("give -o or --output-dir, not both", kExitUsage);
  std::string dir = o.output_dir;
  std::error_code ec;
  if (dir.empty() && !o.output.empty() && o.output != "-" &&
      (o.output.back() == '/' || std::filesystem::is_directory(o.output, ec)))
    dir = o.output;
  if (many && o.output == "-") fail_command("-o -: several renders cannot share standard output", kExitUsage);
  if (many && dir.empty() && !o.output.empty())
    fail_command("-o " + o.output + " names one file, but there are several renders; use -o DIR/ or --output-dir DIR",
                 kExitUsage);
  if (!dir.empty()) {
    if (!std::filesystem::is_directory(dir, ec) && !std::filesystem::create_directory(dir, ec))
      fail_command(dir + ": cannot be made a folder: " + ec.message(), kExitBadInput);
    if (dir.back() != '/') dir += '/';
  }
  const std::string ext = "." + (o.format.empty() ? std::string("wav") : o.format);
  std::vector<Job> jobs;
  std::map<std::string, std::string> taken;  // output -> input
  for (const std::string& file : o.inputs.files) {
    std::uint32_t count = 1;
    std::shared_ptr<FileSong> shared;
    if (o.inputs.all_sequences) {
      const JobLines lines(file);
      try {
        io::Input in = read_input_file(file, o.play.max_size);
        std::shared_ptr<const song::Song> model = player::open_song(in.bytes.data(), in.bytes.size());
        count = player::sequence_count(*model);
        shared = std::make_shared<FileSong>();
        shared->jobs_left = count;
        // The jobs of the one input take the model counted here. With
        // several inputs, each is read again when its first job starts, so
        // that only the files being rendered are held.
        if (o.inputs.files.size() == 1) {
          shared->song = {std::move(model), in.id};
          shared->read = true;
        }
      } catch (const CommandFailed& e) {
        report(e.message);
        status = e.get_exit_code();
        continue;
      } catch (const player::LoadError& e) {
        report(file + ": " + e.what());
        status = kExitBadInput;
        continue;
      }
    }
    for (std::uint32_t s = 0; s < count; ++s) {
      Job job{file, o.inputs.all_sequences ? s : o.play.sequence, {}, shared};
      if (!dir.empty()) {
        const std::string stem = file == "-" ? std::string("stdin") : std::filesystem::path(file).stem().string();
        job.output = dir + stem + (o.inputs.all_sequences ? "-" + std::to_string(s) : "") + ext;
      } else if (!many) {
        job.output = o.output;
      }
      const std::string key = job.output.empty() ? std::filesystem::path(file).stem().string() + ext : job.output;
      const auto [it, fresh] = taken.emplace(key, file);
      if (!fresh) fail_command(key + ": both " + it->second + " and " + file + " would be written there", kExitUsage);
      jobs.push_back(std::move(job));
    }
  }
  return jobs;
}

void render(const RenderOptions& o) {
  if (o.play.duration > 0 && o.play.fade > o.play.duration)
    fail_command("--fade is longer than --duration", kExitUsage);
  int status = kExitOk;
  const std::vector<Job> jobs = plan(o, status);
  if (jobs.size() == 1 && status == kExitOk && !o.inputs.all_sequences) {
    render_one(o, jobs[0], true);
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers =
      std::min<std::size_t>({jobs.size(), o.jobs != 0 ? o.jobs : cores, io::kMaxOpenOutputs});
  BatchProgress progress(o.progress, !o.progress && !quiet() && isatty(STDERR_FILENO) != 0, jobs.size());
  std::atomic<std::size_t> next{0};
  std::mutex m;
  std::size_t failed = 0;
  double seconds = 0;
  auto work = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      int job_status = kExitOk;
      double got = 0;
      const JobLines lines(jobs[i].file);
      try {
        got = render_one(o, jobs[i], false);
      } catch (const CommandFailed& e) {
        if (!e.message.empty()) report(e.message);
        job_status = e.get_exit_code();
      } catch (const std::exception& e) {
        report(jobs[i].file + ": " + e.what());
        job_status = kExitBadInput;
      }
      job_done(jobs[i]);
      {
        const std::lock_guard<std::mutex> lock(m);
        seconds += got;
        if (job_status != kExitOk) {
          ++failed;
          status = std::max(status, job_status);
        }
      }
      progress.one_done(job_status != kExitOk);
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < workers; ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!quiet()) {
    char took[32];
    std::snprintf(took, sizeof took, "%.2f", wall);
    say(std::to_string(jobs.size() - failed) + " of " + std::to_string(jobs.size()) + " renders done" +
            (failed != 0 ? ", " + std::to_string(failed) + " failed" : "") + ": " + clock_text(seconds) +
            " of sound in " + took + " s on " + std::to_string(workers) + (workers == 1 ? " thread" : " threads") +
            "\n",
        false);
  }
  if (status != kExitOk) throw CommandFailed(status);
}

}  // namespace

void add_render_command(CLI::App& app) {
  // The options are bound by reference and filled during parsing, after this function has
  // returned; the callback's copy of the pointer keeps them alive.
  auto o = std::make_shared<RenderOptions>();
  CLI::App* cmd = app.add_subcommand("render", "Render sequences to sound files through the driver");
  add_playback_options(*cmd, o->play, &o->inputs);
  cmd->add_option("-o,--output", o->output,
                  "Output file, or - for standard output; the format follows its extension (" +
                      sound_format_names() +
                      "). A folder (DIR/, or one that exists) takes one file per render, named after the input "
                      "(NAME-SEQ with -s all). "
                      "Default: FILE's base name with .wav, here");
  cmd->add_option("--output-dir", o->output_dir, "Folder for the outputs, made when missing (as -o DIR/)")
      ->type_name("DIR");
  // The range starts at 1, so a value of 0 in jobs can only mean that the option was not given.
  cmd->add_option("-j,--jobs", o->jobs, "Renders at once, for several files or sequences (default: one per core)")
      ->check(whole_number_in(1, static_cast<std::int64_t>(io::kMaxOpenOutputs)));
  // Taken from the table of formats, so the names accepted by --format follow it.
  std::vector<std::string> names;
  for (const SoundFormat& f : sound_formats()) names.emplace_back(f.name);
  cmd->add_option("--format", o->format,
                  "Output format, whatever the extension: " + sound_format_names() +
                      " (default: from the extension; wav for standard output, a device or a folder)")
      ->check(CLI::IsMember(names));
  cmd->add_option("--sample-format", o->sample_format, "Samples of a WAV or FLAC file: 16, 24 or float (default: 16)")
      ->check(CLI::IsMember({"16", "24", "float"}));
  cmd->add_flag("--float", o->float_samples, "Same as --sample-format float (WAV only)");
  cmd->add_flag("--force", o->force, "Overwrite an existing output file");
  cmd->add_flag("--progress", o->progress,
                "Print progress lines on standard error: progress PERCENT SECONDS TOTAL (seconds of sound); for "
                "several renders progress PERCENT DONE ALL (renders)");
  cmd->callback([o] { render(*o); });
}

}  // namespace spkdrv::cli
