// The interrupt discipline of every working entry point: save the flags and
// disable; on exit disable, enable again only if the saved flags had
// interrupts enabled, then restore the saved flags. The same exit sets the
// flags back after a host callback, which may have enabled interrupts.
#pragma once

#include "platform/platform.h"

namespace spkdrv {

inline void interrupts_restore(Platform& p, u32 saved) {
  p.interrupts_disable();
  if ((saved & kFlagInterruptEnable) != 0) p.interrupts_enable();
  p.flags_restore(saved);
}

class InterruptGuard {
 public:
  explicit InterruptGuard(Platform& p) : p_(p), saved_(p.flags_save()) { p_.interrupts_disable(); }
  ~InterruptGuard() { interrupts_restore(p_, saved_); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  Platform& p_;
  u32 saved_;
};

}  // namespace spkdrv
