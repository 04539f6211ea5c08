// The i386 driver image run in an x86 emulator (unicorn, 32-bit mode).
//
// The image (spkdrv.bin with its relocations from spkdrv.rel) is rebased at
// kImageBase and lent to the host's address space like any other block, so
// the host walks its FunctionTable and reads its descriptor in place. Every
// lent block is mapped into the emulator at its own host address, backed by
// the block's storage, so the driver sees the same 32-bit addresses as the
// native build. The emulated processor does the rest:
//   - IN and OUT go to the simulated PC (UC_HOOK_INSN);
//   - the interrupt flag lives in the emulated EFLAGS, copied from the
//     simulated PC before a call and back after it (and around callbacks);
//   - entry points are called cdecl: the leading word and four argument
//     words are pushed on an emulated stack under a return address that is
//     not mapped, where the emulator stops;
//   - a call of a host function stops the emulator at its address (it is
//     never mapped executable); the host callback then runs outside the
//     emulator, may call the driver again, and the emulator resumes at the
//     return address as if the function had returned;
//   - the message probe's address is watched and turned into trace lines.
// Only the image's code pages are executable, and they are read-only; the
// image's state, lent blocks, the stack and any page the driver touches
// outside the lent blocks are writable and not executable. One outermost
// call may run a bounded number of basic blocks (a hung image is an error).
//
// Unlike the native build, the image has no bounds on host memory: a read
// past the end of a block reads the rest of its last page, and an access to
// memory that no block covers, anywhere in the 4 GiB (the callback and
// return addresses included), reads zeros from (and writes to) a scratch
// page that the emulator maps on first touch; a call to such a page is
// still a host call. At most kMaxScratchPages such pages are mapped: an
// image that touches more (a loop gone wild) fails the call with "the
// driver image touched too much memory outside its blocks".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "host/backend.h"
#include "host/environment.h"

struct uc_struct;

namespace spkdrv::host {

// Emulator-only addresses, above every lent block and below the callbacks.
constexpr HostAddr kEmuStackBase = 0xF8000000;
constexpr uint32_t kEmuStackSize = 256 * 1024;
constexpr HostAddr kEmuReturnAddress = 0xFC000000;  // never mapped

struct LoadedImage {
  std::vector<uint8_t> bytes;  // rebased
  uint32_t probe = 0;          // image offset of the message probe
  uint32_t state = 0;          // image offset of the first page the driver writes
};

// Reads spkdrv.bin and spkdrv.rel, checks the relocation file against the
// image and rebases the image to `base`. Throws std::runtime_error with a
// clear message on any fault.
LoadedImage load_image(const std::filesystem::path& image, const std::filesystem::path& rel, HostAddr base);

// The relocation file that goes with an image: IMAGE with its extension
// replaced by .rel.
std::filesystem::path relocation_path(const std::filesystem::path& image);

// Scratch pages mapped at most (1 MiB): a driver that works touches a few
// (the callback's and the return address's pages, a read past a block), and
// each one costs the emulator more to map than the one before.
constexpr uint32_t kMaxScratchPages = 256;

class EmulatedBackend final : public DriverBackend {
 public:
  // Throws std::runtime_error when the image cannot be loaded or is not a
  // driver image (bad first word or FunctionTable).
  EmulatedBackend(HostEnvironment& env, const std::filesystem::path& image);
  ~EmulatedBackend() override;
  EmulatedBackend(const EmulatedBackend&) = delete;
  EmulatedBackend& operator=(const EmulatedBackend&) = delete;

  // Throws std::runtime_error when the image faults or runs too long.
  uint32_t call(uint32_t number, uint32_t lead, const uint32_t* args, uint32_t nargs) override;
  HostAddr image_base() const override { return kImageBase; }

  // Flag bits (such as the direction flag) that every call finds set, as a
  // caller that left them so would (0 by default).
  void set_caller_flags(uint32_t bits) { caller_flags_ = bits; }

  // Counting of the instructions the image executes (off by default; it
  // slows the emulator down).
  void count_instructions(bool on);
  uint64_t instructions() const { return instructions_; }
  // While counting: also counts per image byte offset into *profile (resized
  // to the image size), or stops doing so when null.
  void set_profile(std::vector<uint64_t>* profile);
  // While counting: the most stack the driver has used in one call so far,
  // in bytes below the caller's stack pointer (the return address
  // included). In a call made from a host callback, the driver's frames
  // below the callback count with those of the call that made the callback,
  // not the callback's own.
  void measure_stack(bool on) { measure_stack_ = on; }
  uint32_t stack_used() const { return stack_used_; }

 private:
  uint32_t run(HostAddr entry, uint32_t lead, const uint32_t* args, uint32_t nargs);
  void map_lent_blocks();
  bool map_scratch(uint64_t addr);
  void serve_host_call(HostAddr fn);

  static void on_code(uc_struct* uc, uint64_t addr, uint32_t size, void* self);
  bool read_stack(uint32_t at, uint8_t* out, uint32_t len) const;
  uint32_t stack_word(uint32_t at) const;
  static uint64_t stack_read(uc_struct* uc, uint64_t offset, unsigned size, void* self);
  static void stack_write(uc_struct* uc, uint64_t offset, unsigned size, uint64_t value, void* self);
  static void on_block(uc_struct* uc, uint64_t addr, uint32_t size, void* self);
  static void on_probe(uc_struct* uc, uint64_t addr, uint32_t size, void* self);
  static uint32_t on_in(uc_struct* uc, uint32_t port, int size, void* self);
  static void on_out(uc_struct* uc, uint32_t port, int size, uint32_t value, void* self);
  static bool on_unmapped(uc_struct* uc, int type, uint64_t addr, int size, int64_t value, void* self);

  HostEnvironment& env_;
  uc_struct* uc_ = nullptr;
  std::map<uint32_t, HostAddr> entries_;  // function number -> entry address
  HostAddr image_end_ = 0;
  HostAddr code_end_ = 0;  // first byte of the driver's state
  HostAddr probe_ = 0;
  std::set<HostAddr> mapped_;  // lent blocks already mapped
  std::map<HostAddr, std::unique_ptr<uint8_t[]>> scratch_;
  bool scratch_exhausted_ = false;  // a touch past kMaxScratchPages stopped the run
  std::vector<uint8_t> stack_;
  uint32_t depth_ = 0;
  HostAddr stopped_at_ = 0;  // address of the last fetch that faulted
  bool fetch_fault_ = false;
  uint32_t caller_flags_ = 0;
  bool measure_stack_ = false;
  uint32_t stack_used_ = 0;
  // Per call depth: the caller's stack pointer, and the driver stack that
  // the enclosing calls had used when the host callback was made.
  std::vector<uint32_t> stack_base_;
  std::vector<uint32_t> stack_below_;
  uint32_t host_call_sp_ = 0;
  uint64_t blocks_ = 0;  // run in the current outermost call
  uint64_t instructions_ = 0;
  std::vector<uint64_t>* profile_ = nullptr;
  size_t code_hook_ = 0;
};

}  // namespace spkdrv::host
