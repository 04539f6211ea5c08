// The driver core linked into the host, on the hosted platform. The backend
// lends a hosted image (header word, notice, FunctionTable, descriptor and
// name list) at kImageBase under an empty block name, so the host walks the
// table and reads the descriptor exactly as it would in a loaded image;
// `word` shows addresses inside it in hex.
#pragma once

#include <memory>

#include "frame/driver.h"
#include "host/backend.h"
#include "host/environment.h"

namespace spkdrv::host {

class NativeBackend final : public DriverBackend {
 public:
  explicit NativeBackend(HostEnvironment& env);
  NativeBackend(const NativeBackend&) = delete;
  NativeBackend& operator=(const NativeBackend&) = delete;

  uint32_t call(uint32_t number, uint32_t lead, const uint32_t* args, uint32_t nargs) override;
  HostAddr image_base() const override { return kImageBase; }

  const Driver& driver() const { return *driver_; }

 private:
  HostEnvironment& env_;
  Machine machine_;
  std::unique_ptr<Driver> driver_;
};

}  // namespace spkdrv::host
