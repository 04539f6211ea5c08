// Hosted platform: every operation goes to the Machine the host supplied.
#pragma once

#include "platform/lent_range.h"
#include "platform/machine.h"

namespace spkdrv {

class Platform {
 public:
  constexpr Platform() = default;
  constexpr explicit Platform(const Machine* m) : m_(m) {}

  void port_out(u16 port, u8 value) { m_->port_out(m_->ctx, port, value); }
  u8 port_in(u16 port) { return m_->port_in(m_->ctx, port); }
  // The simulated bus needs no recovery time.
  void io_delay() {}

  u32 flags_save() { return m_->flags_save(m_->ctx); }
  void interrupts_disable() { m_->interrupts_disable(m_->ctx); }
  void interrupts_enable() { m_->interrupts_enable(m_->ctx); }
  void flags_restore(u32 flags) { m_->flags_restore(m_->ctx, flags); }

  bool mem_read(HostAddr addr, u8* out, u32 len) {
    if (const u8* p = in_window(addr, len)) {
      copy(out, p, len);
      return true;
    }
    return m_->mem_read(m_->ctx, addr, out, len);
  }
  bool mem_write(HostAddr addr, const u8* in, u32 len) {
    if (u8* p = in_window(addr, len)) {
      copy(p, in, len);
      return true;
    }
    return m_->mem_write(m_->ctx, addr, in, len);
  }

  void host_call(HostAddr fn, u32 a, u32 b) { m_->host_call(m_->ctx, fn, a, b); }

  void message_probe(u8 status, u8 d1, u8 d2) {
    // The one hook tested before use; the others are called unconditionally, so a Machine must
    // fill them in.
    if (m_->message != nullptr) m_->message(m_->ctx, status, d1, d2);
  }

  // Read on each call, so a later change to the Machine's descriptor is seen.
  HostAddr descriptor_address() const { return m_->descriptor; }

 private:
  u8* in_window(HostAddr addr, u32 len) const {
    const MemoryWindow* w = m_->window;
    if (w == nullptr) return nullptr;
    const u32 offset = addr - w->addr;  // an address below the window wraps past its end
    return range_in_block(offset, len, w->size) ? w->data + offset : nullptr;
  }
  // Words move whole, so that the caller's read of the bytes it asked for
  // comes straight from the store.
  static void copy(u8* to, const u8* from, u32 len) {
    switch (len) {
      case 2: __builtin_memcpy(to, from, 2); break;
      case 4: __builtin_memcpy(to, from, 4); break;
      default:
        for (u32 i = 0; i < len; ++i) to[i] = from[i];
        break;
    }
  }

  // While null, only io_delay may be called.
  const Machine* m_ = nullptr;
};

}  // namespace spkdrv
