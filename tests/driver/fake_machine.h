// A minimal machine for driver unit tests: one flat byte array of host
// memory from address 0x1000, the three ports, the interrupt flag, and a log
// of what the driver did.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/driver.h"

namespace spkdrv::test {

// Lets a test run the driver without hardware: the constructor fills the callback table m, and
// each callback casts its context pointer back to this object. Because m.ctx holds the object's
// own address, the object has to stay where it was built while a driver uses m. Tests place bytes
// with put, call the driver, then compare log and flag_ops with the expected order of effects.
struct FakeMachine {
  static constexpr HostAddr kBase = 0x1000;
  std::vector<uint8_t> memory = std::vector<uint8_t>(0x10000, 0);
  uint8_t port61 = 0;
  bool interrupts = true;
  std::vector<std::string> log;
  // Flag operations in order: "save", "disable", "enable", "restore HHH".
  std::vector<std::string> flag_ops;
  Machine m;

  FakeMachine() {
    m.ctx = this;
    // Port 0x61 is latched as well as logged, so a driver that reads it back, changes bits and
    // writes it again sees its own last value; other ports read as 0.
    m.port_out = [](void* c, u16 port, u8 v) {
      auto* f = static_cast<FakeMachine*>(c);
      if (port == 0x61) f->port61 = v;
      char b[16];
      snprintf(b, sizeof b, "out %02X %02X", port, v);
      f->log.emplace_back(b);
    };
    m.port_in = [](void* c, u16 port) -> u8 { return port == 0x61 ? static_cast<FakeMachine*>(c)->port61 : 0; };
    // The word is 0x202 with interrupts on and 0x002 with them off, which is what the "restore
    // 202" and "restore 002" entries show later.
    m.flags_save = [](void* c) -> u32 {
      auto* f = static_cast<FakeMachine*>(c);
      f->flag_ops.emplace_back("save");
      return f->interrupts ? 0x002u | kFlagInterruptEnable : 0x002u;
    };
    m.interrupts_disable = [](void* c) {
      auto* f = static_cast<FakeMachine*>(c);
      f->flag_ops.emplace_back("disable");
      f->interrupts = false;
    };
    m.interrupts_enable = [](void* c) {
      auto* f = static_cast<FakeMachine*>(c);
      f->flag_ops.emplace_back("enable");
      f->interrupts = true;
    };
    m.flags_restore = [](void* c, u32 flags) {
      auto* f = static_cast<FakeMachine*>(c);
      char b[16];
      snprintf(b, sizeof b, "restore %03X", flags);
      f->flag_ops.emplace_back(b);
      f->interrupts = (flags & kFlagInterruptEnable) != 0;
    };
    m.mem_read = [](void* c, HostAddr a, u8* out, u32 n) {
      auto* f = static_cast<FakeMachine*>(c);
      // The three tests run in this order so that no subtraction wraps: the last valid byte is
      // 0x10FFF, where n = 1 succeeds and n = 2 fails. On failure nothing is copied.
      if (a < kBase || a - kBase > f->memory.size() || n > f->memory.size() - (a - kBase)) return false;
      for (u32 i = 0; i < n; ++i) out[i] = f->memory[a - kBase + i];
      return true;
    };
    m.mem_write = [](void* c, HostAddr a, const u8* in, u32 n) {
      auto* f = static_cast<FakeMachine*>(c);
      if (a < kBase || a - kBase > f->memory.size() || n > f->memory.size() - (a - kBase)) return false;
      for (u32 i = 0; i < n; ++i) f->memory[a - kBase + i] = in[i];
      return true;
    };
    m.host_call = [](void* c, HostAddr fn, u32 a, u32 b) {
      static_cast<FakeMachine*>(c)->log.push_back("cb " + std::to_string(fn) + " " + std::to_string(a) + " " +
                                                  std::to_string(b));
    };
    // Messages share one log with port writes, so a test can check that a note's message comes
    // before its speaker writes.
    m.message = [](void* c, u8 s, u8 d1, u8 d2) {
      char b[20];
      snprintf(b, sizeof b, "msg %02X %02X %02X", s, d1, d2);
      static_cast<FakeMachine*>(c)->log.emplace_back(b);
    };
  }

  // Writes straight into the array without a range check, so the caller keeps the bytes between
  // kBase and the end of memory.
  void put(HostAddr a, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) memory[a - kBase + i] = bytes[i];
  }
};

}  // namespace spkdrv::test
