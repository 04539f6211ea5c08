// Fuzz target for host scripts.
//
// Threat model: a script is untrusted text from a user or a test corpus. The
// checker must turn every input into either a prepared script or one error,
// without crashing or reading outside its buffers, and a script it accepts
// must run to the end on a fresh native driver without tripping any bounds
// check of the host's address space logic (the runner throws std::logic_error
// when a checked access is refused, which the fuzzer reports as a crash).
// `load` lines name files relative to a folder that does not exist, so the
// target never reads the file system; each input may make at most 10,000
// driver calls in all (those of callbacks included), to keep it fast.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "host/script.h"

namespace {
constexpr spkdrv::host::script::Limits kLimits{10000};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace spkdrv::host;
  script::Parsed parsed = script::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed.error) return 0;
  Session session;
  if (script::prepare(parsed.script, "/nonexistent-spkdrv-fuzz", session.env().memory, kLimits)) return 0;
  std::ostringstream out;
  std::ostringstream err;
  script::Runner(session, out, err, kLimits).run(parsed.script);
  return 0;
}
