// spkdrv: the host stand-in's command line.
#include <exception>
#include <iostream>

#include "cli/commands.h"
#include "cli/info.h"

#ifndef SPKDRV_VERSION
#define SPKDRV_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  using namespace spkdrv::cli;
  CLI::App app{"spkdrv: PC speaker MIDI driver and XMID sequencer, with a host stand-in"};
  app.set_version_flag("--version", "spkdrv " SPKDRV_VERSION);
  app.require_subcommand(1);
  app.fallthrough();  // --version and --help after a subcommand too
  add_run_command(app);
  add_render_command(app);
  add_play_command(app);
  add_info_command(app);
  add_from_midi_command(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();  // a subcommand's own failure, already reported
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return kExitBadInput;
  }
  return kExitOk;
}
