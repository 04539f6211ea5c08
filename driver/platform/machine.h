// The machine a hosted build of the driver runs on. A native host (the
// simulated PC of the host stand-in, the emulator front end, a fuzz harness)
// fills one of these in; the hosted platform forwards every port access,
// interrupt-flag change, host-memory access and host call to it.
#pragma once

#include "platform/cpu_flags.h"

namespace spkdrv {

// A block of host memory that the hosted platform reaches in place, without
// a call: [addr, addr + size) at data.
struct MemoryWindow {
  HostAddr addr = 0;
  u32 size = 0;
  u8* data = nullptr;
};

struct Machine {
  void* ctx = nullptr;

  void (*port_out)(void* ctx, u16 port, u8 value) = nullptr;
  u8 (*port_in)(void* ctx, u16 port) = nullptr;

  // pushf / cli / sti / popf
  u32 (*flags_save)(void* ctx) = nullptr;
  void (*interrupts_disable)(void* ctx) = nullptr;
  void (*interrupts_enable)(void* ctx) = nullptr;
  void (*flags_restore)(void* ctx, u32 flags) = nullptr;

  // Host memory. Each returns false, and transfers nothing, unless the whole
  // range [addr, addr + len) lies inside one block that the host lent.
  bool (*mem_read)(void* ctx, HostAddr addr, u8* out, u32 len) = nullptr;
  bool (*mem_write)(void* ctx, HostAddr addr, const u8* in, u32 len) = nullptr;
  // May be null. An access that lies wholly inside the window is made there
  // directly; every other goes to mem_read or mem_write. The host may move
  // the window between accesses (to the block it answered last) but keeps
  // it inside one lent block.
  const MemoryWindow* window = nullptr;

  // Calls the host function at fn with (a, b), cdecl.
  void (*host_call)(void* ctx, HostAddr fn, u32 a, u32 b) = nullptr;

  // Observation point: every call of the synthesizer's message entry, with
  // the low bytes it acts on. May be null.
  void (*message)(void* ctx, u8 status, u8 data1, u8 data2) = nullptr;

  // Host address of the driver's DriverDescriptor, which the host stand-in
  // lends as part of the image it builds for a hosted driver.
  HostAddr descriptor = 0;
};

}  // namespace spkdrv
