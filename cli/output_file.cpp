/*
 * Opens, writes and commits in that order, each step only while no error is held, so the first
 * fault is reported and an incomplete output is never committed.
 */
#include "cli/output_file.h"

#include "cli/commands.h"
#include "io/output.h"

namespace spkdrv::cli {

void write_output_file(const std::string& path, const std::vector<std::uint8_t>& bytes, bool force) {
  io::OutputFile out;
  std::string error = out.open(path, {.force = force, .inputs = {}});
  if (error.empty()) {
    const std::string failed = io::write_all(out.fd(), bytes.data(), bytes.size());
    if (!failed.empty()) error = "write failed: " + failed;
  }
  if (error.empty()) error = out.commit();
  if (!error.empty()) fail_command(out.name() + ": " + error, kExitBadInput);
}

}  // namespace spkdrv::cli
