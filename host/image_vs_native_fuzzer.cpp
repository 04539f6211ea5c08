// Fuzz target: one host script on the native driver and on the i386 image.
//
// Threat model: as for the script target, the script is untrusted text; here
// the question is whether the two builds of the driver behave alike. Trust
// boundary: none new; two runs of one script are compared. Every script
// that the checker accepts is run on a fresh native driver and on a fresh
// image in the x86 emulator, each with at most kLimits.max_calls driver
// calls; their traces and their notes must be the same, byte for byte, and
// the image must neither fault nor hang where the native driver returns.
//
// Known difference, not reported: the native host refuses any driver read
// outside the lent blocks, while the image (like a real PC) reads what lies
// there; a run in which the native address space refused an access is not
// compared (the golden scripts of that kind are listed in
// tests/golden/native_only.txt).
//
// The image is the one the build made (SPKDRV_IMAGE_PATH). `load` lines name
// files relative to a folder that does not exist.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "host/emulated_backend.h"
#include "host/native_backend.h"
#include "host/script.h"

namespace {

using namespace spkdrv::host;

// A service call that reads its full 1,024 events takes the image about 13 ms:
// 250 of them stay well within the fuzzer's 5-second time-out.
constexpr script::Limits kLimits{250};

struct Run {
  std::string trace;
  std::string notes;
  uint64_t refusals = 0;
  bool accepted = false;
};

template <typename Backend, typename... Args>
Run run(std::string_view text, Args&&... args) {
  Run r;
  script::Parsed parsed = script::parse(text);
  if (parsed.error) return r;
  Session session([&](HostEnvironment& env) { return std::make_unique<Backend>(env, std::forward<Args>(args)...); });
  if (script::prepare(parsed.script, "/nonexistent-spkdrv-fuzz", session.env().memory, kLimits)) return r;
  r.accepted = true;
  std::ostringstream out;
  std::ostringstream err;
  script::Runner(session, out, err, kLimits).run(parsed.script);
  r.trace = out.str();
  r.notes = err.str();
  r.refusals = session.env().memory.refusals();
  return r;
}

[[noreturn]] void differ(const char* what, const std::string& native, const std::string& image) {
  std::fprintf(stderr, "native and image %s differ\n--- native\n%s\n--- image\n%s\n", what, native.c_str(),
               image.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Run native = run<NativeBackend>(text);
  if (!native.accepted || native.refusals != 0) return 0;
  Run image;
  try {
    image = run<EmulatedBackend>(text, SPKDRV_IMAGE_PATH);
  } catch (const std::runtime_error& e) {
    differ("runs", native.trace, std::string("(failed: ") + e.what() + ")");
  }
  if (image.trace != native.trace) differ("traces", native.trace, image.trace);
  if (image.notes != native.notes) differ("notes", native.notes, image.notes);
  return 0;
}
