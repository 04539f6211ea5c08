// Entry points of the i386 driver image: the one driver instance in static
// storage, the image front (first word, notice, FunctionTable) built from the
// bindings of the FunctionTable, one cdecl entry point per function, the
// DriverDescriptor with its name list, the message probe, and the memory
// helpers a freestanding compiler may call. Compiled only for the real PC.
//
// Everything here is constant-initialised: the image runs no constructors,
// and every address below is a plain 32-bit word that the loader rebases.
#if defined(SPKDRV_PLATFORM_PC) && SPKDRV_PLATFORM_PC

#include "frame/bindings.h"
#include "frame/image_layout.h"

using namespace spkdrv;

namespace {

constinit Driver g_driver;

// The address of an entry point, typed by the number of argument words after
// the leading word.
union EntryAddress {
  SPKDRV_CDECL u32 (*e0)(u32);
  SPKDRV_CDECL u32 (*e1)(u32, u32);
  SPKDRV_CDECL u32 (*e2)(u32, u32, u32);
  SPKDRV_CDECL u32 (*e3)(u32, u32, u32, u32);
  SPKDRV_CDECL u32 (*e4)(u32, u32, u32, u32, u32);
};

// Packed: the table follows the notice's 0x1A directly, with no alignment.
struct __attribute__((packed)) TableEntry {
  u32 number;
  EntryAddress fn;
};

struct __attribute__((packed)) ImageFront {
  const TableEntry* table;
  char notice[kNoticeLength];
  u8 notice_end;
  TableEntry entries[kFunctionCount];
  u32 table_end;
};
static_assert(sizeof(ImageFront) == kTableOffset + kTableBytes);

// The DriverDescriptor and its name list, in one record so that the list
// follows word 9 directly.
struct __attribute__((packed)) ImageDescriptor {
  u32 words_0_2[3];
  const char* names;
  u32 words_4_9[6];
  char name_list[sizeof(kDeviceNames)];
};
static_assert(sizeof(ImageDescriptor) == kDescriptorWords * 4 + sizeof(kDeviceNames));

// The entry points: cdecl, the leading word first, then exactly the argument
// words the function takes, so that a caller that pushes exactly those words
// is never read past; the caller cleans them. The compiled code assumes the
// direction flag clear, which a caller (an interrupt handler entered from code
// that had it set) need not have left so.
inline void entered() { asm volatile("cld" ::: "memory"); }

template <auto F>
SPKDRV_CDECL u32 entry0(u32) {
  entered();
  return binding::invoke<F>(g_driver, 0, 0, 0, 0);
}
template <auto F>
SPKDRV_CDECL u32 entry1(u32, u32 a0) {
  entered();
  return binding::invoke<F>(g_driver, a0, 0, 0, 0);
}
template <auto F>
SPKDRV_CDECL u32 entry2(u32, u32 a0, u32 a1) {
  entered();
  return binding::invoke<F>(g_driver, a0, a1, 0, 0);
}
template <auto F>
SPKDRV_CDECL u32 entry3(u32, u32 a0, u32 a1, u32 a2) {
  entered();
  return binding::invoke<F>(g_driver, a0, a1, a2, 0);
}
template <auto F>
SPKDRV_CDECL u32 entry4(u32, u32 a0, u32 a1, u32 a2, u32 a3) {
  entered();
  return binding::invoke<F>(g_driver, a0, a1, a2, a3);
}

constexpr auto kEntries = binding::rows<TableEntry>([]<auto F>(u32 number) {
  TableEntry t{};
  t.number = number;
  constexpr u32 n = binding::Member<decltype(F)>::args;
  if constexpr (n == 0) t.fn.e0 = &entry0<F>;
  else if constexpr (n == 1) t.fn.e1 = &entry1<F>;
  else if constexpr (n == 2) t.fn.e2 = &entry2<F>;
  else if constexpr (n == 3) t.fn.e3 = &entry3<F>;
  else t.fn.e4 = &entry4<F>;
  return t;
});

constexpr ImageFront make_front(const TableEntry* table) {
  ImageFront f{};
  f.table = table;
  for (u32 i = 0; i < kNoticeLength; ++i) f.notice[i] = kNotice[i];
  f.notice_end = 0x1A;
  for (u32 i = 0; i < kFunctionCount; ++i) f.entries[i] = kEntries.at[i];
  f.table_end = kTableEnd;
  return f;
}

constexpr ImageDescriptor make_descriptor(const char* names) {
  ImageDescriptor d{};
  for (u32 i = 0; i < 3; ++i) d.words_0_2[i] = as_u32(kDescriptor[i]);
  d.names = names;
  for (u32 i = 0; i < 6; ++i) d.words_4_9[i] = as_u32(kDescriptor[4 + i]);
  for (u32 i = 0; i < sizeof(kDeviceNames); ++i) d.name_list[i] = kDeviceNames[i];
  return d;
}

// First in the image (the linker script puts its section at offset 0).
// Both records have internal linkage, so every absolute word in them (and
// in the code that takes the descriptor's address) is relocated against a
// section rather than a symbol.
__attribute__((used, section(".spkdrv.front"))) constinit const ImageFront image_front =
    make_front(&image_front.entries[0]);

__attribute__((used, section(".spkdrv.descriptor"))) constinit const ImageDescriptor image_descriptor =
    make_descriptor(&image_descriptor.name_list[0]);

}  // namespace

extern "C" {

// The DriverDescriptor's address, for drv_describe.
u32 spkdrv_descriptor_address() { return reinterpret_cast<u32>(&image_descriptor); }

// Watched by emulating hosts at its address, which read its stack
// arguments: never inlined or cloned (noipa), so every call stays, with its
// arguments. A bare return: calls of it keep every register.
__attribute__((noipa, used)) SPKDRV_CDECL void spkdrv_message_probe(u32, u32, u32) {}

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

}  // extern "C"

#endif
