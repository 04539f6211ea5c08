/*
 * A callback's place in the vector fixes its address, so looking one up is arithmetic instead of a
 * search. Port writes, callbacks and messages go to the trace sink, if one is set, before they
 * take effect. Actions may call back into the driver, so a depth count limits how far they nest.
 */
#include "host/environment.h"

#include <stdexcept>

namespace spkdrv::host {

HostAddr HostEnvironment::define_callback(std::string name, std::function<void(uint32_t, uint32_t)> action) {
  if (callbacks_.size() >= kMaxCallbacks) throw std::length_error("too many host callbacks");
  const HostAddr addr = callback_address(static_cast<uint32_t>(callbacks_.size()));
  callbacks_.push_back(HostCallback{std::move(name), addr, std::move(action)});
  return addr;
}

const HostCallback* HostEnvironment::find_callback(HostAddr fn) const {
  if (fn < kCallbackBase || (fn - kCallbackBase) % kCallbackStride != 0) return nullptr;
  // 0xFFF00020 gives index 2; 0xFFF00008 is off the stride and was refused above.
  const uint32_t index = (fn - kCallbackBase) / kCallbackStride;
  return index < callbacks_.size() ? &callbacks_[index] : nullptr;
}

bool HostEnvironment::invoke_callback(HostAddr fn, uint32_t handle, uint32_t value) {
  const HostCallback* cb = find_callback(fn);
  if (cb == nullptr) return false;
  if (trace != nullptr) trace->callback(handle, value);
  if (!cb->action) return true;
  if (depth_ >= kMaxCallbackDepth) {
    if (trace != nullptr) trace->callback_too_deep(cb->name);
    return true;
  }
  // A copy, so that the action stays alive even if it defines callbacks.
  const auto action = cb->action;
  // Counts the depth down again even when the action throws, so later callbacks keep their full
  // allowance.
  struct Depth {
    uint32_t& d;
    explicit Depth(uint32_t& x) : d(x) { ++d; }
    ~Depth() { --d; }
  } guard(depth_);
  action(handle, value);
  return true;
}

void HostEnvironment::port_out(uint16_t port, uint8_t value) {
  if (trace != nullptr) trace->port_write(port, value);
  pc.port_out(port, value);
}

void HostEnvironment::message(uint8_t status, uint8_t data1, uint8_t data2) {
  if (trace != nullptr) trace->message(status, data1, data2);
}

}  // namespace spkdrv::host
