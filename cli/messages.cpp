#include "cli/messages.h"

#include <cstdio>

#include "cli/commands.h"

namespace spkdrv::cli {

namespace {
Verbosity g_verbosity = Verbosity::kNormal;
std::string g_command;
}  // namespace

void set_verbosity(Verbosity v) { g_verbosity = v; }
Verbosity verbosity() { return g_verbosity; }

void set_command_name(const std::string& name) { g_command = name; }
std::string program_name() { return g_command.empty() ? "spkdrv" : "spkdrv " + g_command; }

void report(const std::string& what) {
  // One write, so that messages of parallel jobs do not interleave.
  const std::string line = program_name() + ": " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void fail_command(const std::string& message, int status) {
  report(message);
  throw CommandFailed(status);
}

}  // namespace spkdrv::cli
