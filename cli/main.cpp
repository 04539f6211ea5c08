// spkdrv: the host stand-in's command line.
#include <exception>
#include <iostream>
#include <new>

#include "cli/commands.h"
#include "cli/info.h"
#include "cli/modules.h"
#include "io/output.h"

#ifndef SPKDRV_VERSION
#define SPKDRV_VERSION "unknown"
#endif
// Which optional parts the build found (cli/CMakeLists.txt).
#ifndef SPKDRV_BUILT_WITH
#define SPKDRV_BUILT_WITH "unknown"
#endif

namespace {

constexpr const char* kExitCodes =
    "Exit status: 0 done; 1 usage error (a bad option or argument); 2 a fault of an input or output file (missing, "
    "malformed, too large, not writable, disk full) or of the audio device.";

// Standard output is flushed before the exit so that a failed write (a full
// disk, >/dev/full) is an error too.
int finish(int status) {
  using namespace spkdrv;
  const std::string error = io::finish_stdout();
  if (error.empty()) return status;
  cli::report("standard output: " + error);
  return status == cli::kExitOk ? cli::kExitBadInput : status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace spkdrv::cli;
  CLI::App app{"spkdrv: PC speaker MIDI driver and XMID sequencer, with a host stand-in", "spkdrv"};
  app.set_version_flag("--version", "spkdrv " SPKDRV_VERSION "\nbuilt with: " SPKDRV_BUILT_WITH);
  app.require_subcommand(1);
  app.fallthrough();  // --version, --help, -q and -v after a subcommand too
  app.footer(kExitCodes);
  bool quiet_flag = false, verbose_flag = false;
  app.add_flag("-q,--quiet", quiet_flag, "Print only faults: no summary lines, no progress");
  app.add_flag("-v,--verbose", verbose_flag, "Also show what the libraries report (audio device, emulator)");
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return program_name() + ": " + e.what() + "\n(" + program_name() + " --help lists the options)\n";
  });
  add_run_command(app);
  add_render_command(app);
  // Only the command that the command line names loads its module.
  std::string named;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!a.empty() && a[0] == '-') continue;
    named = a;
    break;
  }
  // A module that cannot be loaded ends the command it serves.
  auto add_module = [&](const ModuleCommand& command) {
    try {
      add_module_subcommand(app, command, named == command.name);
      return true;
    } catch (const std::exception& e) {
      set_command_name(command.name);
      report(e.what());
      return false;
    }
  };
  if (!add_module(kPlayCommand)) return finish(kExitBadInput);
  if (!add_module(kLiveCommand)) return finish(kExitBadInput);
  add_info_command(app);
  if (!add_module(kRollCommand)) return finish(kExitBadInput);
  add_from_midi_command(app);
  add_to_midi_command(app);
  add_dump_command(app);
  add_asm_command(app);
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    // A command's own footer (play's keys) comes before the exit codes.
    const std::string own = sub->get_footer();
    sub->footer(own.empty() ? std::string(kExitCodes) : own + "\n\n" + kExitCodes);
    sub->preparse_callback([sub](std::size_t) { set_command_name(sub->get_name()); });
  }
  app.parse_complete_callback([&] {
    if (quiet_flag && verbose_flag) throw CLI::ValidationError("-q and -v", "choose one");
    set_verbosity(quiet_flag ? Verbosity::kQuiet : verbose_flag ? Verbosity::kVerbose : Verbosity::kNormal);
  });
  try {
    app.parse(argc, argv);
  } catch (const CommandFailed& e) {
    if (!e.message.empty()) report(e.message);
    return finish(e.get_exit_code());
  } catch (const CLI::RuntimeError& e) {
    return finish(e.get_exit_code());
  } catch (const CLI::ParseError& e) {
    return finish(app.exit(e) == 0 ? kExitOk : kExitUsage);
  } catch (const std::bad_alloc&) {
    report("out of memory");
    return finish(kExitBadInput);
  } catch (const std::exception& e) {
    report(e.what());
    return finish(kExitBadInput);
  }
  return finish(kExitOk);
}
