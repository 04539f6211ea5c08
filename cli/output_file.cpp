#include "cli/output_file.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/music_session.h"

namespace spkdrv::cli {

void write_output_file(const std::string& path, const std::vector<std::uint8_t>& bytes, bool force) {
  std::error_code ec;
  if (path == "-") {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    if (std::fflush(stdout) != 0) fail_command("standard output: cannot be written", kExitBadInput);
    return;
  }
  const auto status = std::filesystem::status(path, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    // /dev/null, a FIFO, a terminal: written directly, never replaced.
    if (std::filesystem::is_directory(status)) fail_command(path + ": is a directory", kExitBadInput);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) fail_command(path + ": cannot be written", kExitBadInput);
    return;
  }
  if (std::filesystem::exists(status) && !force)
    fail_command(path + ": exists already (use --force to overwrite it)", kExitBadInput);
  const std::string temp = path + ".part-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::filesystem::remove(temp, ec);
      fail_command(path + ": cannot be written", kExitBadInput);
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    fail_command(path + ": cannot be written", kExitBadInput);
  }
}

}  // namespace spkdrv::cli
