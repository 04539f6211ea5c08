// The driver's time base: the host calls drv_serve this many times a second,
// and every sequence's clock ticks once a call at a relative tempo of 100.
// The descriptor's rate word says so to the host. Host code reads this
// header too (the service clock, the file converters), so it needs nothing
// but <stdint.h>.
#pragma once

#include <stdint.h>

namespace spkdrv {

constexpr uint32_t kServiceCallsPerSecond = 120;

}  // namespace spkdrv
