// A driver build as the host sees it: functions called by number with the
// leading word and up to four argument words, and the image whose first word
// leads to the FunctionTable. The native library and the i386 image in an
// emulator both sit behind this, over the same HostEnvironment.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "platform/types.h"

namespace spkdrv::host {

// A driver build that cannot be had (an image that does not load, a module
// that is not installed) or that failed while it ran (a call that ran away,
// an access the emulator refused); the message says what.
struct BackendError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class DriverBackend {
 public:
  virtual ~DriverBackend() = default;
  // Calls driver function `number`. `args` holds `nargs` argument words.
  virtual uint32_t call(uint32_t number, uint32_t lead, const uint32_t* args, uint32_t nargs) = 0;
  // Host address of the first byte of the driver image.
  virtual HostAddr image_base() const = 0;
};

}  // namespace spkdrv::host
