// Entry points of the i386 driver image: the one driver instance in static
// storage, the image front (first word, notice, FunctionTable) built from
// kFunctionTable, one cdecl entry thunk per table entry (leading word first), the
// DriverDescriptor with its name list, the message probe, and the memory
// helpers a freestanding compiler may call. Compiled only for the real PC.
//
// Everything here is constant-initialised: the image runs no constructors,
// and every address below is a plain 32-bit word that the loader rebases.
#if defined(SPKDRV_PLATFORM_PC) && SPKDRV_PLATFORM_PC

#include "frame/driver.h"
#include "frame/function_table.h"
#include "frame/image_layout.h"

using namespace spkdrv;

// Packed: the table follows the notice's 0x1A directly, with no alignment.
struct __attribute__((packed)) TableEntry {
  u32 number;
  const char* fn;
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

// One entry thunk per table position, kThunkBytes each (a local symbol, so
// that the table's references to it are relocated against its section): it pushes its table
// index and jumps to the common entry, which calls spkdrv_dispatch with the
// index and the address of the caller's leading word. The caller's stack is
// otherwise untouched, so the caller cleans exactly what it pushed.
constexpr u32 kThunkBytes = 8;
extern "C" const char spkdrv_entry_thunks[kFunctionCount * kThunkBytes];
asm(R"(
  .pushsection .text
  .p2align 4
spkdrv_entry_thunks:
  .set spkdrv_thunk_index, 0
  .rept 38
  .byte 0x6A, spkdrv_thunk_index           # pushl $index (imm8)
  .byte 0xE9                               # jmp spkdrv_entry_common (rel32)
  .long spkdrv_entry_common - . - 4
  .byte 0x90
  .set spkdrv_thunk_index, spkdrv_thunk_index + 1
  .endr
spkdrv_entry_common:
  popl %ecx                                # table index
  leal 4(%esp), %eax                       # leading word, then the arguments
  pushl %eax
  pushl %ecx
  call spkdrv_dispatch
  addl $8, %esp
  ret
  .popsection
)");
static_assert(kFunctionCount == 38 && kFunctionCount < 128, "the thunks above push the index as one byte");

namespace {

constinit Driver g_driver;

constexpr ImageFront make_front(const TableEntry* table) {
  ImageFront f{};
  f.table = table;
  for (u32 i = 0; i < kNoticeLength; ++i) f.notice[i] = kNotice[i];
  f.notice_end = 0x1A;
  for (u32 i = 0; i < kFunctionCount; ++i) f.entries[i] = TableEntry{kFunctionTable[i].number, &spkdrv_entry_thunks[kThunkBytes * i]};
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

// Only the argument words the function takes are read from the caller's
// stack, so a caller that pushes exactly those words is never read past.
__attribute__((used)) u32 spkdrv_dispatch(u32 index, const u32* words) { return g_driver.call_at(index, words + 1); }

// Watched by emulating hosts at its address: never inlined or cloned (noipa),
// and the asm keeps the call and its arguments.
__attribute__((noipa, used)) void spkdrv_message_probe(u32 status, u32 d1, u32 d2) {
  asm volatile("" : : "r"(status), "r"(d1), "r"(d2) : "memory");
}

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
