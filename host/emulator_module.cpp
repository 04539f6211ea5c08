// The entry of spkdrv-emulator.so: the emulated backend for programs that
// load the emulator only when they need it (cli/modules.h). Throws what the
// backend's constructor throws.
#include <string>

#include "host/emulated_backend.h"

extern "C" spkdrv::host::DriverBackend* spkdrv_make_emulated_backend(spkdrv::host::HostEnvironment* env,
                                                                     const std::string* image) {
  return new spkdrv::host::EmulatedBackend(*env, *image);
}
