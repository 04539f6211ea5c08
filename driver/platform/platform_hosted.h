// Hosted platform: every operation goes to the Machine the host supplied.
#pragma once

#include "platform/machine.h"

namespace spkdrv {

// Holds one pointer and passes each operation straight to that Machine with its ctx, so copies of
// a Platform act on the same machine, which must outlive them all.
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

  bool mem_read(HostAddr addr, u8* out, u32 len) { return m_->mem_read(m_->ctx, addr, out, len); }
  bool mem_write(HostAddr addr, const u8* in, u32 len) { return m_->mem_write(m_->ctx, addr, in, len); }

  void host_call(HostAddr fn, u32 a, u32 b) { m_->host_call(m_->ctx, fn, a, b); }

  void message_probe(u8 status, u8 d1, u8 d2) {
    // The one hook tested before use; the others are called unconditionally, so a Machine must
    // fill them in.
    if (m_->message != nullptr) m_->message(m_->ctx, status, d1, d2);
  }

  // Read on each call, so a later change to the Machine's descriptor is seen.
  HostAddr descriptor_address() const { return m_->descriptor; }

 private:
  // While null, only io_delay may be called.
  const Machine* m_ = nullptr;
};

}  // namespace spkdrv
