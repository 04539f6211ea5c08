/*
 * Holds the process-wide verbosity, command name and error descriptor, and turns faults into
 * single lines on standard error. A LibraryNoiseMuted sends descriptor 2 to /dev/null and gives
 * report() the saved copy through g_stderr; its destructor restores both. If any step of muting
 * fails, saved_ stays -1 and nothing is left redirected.
 */
#include "cli/messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "cli/commands.h"

namespace spkdrv::cli {

namespace {
Verbosity g_verbosity = Verbosity::kNormal;
std::string g_command;
int g_stderr = STDERR_FILENO;  // where report() writes
}  // namespace

void set_verbosity(Verbosity v) { g_verbosity = v; }
Verbosity verbosity() { return g_verbosity; }

void set_command_name(const std::string& name) { g_command = name; }
std::string program_name() { return g_command.empty() ? "spkdrv" : "spkdrv " + g_command; }

void report(const std::string& what) {
  // One write, so that messages of parallel jobs do not interleave.
  const std::string line = program_name() + ": " + what + "\n";
  std::fflush(stderr);
  if (::write(g_stderr, line.data(), line.size()) < 0) {
    // Nowhere left to say it.
  }
}

void fail_command(const std::string& message, int status) {
  report(message);
  throw CommandFailed(status);
}

LibraryNoiseMuted::LibraryNoiseMuted() {
  if (verbose()) return;
  std::fflush(stderr);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  // The copy is numbered 3 or higher, clear of the standard descriptors, and closes on exec.
  saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_ >= 0 && ::dup2(null, STDERR_FILENO) >= 0) {
    g_stderr = saved_;
  } else if (saved_ >= 0) {
    ::close(saved_);
    saved_ = -1;
  }
  ::close(null);
}

LibraryNoiseMuted::~LibraryNoiseMuted() {
  if (saved_ < 0) return;
  // Text still buffered was printed while muted, so it is flushed before the real stream returns.
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  g_stderr = STDERR_FILENO;
}

}  // namespace spkdrv::cli
