/*
 * Plays the machine under the driver. The constructor fills a callback table through which the
 * driver's port, memory, interrupt, host-call and message operations reach this object, and each
 * callback adds to ops. Memory accesses are looked up among the lent blocks and refused unless one
 * block holds the whole range. Port accesses step a small timer model that keeps the first fault
 * it sees and carries on.
 */
#include "harness/fuzz_machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/lent_range.h"
#include "platform/pc_ports.h"

namespace spkdrv::fuzz {

namespace {

constexpr u16 kPortPitMode = pc::kPitMode;
constexpr u16 kPortPitChannel2 = pc::kPitChannel2;
constexpr u16 kPortSystemControl = pc::kSystemControl;
// The only mode the driver may program.
constexpr u8 kPitChannel2SquareWave = pc::kPitChannel2SquareWave;

FuzzMachine& self(void* ctx) { return *static_cast<FuzzMachine*>(ctx); }

}  // namespace

// driver_ receives the address of m_, which exists by then because it is declared first; its
// callbacks are set only in this body. The table also holds this, so a copied machine would still
// call into the original.
FuzzMachine::FuzzMachine() : driver_(Platform(&m_)) {
  m_.ctx = this;
  m_.port_out = [](void* c, u16 port, u8 v) { self(c).port_out(port, v); };
  m_.port_in = [](void* c, u16 port) { return self(c).port_in(port); };
  m_.flags_save = [](void* c) -> u32 {
    ++self(c).ops;
    // Bit 1 of the x86 flags register always reads as set.
    return self(c).interrupts ? (0x002u | kFlagInterruptEnable) : 0x002u;
  };
  m_.interrupts_disable = [](void* c) {
    ++self(c).ops;
    self(c).interrupts = false;
  };
  m_.interrupts_enable = [](void* c) {
    ++self(c).ops;
    self(c).interrupts = true;
  };
  m_.flags_restore = [](void* c, u32 f) {
    ++self(c).ops;
    self(c).interrupts = (f & kFlagInterruptEnable) != 0;
  };
  m_.mem_read = [](void* c, HostAddr a, u8* out, u32 n) {
    FuzzMachine& f = self(c);
    ++f.ops;
    ++f.reads;
    const LentBlock* b = f.block_of(a, n);
    // A refused read leaves out untouched and counts in reads as well as refused_reads.
    if (b == nullptr) {
      ++f.refused_reads;
      return false;
    }
    // block_of returns a const pointer, so the index is recovered to reach the entry that can be
    // changed.
    ++f.blocks_[static_cast<size_t>(b - f.blocks_.data())].reads;
    const u8* p = b->bytes.get() + (a - b->base);
    if (n != 0) std::memcpy(out, p, n);
    return true;
  };
  m_.mem_write = [](void* c, HostAddr a, const u8* in, u32 n) {
    FuzzMachine& f = self(c);
    ++f.ops;
    ++f.writes;
    u8* p = f.view_mut(a, n);
    if (p == nullptr) {
      ++f.refused_writes;
      return false;
    }
    if (n != 0) std::memcpy(p, in, n);
    return true;
  };
  m_.host_call = [](void* c, HostAddr fn, u32 a, u32 b) {
    FuzzMachine& f = self(c);
    ++f.ops;
    ++f.host_calls;
    // Counted before the handler runs, since the handler may call the driver again. An empty
    // std::function would throw if called.
    if (f.on_host_call) f.on_host_call(fn, a, b);
  };
  m_.message = [](void* c, u8, u8, u8) {
    ++self(c).ops;
    ++self(c).messages;
  };
}

HostAddr FuzzMachine::lend(const std::string& name, HostAddr base, const u8* data, u32 size) {
  LentBlock b;
  b.base = base;
  b.size = size;
  b.name = name;
  // Exactly the lent size, so that a translation fault is an ASan finding.
  b.bytes = std::make_unique<u8[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(b.bytes.get(), data, size);
  // Computed in 64 bits so that a block may end exactly at 2^32: base FFFFFFF0 with size 10 hex
  // passes, size 11 hex does not. Ends are exclusive, so adjacent blocks are allowed.
  const u64 end = static_cast<u64>(base) + size;
  bool bad = end > 0x100000000ull;
  for (const LentBlock& o : blocks_)
    if (base < static_cast<u64>(o.base) + o.size && o.base < end) bad = true;
  if (bad) {
    std::fprintf(stderr, "fuzz machine: block %s at %08X+%u overlaps or wraps\n", name.c_str(), base, size);
    std::abort();
  }
  // Growing the vector can move the LentBlock entries, so a pointer from block_of does not outlive
  // a later lend; the bytes themselves stay where they are.
  blocks_.push_back(std::move(b));
  return base;
}

HostAddr FuzzMachine::lend_fill(const std::string& name, HostAddr base, u32 size, u8 fill) {
  std::vector<u8> bytes(size, fill);
  return lend(name, base, bytes.data(), size);
}

const LentBlock* FuzzMachine::block_of(HostAddr a, u32 len) const {
  // The base test comes first, because a - b.base would wrap for an address below the block.
  auto holds = [&](const LentBlock& b) { return a >= b.base && range_in_block(a - b.base, len, b.size); };
  // Tries the block of the last hit before scanning; the size test covers a machine with no blocks
  // yet.
  if (last_ < blocks_.size() && holds(blocks_[last_])) return &blocks_[last_];
  for (size_t i = 0; i < blocks_.size(); ++i) {
    if (!holds(blocks_[i])) continue;
    last_ = i;
    return &blocks_[i];
  }
  return nullptr;
}

const u8* FuzzMachine::view(HostAddr a, u32 len) const {
  const LentBlock* b = block_of(a, len);
  return b == nullptr ? nullptr : b->bytes.get() + (a - b->base);
}

u8* FuzzMachine::view_mut(HostAddr a, u32 len) {
  const LentBlock* b = block_of(a, len);
  return b == nullptr ? nullptr : b->bytes.get() + (a - b->base);
}

u64 FuzzMachine::reads_of(HostAddr base) const {
  for (const LentBlock& b : blocks_)
    if (b.base == base) return b.reads;
  return 0;
}

void FuzzMachine::port_out(u16 port, u8 value) {
  ++ops;
  ++port_writes;
  auto fault = [&](const char* what) {
    // Later faults often follow from the first, so only that one is kept.
    if (!hardware_fault.empty()) return;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s (out %02X %02X)", what, port, value);
    hardware_fault = buf;
  };
  switch (port) {
    case kPortSystemControl:
      port61 = value;
      if (pit != Pit::idle) fault("speaker gate written in the middle of a timer divisor");
      break;
    case kPortPitMode:
      if (value != kPitChannel2SquareWave) fault("timer mode other than channel 2 square wave");
      if (pit != Pit::idle) fault("timer mode written in the middle of a divisor");
      // A mode byte starts a new pair even after a fault; a low byte already taken is dropped, and
      // divisor keeps its old value.
      pit = Pit::want_low;
      break;
    case kPortPitChannel2:
      if (pit == Pit::want_low) {
        pit_low = value;
        pit = Pit::want_high;
      } else if (pit == Pit::want_high) {
        // The divisor changes only once both bytes are in: low A9 then high 04 gives 04A9, or
        // 1193.
        divisor = static_cast<u16>(pit_low | (value << 8));
        divisor_known = true;
        pit = Pit::idle;
      } else {
        fault("timer divisor byte without a mode byte before it");
      }
      break;
    default:
      fault("write to a port the speaker does not use");
      break;
  }
}

u8 FuzzMachine::port_in(u16 port) {
  ++ops;
  // The read still completes, giving 0, and an earlier fault is not overwritten.
  if (port != kPortSystemControl && hardware_fault.empty()) hardware_fault = "read of a port the speaker does not use";
  return port == kPortSystemControl ? port61 : 0;
}

}  // namespace spkdrv::fuzz
