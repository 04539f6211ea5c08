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

thread_local std::string t_job;  // the file of the batch job on this thread

// `text` without a leading "FILE: " of the job (it is put first instead).
std::string after_job(const std::string& text) {
  const std::string head = t_job + ": ";
  return !t_job.empty() && text.rfind(head, 0) == 0 ? text.substr(head.size()) : text;
}

// One write, so that the lines of parallel jobs do not interleave.
void write_line(const std::string& line) {
  std::fflush(stderr);
  if (::write(g_stderr, line.data(), line.size()) < 0) {
    // Nowhere left to say it.
  }
}

}  // namespace

void report(const std::string& what) {
  write_line((t_job.empty() ? "" : t_job + ": ") + program_name() + ": " + after_job(what) + "\n");
}

void note(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    write_line((t_job.empty() ? "" : t_job + ": ") + after_job(text.substr(at, end - at)) + "\n");
    at = end + 1;
  }
}

JobLines::JobLines(const std::string& file) : saved_(t_job) { t_job = file; }
JobLines::~JobLines() { t_job = saved_; }

void set_verbosity(Verbosity v) { g_verbosity = v; }
Verbosity verbosity() { return g_verbosity; }

void set_command_name(const std::string& name) { g_command = name; }
std::string program_name() { return g_command.empty() ? "spkdrv" : "spkdrv " + g_command; }

void fail_command(const std::string& message, int status) { throw CommandFailed(status, message); }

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
