// The parts of spkdrv that need big libraries are modules loaded only when a
// command uses them, so that `render` and `info` start without loading SDL2,
// cairo, JACK or the x86 emulator: spkdrv-play.so holds `play` (SDL2),
// spkdrv-roll.so `roll` (cairo), spkdrv-live.so `live` (JACK, ALSA, SDL2), and spkdrv-emulator.so the emulated backend
// of --image (unicorn). A module is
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

// A subcommand that lives in a module.
struct ModuleCommand {
  const char* name;         // "play"
  const char* description;  // as `spkdrv --help` lists it
  const char* module;       // "spkdrv-play.so"
  const char* entry;        // its function that adds the subcommand to an app
};
// play, roll and live, in the order --help lists them.
extern const ModuleCommand kPlayCommand;
extern const ModuleCommand kRollCommand;
extern const ModuleCommand kLiveCommand;

// Adds the subcommand: from its module when `load` (the command line names
// it), else a stand-in with the same name and description that only
// `spkdrv --help` lists. Throws std::runtime_error when the module cannot be
// loaded.
void add_module_subcommand(CLI::App& app, const ModuleCommand& command, bool load);

}  // namespace spkdrv::cli
