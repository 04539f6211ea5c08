// Everything on the host's side of the driver: its address space, the
// simulated PC, the host callbacks and the trace sink. Both driver backends
// forward every port access, flag operation, memory access, host call and
// message probe to the methods here, so they behave alike by construction.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/address_space.h"
#include "host/sim_pc.h"

namespace spkdrv::host {

// Host callbacks live at kCallbackBase + kCallbackStride x index, in a
// region that is never lent, so that no data address is also a callback.
constexpr HostAddr kCallbackBase = 0xFFF00000;
constexpr uint32_t kCallbackStride = 16;
constexpr uint32_t kMaxCallbacks = (0xFFFFFFFFu - kCallbackBase + 1) / kCallbackStride;
// Callbacks that run inside callbacks: beyond this depth a callback's action
// is skipped (its trace line still appears).
constexpr uint32_t kMaxCallbackDepth = 32;

// Where the host lends the driver image (below the script blocks, so that a
// script's block addresses do not depend on the image's size).
constexpr HostAddr kImageBase = 0x00010000;

constexpr HostAddr callback_address(uint32_t index) { return kCallbackBase + kCallbackStride * index; }

// Observer of what the driver does that a host or the hardware can see.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void message(uint8_t status, uint8_t data1, uint8_t data2) = 0;
  virtual void port_write(uint16_t port, uint8_t value) = 0;
  virtual void callback(uint32_t handle, uint32_t value) = 0;
  // A callback was called deeper than kMaxCallbackDepth; its action did not run.
  virtual void callback_too_deep(const std::string& name) { (void)name; }
};

struct HostCallback {
  std::string name;
  HostAddr addr = 0;
  std::function<void(uint32_t handle, uint32_t value)> action;  // may be empty
};

struct HostEnvironment {
  AddressSpace memory;
  SimulatedPC pc;
  TraceSink* trace = nullptr;

  // Defines the next host callback and returns its address.
  HostAddr define_callback(std::string name, std::function<void(uint32_t, uint32_t)> action);
  const HostCallback* find_callback(HostAddr fn) const;
  const std::vector<HostCallback>& callbacks() const { return callbacks_; }

  // The driver calls host function fn with (handle, value). A defined
  // callback is traced and its action runs (it may call into the driver
  // again). Any other address is ignored: nothing is traced and nothing
  // runs, as if the host had put a bare return there. Returns whether fn
  // was a callback.
  bool invoke_callback(HostAddr fn, uint32_t handle, uint32_t value);

  // ---- what the driver reaches through its platform ----
  void port_out(uint16_t port, uint8_t value);
  uint8_t port_in(uint16_t port) const { return pc.port_in(port); }
  void message(uint8_t status, uint8_t data1, uint8_t data2);

 private:
  std::vector<HostCallback> callbacks_;
  uint32_t depth_ = 0;
};

}  // namespace spkdrv::host
