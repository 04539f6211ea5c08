// What `spkdrv render` and `spkdrv play` share: their common options, the
// checks of the input file, and a music session, one driver on the host
// stand-in playing one sequence of an XMID file at 120 service calls per
// simulated second, whose port writes feed the speaker stream.
#pragma once

#include <CLI/CLI.hpp>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/speaker_stream.h"
#include "host/environment.h"
#include "host/backend.h"
#include "io/input.h"

namespace spkdrv::cli {

// Sample rates the renderer takes, in Hz.
constexpr std::uint32_t kMinRate = 8'000;
constexpr std::uint32_t kMaxRate = 192'000;

// Options of both commands.
struct PlaybackOptions {
  std::string file;
  std::uint32_t sequence = 0;
  std::uint32_t rate = 48'000;
  std::string channel;  // empty or "auto": the tune (song::choose_channel); "top"; or a channel 1-16
  std::int32_t tempo = 100;
  double duration = 600;
  double fade = 0;
  std::string speaker = "flat";
  std::string driver_image;  // empty: the native driver; else an i386 image run in the emulator
  std::uint64_t max_size = 0;  // largest song file in bytes; 0: io::kSong's limit
};

void add_playback_options(CLI::App& cmd, PlaybackOptions& o);
// --channel alone, for commands that take no other playback option.
void add_channel_option(CLI::App& cmd, std::string& channel);

// A file that cannot be played; the message says what is wrong with it and
// is shown after the file's name.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Note events per sequence channel index in one sequence's event data, and
// the number of sequences in the file.
struct SequenceFacts {
  std::uint32_t sequences = 0;
  std::array<std::uint32_t, 16> notes{};
};

// Reads a whole song file of at most `max_size` bytes (0: the song limit);
// InputError when it cannot be read.
io::Input read_input_file(const std::string& path, std::uint64_t max_size = 0);
// The XMID image to play for a song file's bytes: XMID as it is, Standard
// MIDI converted as `spkdrv from-midi` converts it. InputError when the MIDI
// file is malformed.
std::vector<std::uint8_t> song_image(std::vector<std::uint8_t> bytes);
// Checks that sequence n of the file image can be played, with the file
// analysis of `spkdrv info` (containers and chunks inside the file, the
// sequence present, its event data readable up to its end-of-track event).
// InputError otherwise.
SequenceFacts check_sequence(const std::vector<std::uint8_t>& image, std::uint32_t n);

// A file read and checked, with the sequence and the channel to sound. With
// --channel top the image is the rewritten one-sequence file whose channel 2
// carries the top line (song::top_line_file).
struct LoadedMusic {
  std::vector<std::uint8_t> image;
  io::FileId id;  // of the file read, which no output may replace
  SequenceFacts facts;
  std::uint32_t sequence = 0;
  std::uint32_t channel = 1;  // sequence channel index 0-15 swapped onto the speaker's channel 2
  std::string channel_reason; // one line, empty when the channel was given
};

// Reads and checks the options' FILE and sequence, and the driver image if
// one is given, and picks what the speaker sounds for --channel: the channel
// given, the tune (the default, song::choose_channel) or the top line. Bad
// input is reported as "spkdrv COMMAND: FILE: what is wrong" (or "...
// --image: ...") and ends the command with exit status 2.
LoadedMusic load_music(const PlaybackOptions& o);

class MusicSession {
 public:
  using PortListener = std::function<void(std::uint16_t port, std::uint8_t value)>;

  // Lends the file image, a state record and an indirect-value array, and
  // starts the sequence: drv_init, seq_attach, seq_play, then the channel
  // swap and the relative tempo. Port writes from here on reach `listener`.
  // With a `driver_image` path the driver is that i386 image in the x86
  // emulator (std::runtime_error when it cannot be loaded), else the native
  // driver.
  MusicSession(const std::vector<std::uint8_t>& image, std::uint32_t sequence, std::uint32_t channel,
               std::int32_t tempo, PortListener listener, const std::string& driver_image = {});

  // One drv_serve; true while the sequence still plays (seq_state is not 2).
  bool serve();
  std::uint32_t call(std::uint32_t number, std::initializer_list<std::uint32_t> args);
  std::uint32_t handle() const { return handle_; }
  // Note-ons that reached the channel the speaker sounds.
  std::uint64_t notes_sounded() const { return probe_.notes; }

 private:
  struct Probe final : host::TraceSink {
    std::uint64_t notes = 0;
    void message(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) override;
    void port_write(std::uint16_t, std::uint8_t) override {}
    void callback(std::uint32_t, std::uint32_t) override {}
  };

  host::HostEnvironment env_;
  Probe probe_;
  std::unique_ptr<host::DriverBackend> backend_;
  std::uint32_t handle_ = 0;
};

// Driver function numbers the commands use.
namespace fn {
constexpr std::uint32_t kDrvInit = 102;
constexpr std::uint32_t kDrvServe = 103;
constexpr std::uint32_t kDrvShutdown = 104;
constexpr std::uint32_t kDrvStateSize = 150;
constexpr std::uint32_t kSeqAttach = 151;
constexpr std::uint32_t kSeqPlay = 170;
constexpr std::uint32_t kSeqHalt = 171;
constexpr std::uint32_t kSeqContinue = 173;
constexpr std::uint32_t kSeqState = 174;
constexpr std::uint32_t kSeqTempoGet = 176;
constexpr std::uint32_t kSeqTempoSet = 178;
constexpr std::uint32_t kSeqJumpToMarker = 181;
constexpr std::uint32_t kSeqChannelMapSet = 192;
}  // namespace fn

constexpr std::uint32_t kSequenceDone = 2;

// Stream settings for the options (rate, response, duration cut, fade).
audio::StreamSettings stream_settings(const PlaybackOptions& o);

// "m:ss.cc" for a time in seconds.
std::string clock_text(double seconds);

}  // namespace spkdrv::cli
