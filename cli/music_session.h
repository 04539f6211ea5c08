// What `spkdrv render` and `spkdrv play` share: their common options and
// the opening of the player for them (the file read, the song checked, the
// driver chosen), with every failure reported in the commands' style.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "song/roll.h"
#include "io/input.h"
#include "player/engine.h"

namespace spkdrv::cli {

// The highest sequence number -s takes.
constexpr std::uint32_t kMaxSequenceNumber = 65535;

// Options of both commands.
struct PlaybackOptions {
  std::string file;
  std::uint32_t sequence = 0;
  std::uint32_t rate = 48'000;
  std::string channel;  // empty or "auto": the default choice; or a channel 1-16
  std::int32_t tempo = 100;
  std::int32_t loops = player::kDefaultLoops;
  double duration = 0;  // 0: none
  double fade = -1;     // below 0: not given
  std::string speaker = "flat";
  std::string driver_image;  // empty: the native driver; else an i386 image run in the emulator
  bool allow_silence = false;
  std::uint64_t max_size = 0;  // largest song file in bytes; 0: io::kSong's limit
};

// What a command that takes several files sets (render): the files, and
// whether `-s all` asked for every sequence of each.
struct FileList {
  std::vector<std::string> files;
  bool all_sequences = false;
};

// With `many`, FILE takes several files and -s also takes "all".
void add_playback_options(CLI::App& cmd, PlaybackOptions& o, FileList* many = nullptr);
// A --channel value as the player takes it (player::Settings).
struct ChannelSetting {
  std::int32_t channel = 0;    // 0: the default choice, 1..16, player::kChannelTop
  std::uint16_t channels = 0;  // a list with :top, as bits (bit 0: channel 1)
  bool top = false;            // N:top or a list
};
// "auto", "top", "N", "N:top" or "N,M,...:top"; when it is none of them, the
// reason in `bad` (and the default).
ChannelSetting parse_channel(const std::string& v, std::string* bad = nullptr);

// --channel alone, for commands that take no other playback option.
void add_channel_option(CLI::App& cmd, std::string& channel);

// The output a command names after its input when no -o is given: FILE's
// base name with `extension` (".wav"), in the current folder. A song from
// standard input ("-") has no name to take: a usage fault then.
std::string output_named_after(const std::string& file, const std::string& extension);

// Reads a whole song file of at most `max_size` bytes (0: the song limit);
// CommandFailed ("PATH: what is wrong", exit status 2) when it cannot be read.
io::Input read_input_file(const std::string& path, std::uint64_t max_size = 0);

// The player opened on the options' FILE, and the file's identity (no
// output may replace it).
struct OpenedMusic {
  std::unique_ptr<player::Engine> engine;
  io::FileId id;
};

// The song model of a file that several players share (every sequence of
// it rendered), and the file's identity.
struct SharedSong {
  std::shared_ptr<const song::Song> model;
  io::FileId id;
};

// Reads the options' FILE (or takes its model from `shared`) and opens the
// player on it; says on standard error which channel plays and why when the
// options left the choice open. Bad input is reported as "spkdrv COMMAND:
// FILE: what is wrong" (or "... --image: ...") and ends the command with
// exit status 2; a silent render without --allow-silence too.
OpenedMusic open_music(const PlaybackOptions& o, const SharedSong* shared = nullptr);

// The model of the options' FILE for several players; nothing when it
// cannot be read or is no song (open_music then says why).
SharedSong read_shared_song(const PlaybackOptions& o);

// A song read and loaded, for commands that look at it without playing it
// here: the song model of the XMID image (for --channel top, of the rewritten file), the sequence
// in it and the channel index (0-15) swapped onto the speaker's channel 2.
// Says which channel plays on standard error when the choice was left open;
// bad input ends the command as open_music does.
struct LoadedMusic {
  std::shared_ptr<const song::Song> model;  // of the XMID image
  io::FileId id;
  std::uint32_t sequence = 0;
  std::uint32_t channel = 1;  // sequence channel index 0-15 swapped onto the speaker's channel 2
  std::string channel_reason; // one line, empty when the channel was given
  std::vector<std::uint8_t> arrangement;  // with --channel top: the song as read (an XMID image)
};
LoadedMusic load_music(const PlaybackOptions& o);

// "m:ss.cc" for a time in seconds.
using song::clock_text;

// What the summary line says about how the render ended ("" at the song's
// own end), and the stderr note of a safety cut.
std::string end_text(const player::Engine& e);

// The hint of a render that sounded no note: which channel to try.
std::string silence_hint(const player::Engine& e);

}  // namespace spkdrv::cli
