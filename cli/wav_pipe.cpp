/*
 * Runs libsndfile's WAV writer twice over callbacks that track a file position and length in
 * memory. The constructor's pass writes silence and keeps the leading bytes as the header; the
 * pass started by open() sends that header ahead of the first sound data and drops libsndfile's
 * own header writes. Both passes share pos_ and len_, so the constructor resets them in between.
 */
#include "cli/wav_pipe.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io/output.h"

namespace spkdrv::cli {

namespace {
// The header lies well inside this many bytes.
constexpr sf_count_t kKeep = 4096;

WavPipe& of(void* self) { return *static_cast<WavPipe*>(self); }
}  // namespace

struct WavPipe::Sink {
  static sf_count_t length(void* self) { return of(self).len_; }
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    WavPipe& w = of(self);
    const sf_count_t base = whence == SEEK_CUR ? w.pos_ : whence == SEEK_END ? w.len_ : 0;
    w.pos_ = std::max<sf_count_t>(0, base + offset);
    return w.pos_;
  }
  static sf_count_t read(void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* self) { return of(self).pos_; }
};

SF_VIRTUAL_IO WavPipe::io() {
  return SF_VIRTUAL_IO{&Sink::length, &Sink::seek, &Sink::read, &WavPipe::write_bytes, &Sink::tell};
}

// Returns `count` even after a failed write, so libsndfile does not notice it; failed_ and error_
// hold the fault for complete() and error().
sf_count_t WavPipe::write_bytes(const void* ptr, sf_count_t count, void* self) {
  WavPipe& w = of(self);
  const auto* bytes = static_cast<const std::uint8_t*>(ptr);
  const sf_count_t from = w.pos_, to = w.pos_ + count;
  if (w.capture_) {
    // Later writes replace earlier ones, so kept_ ends up with the header as rewritten at close.
    // Bytes past kKeep count only towards len_.
    for (sf_count_t p = from; p < std::min(to, kKeep); ++p) {
      if (static_cast<std::size_t>(p) >= w.kept_.size()) w.kept_.resize(static_cast<std::size_t>(p) + 1, 0);
      w.kept_[static_cast<std::size_t>(p)] = bytes[p - from];
    }
  } else {
    const auto h = static_cast<sf_count_t>(w.header_.size());
    if (to > h) {
      if (!w.header_sent_) {
        const std::string failed = io::write_all(w.fd_, w.header_.data(), w.header_.size());
        if (!failed.empty()) {
          w.failed_ = true;
          w.error_ = failed;
        }
        w.header_sent_ = true;
        w.out_pos_ = h;
      }
      // Cuts off the part inside the header: with h = 44, a write from 40 to 60 sends its last 16
      // bytes, starting at bytes + 4.
      const sf_count_t start = std::max(from, h);
      if (start != w.out_pos_) w.failed_ = true;  // the data must come in order
      sf_count_t done = start;
      while (!w.failed_ && done < to) {
        const ssize_t n = ::write(w.fd_, bytes + (done - from), static_cast<std::size_t>(to - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          w.failed_ = true;
          if (w.error_.empty()) w.error_ = n < 0 ? std::strerror(errno) : "nothing written";
        } else {
          done += n;
        }
      }
      w.out_pos_ = done;
    }
  }
  w.pos_ = to;
  w.len_ = std::max(w.len_, to);
  return count;
}

WavPipe::WavPipe(int fd, SF_INFO info, std::uint64_t frames) : fd_(fd) {
  SF_VIRTUAL_IO vio = io();
  SNDFILE* sf = sf_open_virtual(&vio, SFM_WRITE, &info, this);
  if (sf == nullptr) {
    error_ = sf_strerror(nullptr);
    return;
  }
  // open() gives the same command: a peak chunk in one pass alone would make the two headers
  // differ in length.
  sf_command(sf, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  const std::vector<float> silence(4096, 0.0f);
  for (std::uint64_t left = frames; left > 0;) {
    const auto n = static_cast<sf_count_t>(std::min<std::uint64_t>(left, silence.size()));
    sf_writef_float(sf, silence.data(), n);
    left -= static_cast<std::uint64_t>(n);
  }
  // Closing puts the final sizes into the header, so it must come before len_ and kept_ are used.
  sf_close(sf);
  const sf_count_t frame_bytes = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT ? 4 : 2;
  const sf_count_t header = len_ - static_cast<sf_count_t>(frames) * frame_bytes * info.channels;
  if (header <= 0 || header > static_cast<sf_count_t>(kept_.size())) {
    error_ = "cannot lay out the WAV header";
    return;
  }
  header_.assign(kept_.begin(), kept_.begin() + header);
  expected_end_ = len_;
  capture_ = false;
  pos_ = len_ = 0;
}

SNDFILE* WavPipe::open(SF_INFO& info) {
  if (!error_.empty()) return nullptr;
  SF_VIRTUAL_IO vio = io();
  SNDFILE* sf = sf_open_virtual(&vio, SFM_WRITE, &info, this);
  if (sf != nullptr) sf_command(sf, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  return sf;
}

}  // namespace spkdrv::cli
