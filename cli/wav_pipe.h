// WAV on a pipe. libsndfile writes WAV only to files it can seek in: it
// rewrites the header with the final sizes when it closes. When the length
// is known in advance the header can be made first: a WAV of the same length
// of silence is written into a sink that keeps only its header, and that
// header then stands in for the one of the real file, whose bytes from the
// data on go straight to the descriptor.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace spkdrv::cli {

class WavPipe {
 public:
  // Prepares the header of a WAV of `frames` frames in `info`'s format.
  // Empty error() on success.
  WavPipe(int fd, SF_INFO info, std::uint64_t frames);
  WavPipe(const WavPipe&) = delete;
  WavPipe& operator=(const WavPipe&) = delete;

  // Opens the real file on the descriptor; null on failure.
  SNDFILE* open(SF_INFO& info);
  // After sf_close: whether every byte went out, in order.
  bool complete() const { return !failed_ && header_sent_ && out_pos_ == expected_end_; }
  const std::string& error() const { return error_; }

 private:
  struct Sink;
  static SF_VIRTUAL_IO io();
  static sf_count_t write_bytes(const void* ptr, sf_count_t count, void* self);

  int fd_;
  bool capture_ = true;
  std::vector<std::uint8_t> kept_;
  sf_count_t pos_ = 0, len_ = 0;
  std::vector<std::uint8_t> header_;
  bool header_sent_ = false;
  bool failed_ = false;
  sf_count_t out_pos_ = 0;
  sf_count_t expected_end_ = 0;
  std::string error_;
};

}  // namespace spkdrv::cli
