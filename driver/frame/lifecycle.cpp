// Driver lifecycle: the start state that drv_init establishes and the
// orderly stop of drv_shutdown.
#include "frame/driver.h"
#include "platform/interrupt_guard.h"

namespace spkdrv {

void Driver::drv_init() {
  InterruptGuard guard(platform_);
  sequencer_.reset();
  channels_.reset();
  synth_.silence();
  synth_.reset();
  sequencer_.trigger_hook_clear();
  channels_.send_start_state();
  initialised_ = 1;
}

void Driver::drv_shutdown(u32 value) {
  InterruptGuard guard(platform_);
  if (initialised_ == 0) return;
  sequencer_.release_all();
  synth_.silence();
  inert_188(value);
  initialised_ = 0;
}

}  // namespace spkdrv
