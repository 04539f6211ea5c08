// A host that makes mistakes: it calls driver functions by number with
// arguments decoded from untrusted bytes, runs the service, and answers the
// driver's trigger callback with more calls decoded from the same kind of
// bytes. After every call (nested ones included) it checks that the
// interrupt flag came back as it was, that the call stayed within a work
// budget, and that the invariants hold.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "harness/fuzz_machine.h"
#include "harness/invariants.h"

namespace spkdrv::fuzz {

// Untrusted bytes, read front to back; reads past the end give 0.
class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const u8* p, size_t n) : p_(p), n_(n) {}
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  u8 byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  u16 le16() { return static_cast<u16>(byte() | (byte() << 8)); }
  u32 le32() {
    u32 v = 0;
    for (u32 i = 0; i < 4; ++i) v |= static_cast<u32>(byte()) << (8 * i);
    return v;
  }
  // The next n bytes (fewer at the end) as a reader of their own.
  ByteReader take(size_t n) {
    if (n > n_) n = n_;
    ByteReader r(p_, n);
    p_ += n;
    n_ -= n;
    return r;
  }
  const u8* data() const { return p_; }

 private:
  const u8* p_ = nullptr;
  size_t n_ = 0;
};

// What the host has lent, for the argument decoder to choose from.
struct HostPools {
  std::vector<HostAddr> files;    // file images (any position inside may be named)
  std::vector<HostAddr> records;  // sound 536-byte SequenceState records
  std::vector<HostAddr> arrays;   // indirect-value arrays
  std::vector<HostAddr> odd;      // a too-small record, unlent addresses, block ends
  HostAddr callback = 0;          // the harness's trigger callback
};

// Work one top-level call may take: far above what the bounded service
// needs (8 sequences x kMaxEventsPerServe events, each a few dozen platform
// operations, plus kMaxTicksPerServe ticks of queue work and the callbacks'
// calls), and reached within seconds by any loop without a bound.
constexpr u64 kOpsPerCallBudget = u64{1} << 27;

class HostSession {
 public:
  HostSession(FuzzMachine& m, HostPools pools);
  // With SPKDRV_FUZZ_VERBOSE set, prints the figures of the session.
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Calls function number with leading word 0 and checks afterwards.
  u32 call(u32 number, const u32* args, u32 nargs);
  u32 call(u32 number, std::initializer_list<u32> args) {
    return call(number, args.begin(), static_cast<u32>(args.size()));
  }
  void serve(u32 times);

  // Decodes one host action (service calls, a change of the host's
  // interrupt flag, or one driver call with its arguments) and performs it.
  void step(ByteReader& in);

  // Where the trigger callback takes its actions from; null: it does nothing.
  void set_callback_script(ByteReader* r) { callback_script_ = r; }

  FuzzMachine& machine() { return m_; }
  const HostPools& pools() const { return pools_; }

  // ---- figures ----
  u64 calls = 0;
  u64 serves = 0;
  u64 checks = 0;
  u64 callbacks = 0;
  u64 stray_host_calls = 0;  // host_call to an address that is no callback
  u64 max_ops_per_call = 0;

 private:
  u32 decode_arg(ByteReader& in);
  void on_host_call(HostAddr fn, u32 a, u32 b);
  void after_call(u32 number, bool before_interrupts, u64 ops_before);

  FuzzMachine& m_;
  HostPools pools_;
  InvariantContext ctx_;
  ByteReader* callback_script_ = nullptr;
  u32 depth_ = 0;
  u32 callback_depth_ = 0;
};

}  // namespace spkdrv::fuzz
