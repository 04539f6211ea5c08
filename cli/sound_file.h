// The sound files that render writes, through libsndfile: the format from
// the output's extension (or --format), the sample format, and the writing
// itself on an atomic output file (io/output.h), so that a failed or
// interrupted render leaves no file behind.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/wav_pipe.h"
#include "io/output.h"

namespace spkdrv::cli {

enum class SampleFormat { k16, k24, kFloat };

struct SoundFormat {
  const char* name;                     // as --format takes it
  const char* title;                    // as the summary shows it
  std::vector<const char*> extensions;  // lower case, with the dot
  int major;                            // libsndfile's container and, for lossy ones, codec
  bool lossy;                           // no sample format of its own: samples go in as float
  std::vector<std::uint32_t> rates;     // the only rates it takes; empty: any
};

// Every format render writes, in the order --help lists them.
const std::vector<SoundFormat>& sound_formats();
// "wav, flac, ogg, opus, mp3"
std::string sound_format_names();
const SoundFormat* sound_format_named(const std::string& name);
// The format for an output path's extension (any case); null when unknown.
const SoundFormat* sound_format_for(const std::string& path);

struct SoundSettings {
  const SoundFormat* format = nullptr;
  SampleFormat samples = SampleFormat::k16;
  std::uint32_t rate = 48'000;
};

// What is wrong with the settings (a format without that sample format or
// rate, or one the linked libsndfile cannot write); empty when they work.
std::string check_sound_settings(const SoundSettings& s, bool samples_given);
// "48000 Hz 16-bit WAV", "44100 Hz Ogg Vorbis"
std::string describe(const SoundSettings& s);

class SoundFile {
 public:
  SoundFile() = default;
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;
  ~SoundFile();

  // Opens `path` ("-": standard output). `frames` is the length when it is
  // known before the sound is made. A WAV states its length in its header
  // first: on a target that cannot seek (a pipe) it goes out as it is
  // written when `frames` is known; when it is not, the file is kept in an
  // unnamed temporary file (in $TMPDIR, else /tmp) until close() gives it
  // its header, then copied to the target, so that the sound is made once
  // and the target still gets a WAV with its true sizes. Empty on success,
  // else what went wrong (to follow the output's name).
  std::string open(const std::string& path, const io::OutputFile::Options& options, const SoundSettings& settings,
                   std::optional<std::uint64_t> frames);
  // Converts and writes n samples; empty on success.
  std::string write(const float* samples, std::size_t n);
  // Finishes the file and puts it in place; empty on success. Dropping an
  // open SoundFile removes what it wrote.
  std::string close();
  const std::string& name() const { return out_.name(); }

 private:
  // " (in the temporary file ...)" after a fault of the temporary file.
  std::string spooled() const;

  io::OutputFile out_;
  SoundSettings settings_;
  std::unique_ptr<WavPipe> pipe_;
  int spool_ = -1;          // the temporary file of a WAV of unknown length for a pipe
  std::string spool_dir_;   // where it lies
  SNDFILE* sf_ = nullptr;
  std::vector<std::int16_t> pcm16_;
  std::vector<std::int32_t> pcm32_;
};

}  // namespace spkdrv::cli
