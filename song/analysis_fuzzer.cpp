// Fuzz target for the XMID report of `spkdrv info`.
//
// Threat model: the file is untrusted bytes of any length. The analysis must
// turn every input into either a report or one SongError, in bounded time,
// without reading outside the image: the driver's reader reaches the image
// only through a Machine that refuses any access outside it, and the
// report's own walks read the buffer only after checking a chunk's extent.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "song/analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  try {
    const spkdrv::song::FileReport r = spkdrv::song::analyse(file);
    if (r.sequences.empty()) __builtin_trap();  // a report always has a sequence
  } catch (const spkdrv::song::SongError&) {
  }
  return 0;
}
