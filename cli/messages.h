// What the commands tell the user. Every message about a fault reads
// "spkdrv COMMAND: WHAT WENT WRONG" on standard error, WHAT WENT WRONG
// starting with the file or option at fault ("spkdrv render: song.xmi: not
// an XMID file ..."). -q silences the summaries and progress, never a fault;
// -v lets the libraries' own messages through and adds detail.
#pragma once

#include <string>

namespace spkdrv::cli {

enum class Verbosity { kQuiet, kNormal, kVerbose };

// Set once from the command line, before a command runs.
void set_verbosity(Verbosity v);
Verbosity verbosity();
inline bool quiet() { return verbosity() == Verbosity::kQuiet; }
inline bool verbose() { return verbosity() == Verbosity::kVerbose; }

// The command that runs ("render"), named in every message.
void set_command_name(const std::string& name);
// "spkdrv render", or "spkdrv" before a command is chosen.
std::string program_name();

// Writes "spkdrv COMMAND: what" to standard error, in one write.
void report(const std::string& what);
// Writes an informative line (or several, split at newlines) to standard
// error, each in one write: which channel plays and why, the scores.
void note(const std::string& text);

// While one lives, every line its thread writes through report() and note()
// begins with "FILE: " (once, however `what` begins): the batch renderer
// runs one per job, so that the lines of songs rendered at once can be told
// apart and never share a line.
class JobLines {
 public:
  explicit JobLines(const std::string& file);
  ~JobLines();
  JobLines(const JobLines&) = delete;
  JobLines& operator=(const JobLines&) = delete;

 private:
  std::string saved_;
};
// Ends the command with `status`; `message` is shown where it ends
// (CommandFailed).
[[noreturn]] void fail_command(const std::string& message, int status);

// While one lives, and unless -v, what a library prints on standard error
// (an audio library's complaints about its configuration) goes nowhere;
// report() still reaches the user.
class LibraryNoiseMuted {
 public:
  LibraryNoiseMuted();
  ~LibraryNoiseMuted();
  LibraryNoiseMuted(const LibraryNoiseMuted&) = delete;
  LibraryNoiseMuted& operator=(const LibraryNoiseMuted&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace spkdrv::cli
