#include "host/sim_pc.h"

namespace spkdrv::host {

void SimulatedPC::record(uint16_t p, uint8_t value) {
  recent_[recent_next_] = PortWrite{time_, p, value};
  recent_next_ = (recent_next_ + 1) % kRecentWrites;
  if (recent_count_ < kRecentWrites) ++recent_count_;
  if (listener_) listener_(time_, p, value);
}

const PortWrite& SimulatedPC::recent(size_t i) const {
  const size_t oldest = (recent_next_ + kRecentWrites - recent_count_) % kRecentWrites;
  return recent_[(oldest + i) % kRecentWrites];
}

void SimulatedPC::port_out(uint16_t p, uint8_t value) {
  switch (p) {
    case port::kSystemControl: port61_ = value; break;
    case port::kTimerMode: control_word(value); break;
    case port::kTimer2Data: count_byte(value); break;
    default: break;
  }
  record(p, value);
}

uint8_t SimulatedPC::port_in(uint16_t p) const { return p == port::kSystemControl ? port61_ : 0xFF; }

void SimulatedPC::set_port61(uint8_t value) {
  port61_ = value;
  record(port::kSystemControl, value);
}

// Control word: bits 7-6 counter (2 = channel 2, 3 = read-back), bits 5-4
// access, bits 3-1 mode, bit 0 BCD. Only channel 2 is modelled; a latch
// command changes nothing that the speaker depends on.
void SimulatedPC::control_word(uint8_t value) {
  if ((value >> 6) != 2) return;
  const auto access = static_cast<Access>((value >> 4) & 3);
  if (access == Access::Latch) return;
  access_ = access;
  const uint8_t mode = (value >> 1) & 7;
  mode_ = mode > 5 ? static_cast<uint8_t>(mode - 4) : mode;  // modes 6 and 7 are 2 and 3
  low_written_ = false;
}

void SimulatedPC::count_byte(uint8_t value) {
  switch (access_) {
    case Access::LowOnly: divisor_ = value; break;
    case Access::HighOnly: divisor_ = static_cast<uint16_t>(value << 8); break;
    case Access::LowHigh:
      if (!low_written_) {
        low_ = value;
        low_written_ = true;
      } else {
        divisor_ = static_cast<uint16_t>(low_ | (value << 8));
        low_written_ = false;
      }
      break;
    case Access::Latch: break;
  }
}

}  // namespace spkdrv::host
