// Subcommands of spkdrv. Each lives in its own file and adds itself to the
// app. A subcommand that fails on bad input prints its own message and
// throws CommandFailed with the exit status (2 for bad input).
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

struct CommandFailed : CLI::RuntimeError {
  explicit CommandFailed(int status) : CLI::RuntimeError(status) {}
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
