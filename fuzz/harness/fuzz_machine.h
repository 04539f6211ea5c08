// A hostile-input test machine for the hosted driver: host memory made of
// separately allocated lent blocks (so that the address sanitizer sees any
// access the translation lets through), refusal counting, a model of timer
// channel 2 and port 0x61 that flags any access the hardware would not
// expect, the interrupt-enable flag, and a count of every platform operation
// so that a harness can bound the work of one driver call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/driver.h"

namespace spkdrv::fuzz {

struct LentBlock {
  HostAddr base = 0;
  u32 size = 0;
  std::unique_ptr<u8[]> bytes;
  std::string name;
  u64 reads = 0;  // granted reads of this block
};

class FuzzMachine {
 public:
  FuzzMachine();
  FuzzMachine(const FuzzMachine&) = delete;
  FuzzMachine& operator=(const FuzzMachine&) = delete;

  // Lends a copy of data (or size bytes of fill) at base. The block must not
  // overlap another one or wrap past 2^32; returns base.
  HostAddr lend(const std::string& name, HostAddr base, const u8* data, u32 size);
  HostAddr lend_fill(const std::string& name, HostAddr base, u32 size, u8 fill);
  HostAddr lend(const std::string& name, HostAddr base, const std::vector<u8>& data) {
    return lend(name, base, data.data(), static_cast<u32>(data.size()));
  }

  // The block that wholly holds [a, a + len), or null.
  const LentBlock* block_of(HostAddr a, u32 len) const;
  // Host-side view of lent bytes (no counting, no refusal): null when the
  // range is not wholly inside one block.
  const u8* view(HostAddr a, u32 len) const;
  u8* view_mut(HostAddr a, u32 len);
  // Granted reads of the block that starts at base (0 when none does).
  u64 reads_of(HostAddr base) const;

  const Machine& machine() const { return m_; }
  Driver& driver() { return driver_; }

  // Host call: every call of the driver's host_call lands here.
  std::function<void(HostAddr fn, u32 a, u32 b)> on_host_call;

  // ---- counters ----
  u64 ops = 0;  // every platform operation
  u64 reads = 0, writes = 0;
  u64 refused_reads = 0, refused_writes = 0;
  u64 port_writes = 0, messages = 0, host_calls = 0;

  // ---- interrupt flag ----
  bool interrupts = true;

  // ---- speaker hardware model ----
  u8 port61 = 0;
  bool divisor_known = false;
  u16 divisor = 0;        // what timer channel 2 counts with
  // Timer programming state: the mode byte opens a low/high pair.
  enum class Pit : u8 { idle, want_low, want_high } pit = Pit::idle;
  u8 pit_low = 0;
  // First fault the hardware model saw (empty when none).
  std::string hardware_fault;

  bool gate_open() const { return (port61 & 0x03) == 0x03; }

 private:
  void port_out(u16 port, u8 value);
  u8 port_in(u16 port);

  std::vector<LentBlock> blocks_;
  mutable size_t last_ = 0;  // the block the last lookup found
  Machine m_;
  Driver driver_;
};

}  // namespace spkdrv::fuzz
