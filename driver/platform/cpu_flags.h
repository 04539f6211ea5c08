// Bits of the processor's flags word that the driver relies on.
#pragma once

#include "platform/types.h"

namespace spkdrv {

// Maskable interrupts enabled (EFLAGS.IF).
constexpr u32 kFlagInterruptEnable = 0x200;
// String instructions step downward (EFLAGS.DF); clear at every image entry.
constexpr u32 kFlagDirection = 0x400;

}  // namespace spkdrv
