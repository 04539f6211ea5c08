// The parts of spkdrv that need big libraries are modules loaded only when a
// command uses them, so that `render` and `info` start without loading SDL2
// or the x86 emulator: spkdrv-play.so holds `play` (SDL2), and
// spkdrv-emulator.so the emulated backend of --image (unicorn). A module is
// looked for beside the program, then in the folder it is installed to; it
// takes what it needs of the rest from the program itself.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "host/backend.h"
#include "host/environment.h"

namespace spkdrv::cli {

// The i386 driver image IMAGE run in the emulator. Throws std::runtime_error
// when the module or the image cannot be loaded.
std::unique_ptr<host::DriverBackend> load_emulated_backend(host::HostEnvironment& env, const std::string& image);

// Adds the `play` subcommand: from the module when `load` (the command line
// names it), else a stand-in with the same name and description that only
// `spkdrv --help` lists. Throws std::runtime_error when the module cannot be
// loaded.
void add_play_subcommand(CLI::App& app, bool load);

}  // namespace spkdrv::cli
