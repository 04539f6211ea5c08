// Subcommands of spkdrv. Each lives in its own file and adds itself to the
// app. A subcommand that fails throws CommandFailed with the exit status (2
// for bad input) and what went wrong.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/messages.h"

namespace spkdrv::cli {

// Exit statuses of every subcommand: done; a usage error (bad options);
// a fault of an input or output file (missing, malformed, too large,
// unwritable, disk full) or of a device.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitBadInput = 2;

// The one error of the commands: the command ends with exit status
// `status`, and `message` (what went wrong, beginning with the file, option
// or device at fault) is shown once as "spkdrv COMMAND: MESSAGE" where the
// command ends: by main(), or by the batch renderer for one of its jobs.
// Empty when the command has shown its faults itself (a host script's).
// The faults of the libraries below (formats, song, player, the driver
// backends) are turned into it once, in the command that met them, which
// names the file they concern.
struct CommandFailed : CLI::RuntimeError {
  explicit CommandFailed(int status, const std::string& what = {}) : CLI::RuntimeError(what, status), message(what) {}
  std::string message;
};

// Shown by `spkdrv --help` before the module of the command is loaded.
inline constexpr const char* kPlayDescription =
    "Play a sequence live through the audio device (SDL2) or the PC's own speaker (--device pcspkr)";
inline constexpr const char* kLiveDescription =
    "Play the synthesizer live from MIDI input (JACK, ALSA sequencer, raw MIDI bytes) on JACK, SDL2 or the PC's own "
    "speaker, with an optional WAV capture";
inline constexpr const char* kRollDescription = "Draw a piano roll of what the speaker sounds in a playback (PNG, SVG)";

void add_run_command(CLI::App& app);
void add_render_command(CLI::App& app);
void add_play_command(CLI::App& app);
void add_info_command(CLI::App& app);
void add_roll_command(CLI::App& app);
void add_live_command(CLI::App& app);
void add_from_midi_command(CLI::App& app);
void add_to_midi_command(CLI::App& app);
void add_dump_command(CLI::App& app);
void add_asm_command(CLI::App& app);

}  // namespace spkdrv::cli
