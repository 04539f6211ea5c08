// Real-PC platform for the i386 driver image: direct port I/O, the
// processor's own interrupt flag, flat 32-bit host addresses, cdecl host calls.
#pragma once

#include "platform/cpu_flags.h"

// The image is compiled to pass the first three arguments of its own calls in
// registers; what the host calls, and the probe that emulating hosts read,
// keep the standard stack convention.
#define SPKDRV_CDECL __attribute__((regparm(0)))

#if !defined(__i386__)
#error "the real-PC platform is i386 only"
#endif

// Called on every synthesizer message; empty, kept out of line so that an
// emulator can watch its address. Defined in frame/image_entry.cpp.
extern "C" SPKDRV_CDECL void spkdrv_message_probe(uint32_t status, uint32_t d1, uint32_t d2);
// Address of the DriverDescriptor and its name list in the image, from
// frame/image_entry.cpp.
extern "C" uint32_t spkdrv_descriptor_address();

namespace spkdrv {

class Platform {
 public:
  constexpr Platform() = default;

  void port_out(u16 port, u8 value) {
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port) : "memory");
  }
  u8 port_in(u16 port) {
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port) : "memory");
    return v;
  }
  // Recovery time between accesses to the timer: two short jumps, which cost
  // a pipeline flush each and touch no port.
  void io_delay() { asm volatile("jmp 1f\n1:\tjmp 1f\n1:" ::: "memory"); }

  u32 flags_save() {
    u32 f;
    asm volatile("pushfl\n\tpopl %0" : "=r"(f) : : "memory");
    return f;
  }
  void interrupts_disable() { asm volatile("cli" ::: "memory"); }
  void interrupts_enable() { asm volatile("sti" ::: "memory"); }
  void flags_restore(u32 flags) { asm volatile("pushl %0\n\tpopfl" : : "r"(flags) : "memory", "cc"); }

  // Host memory is the flat address space itself. The copies are plain
  // (not volatile): nothing changes host memory behind the driver's back
  // while it runs with interrupts disabled, and the host call below is a
  // compiler barrier. With a constant length they compile to single moves.
  bool mem_read(HostAddr addr, u8* out, u32 len) {
    __builtin_memcpy(out, reinterpret_cast<const void*>(static_cast<uintptr_t>(addr)), len);
    return true;
  }
  bool mem_write(HostAddr addr, const u8* in, u32 len) {
    __builtin_memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), in, len);
    return true;
  }
  // The processor is little-endian: words are loaded and stored as they are.
  u16 load_le16(HostAddr addr) const {
    u16 v;
    __builtin_memcpy(&v, reinterpret_cast<const void*>(static_cast<uintptr_t>(addr)), 2);
    return v;
  }
  u32 load_le32(HostAddr addr) const {
    u32 v;
    __builtin_memcpy(&v, reinterpret_cast<const void*>(static_cast<uintptr_t>(addr)), 4);
    return v;
  }
  void store_le16(HostAddr addr, u16 v) { __builtin_memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), &v, 2); }
  void store_le32(HostAddr addr, u32 v) { __builtin_memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), &v, 4); }

  // cdecl call of a host function with two word arguments. The stack pointer
  // is put back from a callee-saved register, so the callee may pop its
  // arguments or not; the stack is 16-byte aligned at the call.
  void host_call(HostAddr fn, u32 a, u32 b) {
    asm volatile(
        "movl %%esp, %%edi\n\t"
        "andl $-16, %%esp\n\t"
        "subl $8, %%esp\n\t"
        "pushl %%esi\n\t"
        "pushl %%ebx\n\t"
        "call *%%eax\n\t"
        "movl %%edi, %%esp"
        : "+a"(fn), "+b"(a), "+S"(b)
        :
        : "edi", "ecx", "edx", "memory", "cc");
  }

  // A cdecl call of the probe with its three byte arguments, widened to
  // words on the way in, pushed as they are. The probe's body is a bare
  // return, so the call keeps every register.
  void message_probe(u32 status, u32 d1, u32 d2) {
    asm volatile(
        "pushl %2\n\t"
        "pushl %1\n\t"
        "pushl %0\n\t"
        "call spkdrv_message_probe\n\t"
        "addl $12, %%esp"
        :
        : "ri"(status), "ri"(d1), "ri"(d2)
        : "cc");
  }

  HostAddr descriptor_address() const {
    return spkdrv_descriptor_address();
  }
};

}  // namespace spkdrv
