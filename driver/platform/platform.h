// The only way the driver reaches ports, the interrupt flag, host memory and
// host functions. SPKDRV_PLATFORM_PC selects the real PC (i386 image);
// otherwise the hosted platform forwards to a Machine the host supplies.
#pragma once

#if defined(SPKDRV_PLATFORM_PC) && SPKDRV_PLATFORM_PC
#include "platform/platform_pc.h"
#else
#include "platform/platform_hosted.h"
#endif

#include "platform/host_memory.h"
