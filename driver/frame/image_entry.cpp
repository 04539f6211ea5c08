// Entry points of the i386 driver image: the one driver instance in static
// storage, the extern "C" function for each table entry (leading word first,
// cdecl), the DriverDescriptor data, and the memory helpers a freestanding
// compiler may call. Compiled only for the real PC.
#if defined(SPKDRV_PLATFORM_PC) && SPKDRV_PLATFORM_PC

#include "frame/driver.h"
#include "frame/function_table.h"

using namespace spkdrv;

namespace {
constinit Driver g_driver;
}

extern "C" {

// Watched by emulating hosts; the asm keeps the call from being optimised out.
__attribute__((noinline, used)) void spkdrv_message_probe(u32 status, u32 d1, u32 d2) {
  asm volatile("" : : "r"(status), "r"(d1), "r"(d2) : "memory");
}

__attribute__((used)) extern const char spkdrv_device_names[sizeof(kDeviceNames)] = "IBM PC or compatible internal speaker\0";
__attribute__((used)) extern const u32 spkdrv_descriptor[kDescriptorWords] = {
    200, 3, 0, reinterpret_cast<u32>(spkdrv_device_names), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 120, 0};

void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  while (n-- > 0) *d++ = *s++;
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  while (n-- > 0) *d++ = static_cast<unsigned char>(c);
  return dst;
}

#define SPKDRV_ENTRY(N)                                                          \
  u32 spkdrv_fn_##N(u32 lead, u32 a, u32 b, u32 c, u32 d) {                      \
    const u32 args[4] = {a, b, c, d};                                            \
    return g_driver.call(N, lead, args, 4);                                      \
  }
SPKDRV_ENTRY(100) SPKDRV_ENTRY(101) SPKDRV_ENTRY(102) SPKDRV_ENTRY(103) SPKDRV_ENTRY(104)
SPKDRV_ENTRY(150) SPKDRV_ENTRY(189) SPKDRV_ENTRY(190) SPKDRV_ENTRY(151) SPKDRV_ENTRY(152)
SPKDRV_ENTRY(170) SPKDRV_ENTRY(171) SPKDRV_ENTRY(173) SPKDRV_ENTRY(174) SPKDRV_ENTRY(175)
SPKDRV_ENTRY(177) SPKDRV_ENTRY(176) SPKDRV_ENTRY(178) SPKDRV_ENTRY(182) SPKDRV_ENTRY(183)
SPKDRV_ENTRY(185) SPKDRV_ENTRY(192) SPKDRV_ENTRY(194) SPKDRV_ENTRY(179) SPKDRV_ENTRY(180)
SPKDRV_ENTRY(181) SPKDRV_ENTRY(186) SPKDRV_ENTRY(187) SPKDRV_ENTRY(188) SPKDRV_ENTRY(191)
SPKDRV_ENTRY(193) SPKDRV_ENTRY(153) SPKDRV_ENTRY(154) SPKDRV_ENTRY(155) SPKDRV_ENTRY(156)
SPKDRV_ENTRY(157) SPKDRV_ENTRY(158) SPKDRV_ENTRY(159)
#undef SPKDRV_ENTRY

}  // extern "C"

#endif
