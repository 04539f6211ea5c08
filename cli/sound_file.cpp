/*
 * Writes mono float samples to a sound file through libsndfile. A SoundSettings value points into
 * the static format table, and the same settings decide the libsndfile format, the conversion in
 * write() and the route open() takes. Data goes straight to the output descriptor, through a
 * WavPipe whose header is made in advance, or into a temporary file that close() copies to the
 * target. Calls run open(), then write() as often as needed, then close(): write() uses the handle
 * unchecked, and only a close() without a fault commits the output.
 */
#include "cli/sound_file.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/pcm_output.h"

namespace spkdrv::cli {

namespace {

// sound_formats() copies this list into its table on its first call, which has to come after this
// file's globals are initialised: an empty list would read as any rate.
const std::vector<std::uint32_t> kMpegRates = {8'000, 11'025, 12'000, 16'000, 22'050, 24'000, 32'000, 44'100, 48'000};

int subtype(const SoundSettings& s) {
  if (s.format->lossy) return 0;
  switch (s.samples) {
    case SampleFormat::k24: return SF_FORMAT_PCM_24;
    case SampleFormat::kFloat: return SF_FORMAT_FLOAT;
    case SampleFormat::k16: break;
  }
  return SF_FORMAT_PCM_16;
}

SF_INFO info_for(const SoundSettings& s) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(s.rate);
  // One channel makes a frame a single sample, which is why write() can pass its sample count as
  // the frame count.
  info.channels = 1;
  info.format = s.format->major | subtype(s);
  return info;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Float samples (full scale +-1) to 24-bit PCM in the top bits of 32, as
// libsndfile's int interface takes them; rounded and clipped like to_pcm16.
void to_pcm24(const float* in, std::size_t n, std::int32_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    // Adding 8388608 moves the range above zero, and the extra 0.5 makes the truncating cast
    // round. For 1.0 the sum 16777215.5 is clipped to 16777215 and gives 8388607; -1.0 gives 1.5,
    // then 1, then -8388607. Subtraction and shift are unsigned, where wrapping is defined.
    const double v = std::min(std::max(in[i] * 8388607.0 + 8388608.5, 0.0), 16777215.0);
    out[i] = static_cast<std::int32_t>((static_cast<std::uint32_t>(v) - 8388608u) << 8);
  }
}

// What failed, in the system's words when the fault was the system's (a
// full disk, a file size limit, a closed pipe: errno as the failed call left
// it, whatever libsndfile's own text makes of it), else libsndfile's text,
// said to be its own.
std::string library_error(SNDFILE* sf, int system_error) {
  switch (system_error) {
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
    case EIO:
    case EPIPE:
    case EBADF:
    case EROFS: return std::strerror(system_error);
    default: break;
  }
  std::string text = sf_strerror(sf);
  const std::string system = "System error : ";
  if (text.rfind(system, 0) == 0) {
    text = text.substr(system.size());
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
  }
  return "libsndfile: " + text;
}

// An unnamed temporary file for reading and writing in $TMPDIR (else /tmp):
// its descriptor, or -1 with errno set. Where the file system has no
// unnamed files, a named one removed at once.
int unnamed_temporary(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These two errors say that unnamed files are unsupported here; others, such as a missing
  // directory, go back to the caller with errno intact.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  std::string name = dir + "/spkdrv-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

std::string temporary_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace

const std::vector<SoundFormat>& sound_formats() {
  // Built once and never changed, so the pointers that the lookups return and SoundSettings keeps
  // stay valid.
  static const std::vector<SoundFormat> formats = {
      {"wav", "WAV", {".wav"}, SF_FORMAT_WAV, false, {}},
      {"flac", "FLAC", {".flac"}, SF_FORMAT_FLAC, false, {}},
      {"ogg", "Ogg Vorbis", {".ogg", ".oga"}, SF_FORMAT_OGG | SF_FORMAT_VORBIS, true, {}},
      // Opus codes at these rates only.
      {"opus", "Opus", {".opus"}, SF_FORMAT_OGG | SF_FORMAT_OPUS, true, {8'000, 12'000, 16'000, 24'000, 48'000}},
      {"mp3", "MP3", {".mp3"}, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, true, kMpegRates},
  };
  return formats;
}

std::string sound_format_names() {
  std::string out;
  for (const SoundFormat& f : sound_formats()) out += (out.empty() ? "" : ", ") + std::string(f.name);
  return out;
}

const SoundFormat* sound_format_named(const std::string& name) {
  for (const SoundFormat& f : sound_formats())
    if (name == f.name) return &f;
  return nullptr;
}

const SoundFormat* sound_format_for(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "out.d/take" has its dot at 3 and its
  // slash at 5, so no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
  const std::string ext = lower(path.substr(dot));
  for (const SoundFormat& f : sound_formats())
    for (const char* e : f.extensions)
      if (ext == e) return &f;
  return nullptr;
}

// The specific tests come first because their messages can name the alternatives: Opus at 44100
// gets the list of its rates. libsndfile is asked last, about codecs it may have been built
// without. s.format must not be null.
std::string check_sound_settings(const SoundSettings& s, bool samples_given) {
  const SoundFormat& f = *s.format;
  if (f.lossy && samples_given)
    return std::string(f.title) + " has no sample format of its own; --sample-format is for wav and flac";
  if (f.major == SF_FORMAT_FLAC && s.samples == SampleFormat::kFloat)
    return "FLAC holds integer samples only (16 or 24 bits); use --format wav for float";
  if (!f.rates.empty() && std::find(f.rates.begin(), f.rates.end(), s.rate) == f.rates.end()) {
    std::string rates;
    for (const std::uint32_t r : f.rates) rates += (rates.empty() ? "" : ", ") + std::to_string(r);
    return std::string(f.title) + " takes the rates " + rates + " Hz only, not " + std::to_string(s.rate);
  }
  SF_INFO info = info_for(s);
  if (sf_format_check(&info) == SF_FALSE)
    return "the libsndfile linked in cannot write " + describe(s) + " (" + sf_version_string() + ")";
  return {};
}

std::string describe(const SoundSettings& s) {
  std::string out = std::to_string(s.rate) + " Hz ";
  if (!s.format->lossy)
    out += s.samples == SampleFormat::kFloat ? "float " : s.samples == SampleFormat::k24 ? "24-bit " : "16-bit ";
  return out + s.format->title;
}

SoundFile::~SoundFile() {
  // pipe_ and out_ are destroyed after this body, so what libsndfile still writes on closing finds
  // them alive.
  if (sf_ != nullptr) sf_close(sf_);
  if (spool_ >= 0) ::close(spool_);
}

std::string SoundFile::open(const std::string& path, const io::OutputFile::Options& options,
                            const SoundSettings& settings, std::optional<std::uint64_t> frames) {
  settings_ = settings;
  std::string error = out_.open(path, options);
  if (!error.empty()) return error;
  SF_INFO info = info_for(settings);
  // Cleared so that a failure libsndfile finds by itself is not blamed on an older errno.
  errno = 0;
  // Only WAV is rerouted when the target cannot seek; other formats go to the descriptor directly.
  // With `frames` known, exactly that many samples must follow, or complete() fails in close().
  if (settings.format->major == SF_FORMAT_WAV && !out_.seekable() && frames) {
    pipe_ = std::make_unique<WavPipe>(out_.fd(), info, *frames);
    sf_ = pipe_->open(info);
  } else if (settings.format->major == SF_FORMAT_WAV && !out_.seekable()) {
    spool_dir_ = temporary_dir();
    spool_ = unnamed_temporary(spool_dir_);
    if (spool_ < 0) {
      error = std::strerror(errno);
      out_.discard();
      return "cannot be written: no temporary file in " + spool_dir_ + " to hold the WAV until its length is known: " +
             error;
    }
    // SF_FALSE leaves the descriptor open after sf_close(), because close() still reads the
    // finished WAV back from it.
    sf_ = sf_open_fd(spool_, SFM_WRITE, &info, SF_FALSE);
  } else {
    sf_ = sf_open_fd(out_.fd(), SFM_WRITE, &info, SF_FALSE);
  }
  if (sf_ == nullptr) {
    error = pipe_ && !pipe_->error().empty() ? pipe_->error() : library_error(nullptr, errno);
    out_.discard();
    return "cannot be written: " + error;
  }
  // No peak chunk: a float header then depends on the length alone (see WavPipe).
  sf_command(sf_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  return {};
}

std::string SoundFile::write(const float* samples, std::size_t n) {
  const auto frames = static_cast<sf_count_t>(n);
  sf_count_t wrote = 0;
  errno = 0;
  // Lossy codecs and float files take the samples as they are; the integer formats are converted
  // first, into buffers kept between calls.
  if (settings_.format->lossy || settings_.samples == SampleFormat::kFloat) {
    wrote = sf_writef_float(sf_, samples, frames);
  } else if (settings_.samples == SampleFormat::k24) {
    pcm32_.resize(n);
    to_pcm24(samples, n, pcm32_.data());
    wrote = sf_writef_int(sf_, pcm32_.data(), frames);
  } else {
    pcm16_.resize(n);
    to_pcm16(samples, n, pcm16_.data());
    wrote = write_pcm16(sf_, settings_.format->major == SF_FORMAT_WAV, pcm16_.data(), n);
  }
  // An encoder may buffer and write later, and report the frames taken even
  // when its own write failed (MP3 on a full disk): the handle's error says.
  if (wrote != frames || sf_error(sf_) != SF_ERR_NO_ERROR) return "write failed: " + library_error(sf_, errno) + spooled();
  return {};
}

std::string SoundFile::spooled() const {
  return spool_ < 0 ? std::string()
                    : " (in the temporary file in " + spool_dir_ + " that holds the WAV until its length is known)";
}

std::string SoundFile::close() {
  SNDFILE* sf = sf_;
  // Cleared first, so that the destructor cannot close the handle again and a second close()
  // returns "not open".
  sf_ = nullptr;
  if (sf == nullptr) return "not open";
  // The handle's error must be read before sf_close() frees it. Zero is passed because errno may
  // stem from another call by now.
  const std::string before = sf_error(sf) != SF_ERR_NO_ERROR ? library_error(sf, 0) : std::string();
  errno = 0;
  const int closed = sf_close(sf);
  const int system_error = errno;
  // complete() is asked after sf_close(), which may still write. The message prefers the fault
  // from before closing, then the pipe's, then that of closing itself.
  if (!before.empty() || closed != 0 || (pipe_ && !pipe_->complete())) {
    out_.discard();
    const std::string piped = pipe_ && !pipe_->complete() ? pipe_->error() : std::string();
    return "write failed" + (!before.empty()  ? ": " + before
                             : !piped.empty() ? ": " + piped
                             : closed != 0    ? ": " + (system_error != 0 ? library_error(nullptr, system_error)
                                                                : "libsndfile: " + std::string(sf_error_number(closed)))
                                              : std::string()) +
           spooled();
  }
  if (spool_ >= 0) {
    // The whole WAV, its header now complete, goes to the target.
    std::string failed;
    std::vector<std::uint8_t> block(1 << 16);
    // pread with its own offset ignores where libsndfile left the file position. With full reads,
    // 150000 bytes go as 65536, 65536 and 18928, then a read of 0 ends the loop; an interrupted
    // read is repeated at the same offset.
    for (off_t at = 0; failed.empty();) {
      const ssize_t got = ::pread(spool_, block.data(), block.size(), at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failed = std::strerror(errno) + spooled();
      if (got <= 0) break;
      // A fault here is the target's, so spooled() is not added.
      failed = io::write_all(out_.fd(), block.data(), static_cast<std::size_t>(got));
      at += got;
    }
    ::close(spool_);
    spool_ = -1;
    if (!failed.empty()) {
      out_.discard();
      return "write failed: " + failed;
    }
  }
  return out_.commit();
}

}  // namespace spkdrv::cli
