// Fuzz target for the dump and the assembler of the XMID text form.
//
// Threat model: the file is untrusted bytes of any length (any file handed
// to `spkdrv dump`). The dump reads events only through the driver's reader
// over a Machine that refuses reads outside the file, and its own chunk walk
// checks every length against its container first. Whatever the bytes, the
// text it writes must assemble back to exactly those bytes: what no
// statement can carry goes out as raw data.
#include <cstddef>
#include <cstdint>

#include "formats/xmid_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace spkdrv::formats;
  const Bytes file(data, data + size);
  const std::string text = dump_text(dump_xmid(file));
  if (assemble(text) != file) __builtin_trap();
  return 0;
}
