/*
 * Hosts the driver core in the same process as the environment it talks to. Construction first
 * lends an image that the host can read, then fills in a table of hooks and last creates the
 * driver on top of that table; afterwards call() is a plain pass-through. Each hook captures
 * nothing and finds its HostEnvironment through the context pointer, so that pointer has to stay
 * valid as long as the driver runs.
 */
#include "host/native_backend.h"

#include <vector>

#include "frame/image_layout.h"

namespace spkdrv::host {

namespace {
HostEnvironment& env_of(void* ctx) { return *static_cast<HostEnvironment*>(ctx); }
}  // namespace

NativeBackend::NativeBackend(HostEnvironment& env) : env_(env) {
  u8 image[kHostedImageSize] = {};
  // The image is written for kImageBase, so it must be lent at that same address below; lending
  // copies the local array into a vector.
  machine_.descriptor = hosted_image_write(image, kImageBase);
  env_.memory.lend_at(kImageBase, "", std::vector<uint8_t>(image, image + kHostedImageSize));

  machine_.ctx = &env_;
  machine_.port_out = [](void* c, u16 p, u8 v) { env_of(c).port_out(p, v); };
  machine_.port_in = [](void* c, u16 p) { return env_of(c).port_in(p); };
  machine_.flags_save = [](void* c) { return env_of(c).pc.flags(); };
  machine_.interrupts_disable = [](void* c) { env_of(c).pc.interrupts_disable(); };
  machine_.interrupts_enable = [](void* c) { env_of(c).pc.interrupts_enable(); };
  machine_.flags_restore = [](void* c, u32 f) { env_of(c).pc.flags_restore(f); };
  machine_.mem_read = [](void* c, HostAddr a, u8* out, u32 n) { return env_of(c).memory.read(a, out, n); };
  machine_.mem_write = [](void* c, HostAddr a, const u8* in, u32 n) { return env_of(c).memory.write(a, in, n); };
  machine_.window = env_.memory.last_block();
  // An action can re-enter call() before this hook returns; whether fn was a callback at all is
  // not passed back to the driver.
  machine_.host_call = [](void* c, HostAddr fn, u32 a, u32 b) { env_of(c).invoke_callback(fn, a, b); };
  machine_.message = [](void* c, u8 s, u8 d1, u8 d2) { env_of(c).message(s, d1, d2); };
  // The driver object is large; keep it off the stack of whoever makes the backend.
  driver_ = std::make_unique<Driver>(Platform(&machine_));
}

uint32_t NativeBackend::call(uint32_t number, uint32_t lead, const uint32_t* args, uint32_t nargs) {
  return driver_->call(number, lead, args, nargs);
}

}  // namespace spkdrv::host
