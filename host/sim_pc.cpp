/*
 * Feeds speaker port writes to the timer at the current clock and reports them to the listener by
 * service call count.
 */
#include "host/sim_pc.h"

namespace spkdrv::host {

void SimulatedPC::record(uint16_t p, uint8_t value) {
  if (listener_) listener_(time_, p, value);
}

void SimulatedPC::port_out(uint16_t p, uint8_t value) {
  // The timer goes first, so a listener reading the speaker's state sees this write's effect.
  timer_.port_write(clock_, p, value);
  record(p, value);
}

uint8_t SimulatedPC::port_in(uint16_t p) const { return p == port::kSystemControl ? port61() : 0xFF; }

void SimulatedPC::set_port61(uint8_t value) {
  timer_.port_write(clock_, port::kSystemControl, value);
  record(port::kSystemControl, value);
}

std::optional<uint16_t> SimulatedPC::divisor() const {
  if (!timer_.count_written()) return std::nullopt;
  return timer_.count_register();
}

}  // namespace spkdrv::host
