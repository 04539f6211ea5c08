// An output file written whole or not at all: the bytes go to a temporary
// file beside the target, which is renamed over it once complete; on any
// failure the temporary file is removed and the target left as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace spkdrv::cli {

// Writes `bytes` to `path`. Refuses an existing file unless `force`. On a
// fault reports "spkdrv COMMAND: PATH: what" and ends the command with exit
// status 2 (io/output.h: temporary file renamed into place).
void write_output_file(const std::string& path, const std::vector<std::uint8_t>& bytes, bool force);

}  // namespace spkdrv::cli
