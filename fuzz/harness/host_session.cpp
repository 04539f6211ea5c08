#include "harness/host_session.h"

#include <cstdio>
#include <cstdlib>

#include "frame/function_table.h"

namespace spkdrv::fuzz {

namespace {

constexpr u32 kServeCounts[16] = {1, 1, 1, 2, 2, 3, 4, 6, 8, 12, 16, 24, 32, 60, 120, 240};
// Numbers that matter to some argument: channels and their edges, relative
// volumes and tempos, ramp times, byte and word edges, sign edges.
constexpr u32 kInteresting[32] = {1,   2,   15,    16,    17,     0,          50,         100,
                                  150, 250, 1000,  10000, 127,    128,        255,        256,
                                  63,  64,  65535, 65536, 1u << 24, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                  0xFFFFFF9C /* -100 */, 3,    7,      500,        25872430 /* period edge */,
                                  0x7FFFFFAC, 0xFFFFFFFE, 2000};
// Controllers: the cached ones, the sequencer's own, the synthesizer's.
constexpr u32 kControllers[24] = {7,   1,   10,  11,  64,  114, 110, 111, 112, 115, 116,  117,
                                  118, 119, 121, 123, 0,   2,   127, 128, 255, 256, 0x177, 0xFFFFFFFF};

constexpr u32 kMaxCallbackDepth = 3;
constexpr u32 kMaxCallbackActions = 4;
constexpr u32 kServeNumber = 103;
}  // namespace

HostSession::HostSession(FuzzMachine& m, HostPools pools) : m_(m), pools_(std::move(pools)) {
  ctx_.sound_records = &pools_.records;
  m_.on_host_call = [this](HostAddr fn, u32 a, u32 b) { on_host_call(fn, a, b); };
}

HostSession::~HostSession() {
  m_.on_host_call = nullptr;
  if (std::getenv("SPKDRV_FUZZ_VERBOSE") == nullptr) return;
  std::fprintf(stderr,
               "session: %llu calls (%llu service), %llu checks, %llu callbacks, %llu stray host calls, "
               "%llu messages, %llu port writes, %llu/%llu refused reads/writes, max %llu ops per call, %u slots left\n",
               static_cast<unsigned long long>(calls), static_cast<unsigned long long>(serves),
               static_cast<unsigned long long>(checks), static_cast<unsigned long long>(callbacks),
               static_cast<unsigned long long>(stray_host_calls), static_cast<unsigned long long>(m_.messages),
               static_cast<unsigned long long>(m_.port_writes), static_cast<unsigned long long>(m_.refused_reads),
               static_cast<unsigned long long>(m_.refused_writes), static_cast<unsigned long long>(max_ops_per_call),
               m_.driver().slot_count());
}

u32 HostSession::call(u32 number, const u32* args, u32 nargs) {
  if (number == 151 && nargs >= 3) {
    // A host must not lend one record to two sequences at once; that is a
    // host fault no driver could detect, so this host never commits it.
    for (u32 i = 0; i < kSlotCount; ++i)
      if (m_.driver().slot(i) == args[2]) return kNoHandle;
  }
  const bool before = m_.interrupts;
  const u64 ops_before = m_.ops;
  ++depth_;
  const u32 r = m_.driver().call(number, 0, args, nargs);
  --depth_;
  ++calls;
  if (number == kServeNumber) ++serves;
  if (number == 102) ctx_.synth_started = true;
  after_call(number, before, ops_before);
  return r;
}

void HostSession::after_call(u32 number, bool before_interrupts, u64 ops_before) {
  if (m_.interrupts != before_interrupts) {
    std::fprintf(stderr, "function %u changed the interrupt flag (%d -> %d)\n", number, before_interrupts, m_.interrupts);
    std::abort();
  }
  const u64 used = m_.ops - ops_before;
  if (depth_ == 0) {
    if (used > max_ops_per_call) max_ops_per_call = used;
    if (used > kOpsPerCallBudget) {
      std::fprintf(stderr, "function %u took %llu platform operations: unbounded work\n", number,
                   static_cast<unsigned long long>(used));
      std::abort();
    }
  }
  ++checks;
  require_invariants(m_, ctx_, number);
}

void HostSession::serve(u32 times) {
  for (u32 i = 0; i < times; ++i) call(kServeNumber, nullptr, 0);
}

u32 HostSession::decode_arg(ByteReader& in) {
  const u8 s = in.byte();
  const u32 v = s & 0x1Fu;
  auto pick = [&](const std::vector<HostAddr>& from) -> u32 { return from.empty() ? 0 : from[v % from.size()]; };
  switch (s >> 5) {
    case 0:
      return v;
    case 1:  // handles: the eight, then -1, 32 and values that are no handle
      if (v < 8) return 4 * v;
      if (v == 8) return kNoHandle;
      if (v == 9) return 32;
      return 4 * (v - 10) + 1 + (v & 1);
    case 2:
      return kInteresting[v];
    case 3:
      return kControllers[v % 24];
    case 4: {  // a file image, or a place inside one
      const u32 base = pick(pools_.files);
      return (v & 0x10) != 0 ? base + in.le16() : base;
    }
    case 5:
      return (v & 0x10) != 0 ? pick(pools_.arrays) : pick(pools_.records);
    case 6:
      if (v < 16) return pick(pools_.odd);
      return v < 24 ? pools_.callback : 0;
    default:
      return in.le32();
  }
}

void HostSession::step(ByteReader& in) {
  const u8 b = in.byte();
  if (b == 0x4F) {
    // The host's own interrupt state at its next call: the driver must hand
    // it back as it found it, enabled or not.
    m_.interrupts = !m_.interrupts;
    return;
  }
  if (b < 0x50) {
    // Inside a callback one service call is plenty: the driver turns it away
    // within the service, and outside it a burst would only multiply work.
    serve(callback_depth_ > 0 ? 1 : kServeCounts[b & 0x0F]);
    return;
  }
  u32 number;
  u32 nargs;
  if (b == 0xFF) {
    number = in.le32();  // any number, most of them not in the table
    nargs = 4;
  } else {
    const FunctionInfo& f = kFunctionTable[(b - 0x50u) % kFunctionCount];
    number = f.number;
    nargs = f.args;
  }
  u32 args[4] = {0, 0, 0, 0};
  for (u32 i = 0; i < nargs; ++i) args[i] = decode_arg(in);
  call(number, args, nargs);
}

void HostSession::on_host_call(HostAddr fn, u32 a, u32 b) {
  if (fn != pools_.callback) {
    ++stray_host_calls;
    return;
  }
  ++callbacks;
  if (b > 255) {
    std::fprintf(stderr, "trigger callback got value %u\n", b);
    std::abort();
  }
  (void)a;
  if (callback_script_ == nullptr || callback_depth_ >= kMaxCallbackDepth) return;
  ++callback_depth_;
  const u8 head = callback_script_->byte();
  // A callback may leave interrupts enabled; the driver must put them back.
  if ((head & 0x80) != 0) m_.interrupts = true;
  const u32 actions = head % (kMaxCallbackActions + 1);
  for (u32 i = 0; i < actions && !callback_script_->empty(); ++i) step(*callback_script_);
  --callback_depth_;
}

}  // namespace spkdrv::fuzz
