#include "host/emulated_backend.h"

#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "frame/function_table.h"
#include "image/loader.h"
#include "io/input.h"

namespace spkdrv::host {

namespace {

// How many basic blocks of the image one outermost call (with the driver
// calls its callbacks make) may run before it counts as hung. The driver's
// heaviest service call runs a few hundred thousand instructions; this is
// seconds of emulation. A count, not a timer: unicorn starts a timer thread
// for every emulation run that has a time limit, which cost more than the
// driver's own work.
constexpr uint64_t kMaxBlocksPerCall = 100'000'000;

[[noreturn]] void fail(const std::string& what) { throw BackendError(what); }

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%08llx", static_cast<unsigned long long>(v));
  return b;
}

void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) fail(std::string("emulator: ") + what + ": " + uc_strerror(e));
}

std::vector<uint8_t> read_file(const std::filesystem::path& path, const io::InputKind& kind) {
  io::Input in = io::read_file(path.string(), kind);
  if (!in.ok()) fail(std::string(kind.name) + " " + path.string() + ": " + in.error);
  return std::move(in.bytes);
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

EmulatedBackend& backend(void* self) { return *static_cast<EmulatedBackend*>(self); }

uint32_t reg(uc_engine* uc, int r) {
  uint32_t v = 0;
  uc_reg_read(uc, r, &v);
  return v;
}

void set_reg(uc_engine* uc, int r, uint32_t v) { uc_reg_write(uc, r, &v); }

}  // namespace

// The stack is served through callbacks into its storage: unicorn takes
// every store into mapped RAM on a slow path that looks for translated code
// to invalidate, which costs more per access than a callback, and the stack
// takes most of the driver's stores.
uint64_t EmulatedBackend::stack_read(uc_struct*, uint64_t offset, unsigned size, void* self) {
  const std::vector<uint8_t>& stack = backend(self).stack_;
  uint64_t v = 0;
  for (unsigned i = 0; i < size && offset + i < stack.size(); ++i) v |= static_cast<uint64_t>(stack[offset + i]) << (8 * i);
  return v;
}

void EmulatedBackend::stack_write(uc_struct*, uint64_t offset, unsigned size, uint64_t value, void* self) {
  std::vector<uint8_t>& stack = backend(self).stack_;
  for (unsigned i = 0; i < size && offset + i < stack.size(); ++i) stack[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::filesystem::path relocation_path(const std::filesystem::path& image) {
  std::filesystem::path rel = image;
  rel.replace_extension(".rel");
  return rel;
}

LoadedImage load_image(const std::filesystem::path& image, const std::filesystem::path& rel, HostAddr base) {
  LoadedImage out;
  out.bytes = read_file(image, io::kDriverImage);
  const std::vector<uint8_t> r = read_file(rel, io::kRelocations);
  const std::string where = "relocation file " + rel.string() + ": ";
  if (out.bytes.size() < 4 || out.bytes.size() > io::kDriverImage.limit) fail(image.string() + ": implausible image size");
  const uint32_t size = static_cast<uint32_t>(out.bytes.size());
  // The loader that any host compiles in, rebasing in place.
  spkdrv_image loaded{};
  const int status = spkdrv_load(&loaded, out.bytes.data(), size, base, out.bytes.data(), size, r.data(),
                                 static_cast<uint32_t>(r.size()));
  if (status == SPKDRV_LOAD_SIZE)
    fail(where + "made for an image of " + std::to_string(le32(&r[SPKDRV_REL_SIZE_AT])) + " bytes, " + image.string() +
         " has " + std::to_string(size));
  if (status == SPKDRV_LOAD_TABLE) fail("driver image " + image.string() + ": " + spkdrv_load_message(status));
  if (status != SPKDRV_LOADED) fail(where + spkdrv_load_message(status));
  out.state = loaded.state;
  out.probe = loaded.probe;
  return out;
}

EmulatedBackend::EmulatedBackend(HostEnvironment& env, const std::filesystem::path& image) : env_(env) {
  const LoadedImage img = load_image(image, relocation_path(image), kImageBase);
  image_end_ = kImageBase + static_cast<uint32_t>(img.bytes.size());
  code_end_ = kImageBase + img.state;
  probe_ = kImageBase + img.probe;

  // The FunctionTable, found through the first word as any host finds it.
  const uint32_t table = le32(img.bytes.data());
  for (uint32_t i = 0;; ++i) {
    const uint64_t at = static_cast<uint64_t>(table) + 8ull * i;
    if (at < kImageBase || at + 4 > image_end_ || i > kFunctionCount)
      fail("driver image " + image.string() + ": no FunctionTable at its first word");
    const uint32_t number = le32(&img.bytes[at - kImageBase]);
    if (number == kTableEnd) break;
    if (at + 8 > image_end_) fail("driver image " + image.string() + ": FunctionTable runs off the image");
    const uint32_t fn = le32(&img.bytes[at + 4 - kImageBase]);
    if (fn < kImageBase || fn >= code_end_)
      fail("driver image " + image.string() + ": function " + std::to_string(number) + " lies outside the code");
    entries_[number] = fn;
  }
  env_.memory.lend_at(kImageBase, "", img.bytes);

  check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "open");
  stack_.assign(kEmuStackSize, 0);
  check(uc_mmio_map(uc_, kEmuStackBase, kEmuStackSize, &stack_read, this, &stack_write, this), "map the stack");
  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&on_in), this, 1, 0, UC_X86_INS_IN), "hook IN");
  check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&on_out), this, 1, 0, UC_X86_INS_OUT),
        "hook OUT");
  check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&on_probe), this, probe_, probe_), "hook probe");
  check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), this, kImageBase, code_end_ - 1),
        "hook blocks");
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_FETCH_PROT, reinterpret_cast<void*>(&on_unmapped),
                    this, 1, 0),
        "hook unmapped memory");
  map_lent_blocks();
}

EmulatedBackend::~EmulatedBackend() {
  if (uc_ != nullptr) uc_close(uc_);
}

void EmulatedBackend::count_instructions(bool on) {
  if (on && code_hook_ == 0) {
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), this, kImageBase, image_end_ - 1),
          "hook code");
    code_hook_ = h;
  } else if (!on && code_hook_ != 0) {
    uc_hook_del(uc_, code_hook_);
    code_hook_ = 0;
  }
}

// Maps every lent block not mapped yet, in place. A scratch page in the way
// of a new block gives way to it.
void EmulatedBackend::map_lent_blocks() {
  for (const auto& [addr, block] : env_.memory.blocks()) {
    if (mapped_.count(addr) != 0) continue;
    for (auto it = scratch_.lower_bound(addr); it != scratch_.end() && it->first < addr + block.capacity;) {
      check(uc_mem_unmap(uc_, it->first, kPageSize), "unmap a scratch page");
      it = scratch_.erase(it);
    }
    if (addr == kImageBase) {
      // Code pages executable and read-only, the driver's state writable.
      const uint32_t code = code_end_ - kImageBase;
      if (code > 0) check(uc_mem_map_ptr(uc_, addr, code, UC_PROT_READ | UC_PROT_EXEC, block.data()), "map the code");
      if (block.capacity > code)
        check(uc_mem_map_ptr(uc_, addr + code, block.capacity - code, UC_PROT_READ | UC_PROT_WRITE, block.data() + code),
              "map the state");
    } else {
      check(uc_mem_map_ptr(uc_, addr, block.capacity, UC_PROT_READ | UC_PROT_WRITE, block.data()), "map a lent block");
    }
    mapped_.insert(addr);
  }
}

bool EmulatedBackend::map_scratch(uint64_t addr) {
  if (scratch_.size() >= kMaxScratchPages) {
    scratch_exhausted_ = true;
    return false;
  }
  const uint64_t page = addr / kPageSize * kPageSize;
  auto mem = std::make_unique<uint8_t[]>(kPageSize);
  std::memset(mem.get(), 0, kPageSize);
  if (uc_mem_map_ptr(uc_, page, kPageSize, UC_PROT_READ | UC_PROT_WRITE, mem.get()) != UC_ERR_OK) return false;
  scratch_[static_cast<HostAddr>(page)] = std::move(mem);
  return true;
}

uint32_t EmulatedBackend::call(uint32_t number, uint32_t lead, const uint32_t* args, uint32_t nargs) {
  const auto it = entries_.find(number);
  if (it == entries_.end()) return kTableEnd;
  return run(it->second, lead, args, nargs);
}

uint32_t EmulatedBackend::run(HostAddr entry, uint32_t lead, const uint32_t* args, uint32_t nargs) {
  if (depth_ == 0) map_lent_blocks();
  if (depth_ > kMaxCallbackDepth + 8) fail("emulator: driver calls nested too deeply");
  struct Depth {
    uint32_t& d;
    explicit Depth(uint32_t& x) : d(x) { ++d; }
    ~Depth() { --d; }
  } depth(depth_);
  if (depth_ == 1) blocks_ = 0;

  // A nested call (from a host callback) goes below the interrupted frame.
  uint32_t sp = depth_ == 1 ? kEmuStackBase + kEmuStackSize - 64 : reg(uc_, UC_X86_REG_ESP) - 64;
  sp &= ~15u;
  if (sp < kEmuStackBase + 4096) fail("emulator: the driver's stack is exhausted");
  if (sp > kEmuStackBase + kEmuStackSize) fail("emulator: the driver's stack pointer left its stack");
  uint32_t words[6] = {kEmuReturnAddress, lead, 0, 0, 0, 0};
  for (uint32_t i = 0; i < nargs && i < 4; ++i) words[2 + i] = args[i];
  sp -= static_cast<uint32_t>(sizeof words);
  // Into the stack's storage directly: the emulator's own memory write
  // invalidates translated code on every call, which costs more than the
  // driver's work.
  for (uint32_t i = 0; i < 24; ++i) stack_[sp - kEmuStackBase + i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));

  set_reg(uc_, UC_X86_REG_ESP, sp);
  set_reg(uc_, UC_X86_REG_EFLAGS, env_.pc.flags() | caller_flags_);
  stack_base_.resize(depth_);
  stack_below_.resize(depth_);
  stack_base_[depth_ - 1] = sp + 4;
  stack_below_[depth_ - 1] = depth_ == 1 ? 0 : stack_below_[depth_ - 2] + (stack_base_[depth_ - 2] - host_call_sp_);
  HostAddr pc = entry;
  for (;;) {
    fetch_fault_ = false;
    scratch_exhausted_ = false;
    const uc_err e = uc_emu_start(uc_, pc, kEmuReturnAddress, 0, 0);
    const uint32_t eip = reg(uc_, UC_X86_REG_EIP);
    if (scratch_exhausted_)
      fail("emulator: the driver image touched too much memory outside its blocks (more than " +
           std::to_string(kMaxScratchPages) + " pages of 4 KiB, at " + hex(eip) + ")");
    // Returned: at the return address with the stack as the call left it (a
    // host call that happens to name the same address has pushed its own
    // return address below).
    const bool at_return = (e == UC_ERR_OK && eip == kEmuReturnAddress) || (fetch_fault_ && stopped_at_ == kEmuReturnAddress);
    if (at_return && reg(uc_, UC_X86_REG_ESP) == sp + 4) break;
    if (e == UC_ERR_OK && !at_return) fail("emulator: the driver ran for too long (stopped at " + hex(eip) + ")");
    if (at_return) {
      fetch_fault_ = true;
      stopped_at_ = kEmuReturnAddress;
    }
    // A call of a host function (a fetch from outside the code, with a
    // return address into the code on top of the stack): serve it, then
    // return to the caller. Anything else is a fault of the image.
    const uint32_t esp = reg(uc_, UC_X86_REG_ESP);
    const uint32_t ret = fetch_fault_ ? stack_word(esp) : 0;
    if (!fetch_fault_ || ret < kImageBase || ret >= code_end_)
      fail("emulator: the driver image faulted at " + hex(eip) + ": " + uc_strerror(e));
    host_call_sp_ = esp;
    serve_host_call(stopped_at_);
    pc = ret;
    set_reg(uc_, UC_X86_REG_ESP, esp + 4);
  }
  env_.pc.flags_restore(reg(uc_, UC_X86_REG_EFLAGS));
  return reg(uc_, UC_X86_REG_EAX);
}

// The driver called host function fn: the return address is on top of the
// stack, the two arguments above it. The callback runs outside the emulator
// with the registers saved; it sees, and may change, the interrupt flag.
void EmulatedBackend::serve_host_call(HostAddr fn) {
  const uint32_t esp = reg(uc_, UC_X86_REG_ESP);
  const uint32_t handle = stack_word(esp + 4);
  const uint32_t value = stack_word(esp + 8);
  uc_context* saved = nullptr;
  check(uc_context_alloc(uc_, &saved), "allocate a context");
  struct Free {
    uc_context* c;
    ~Free() { uc_context_free(c); }
  } free_saved{saved};
  check(uc_context_save(uc_, saved), "save the registers");
  env_.pc.flags_restore(reg(uc_, UC_X86_REG_EFLAGS));
  env_.invoke_callback(fn, handle, value);
  check(uc_context_restore(uc_, saved), "restore the registers");
  const uint32_t flags = reg(uc_, UC_X86_REG_EFLAGS);
  set_reg(uc_, UC_X86_REG_EFLAGS, (flags & ~kFlagsInterrupt) | (env_.pc.interrupts_enabled() ? kFlagsInterrupt : 0u));
}

// Reads emulated memory the driver's stack pointer leads to: the stack's
// storage, or (for an image that moved its stack) wherever it points.
bool EmulatedBackend::read_stack(uint32_t at, uint8_t* out, uint32_t len) const {
  if (at >= kEmuStackBase && at - kEmuStackBase <= kEmuStackSize - len) {
    std::memcpy(out, &stack_[at - kEmuStackBase], len);
    return true;
  }
  return uc_mem_read(uc_, at, out, len) == UC_ERR_OK;
}

uint32_t EmulatedBackend::stack_word(uint32_t at) const {
  uint8_t b[4] = {};
  if (!read_stack(at, b, 4)) fail("emulator: cannot read the stack at " + hex(at));
  return le32(b);
}

void EmulatedBackend::set_profile(std::vector<uint64_t>* profile) {
  profile_ = profile;
  if (profile_ != nullptr) profile_->resize(image_end_ - kImageBase);
}

void EmulatedBackend::on_code(uc_struct*, uint64_t addr, uint32_t, void* self) {
  EmulatedBackend& b = backend(self);
  ++b.instructions_;
  if (b.profile_ != nullptr) ++(*b.profile_)[static_cast<size_t>(addr - kImageBase)];
  if (b.measure_stack_ && b.depth_ > 0) {
    const uint32_t used = b.stack_below_[b.depth_ - 1] + (b.stack_base_[b.depth_ - 1] - reg(b.uc_, UC_X86_REG_ESP));
    if (used > b.stack_used_) b.stack_used_ = used;
  }
}

void EmulatedBackend::on_block(uc_struct* uc, uint64_t, uint32_t, void* self) {
  if (++backend(self).blocks_ > kMaxBlocksPerCall) uc_emu_stop(uc);
}

void EmulatedBackend::on_probe(uc_struct* uc, uint64_t, uint32_t, void* self) {
  uint8_t b[12] = {};
  if (!backend(self).read_stack(reg(uc, UC_X86_REG_ESP) + 4, b, sizeof b)) return;
  backend(self).env_.message(b[0], b[4], b[8]);
}

uint32_t EmulatedBackend::on_in(uc_struct*, uint32_t port, int, void* self) {
  return backend(self).env_.port_in(static_cast<uint16_t>(port));
}

void EmulatedBackend::on_out(uc_struct*, uint32_t port, int, uint32_t value, void* self) {
  backend(self).env_.port_out(static_cast<uint16_t>(port), static_cast<uint8_t>(value));
}

bool EmulatedBackend::on_unmapped(uc_struct*, int type, uint64_t addr, int, int64_t, void* self) {
  EmulatedBackend& b = backend(self);
  if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
    b.fetch_fault_ = true;
    b.stopped_at_ = static_cast<HostAddr>(addr);
    return false;
  }
  return b.map_scratch(addr);
}

}  // namespace spkdrv::host
