// Fuzz target: the host interface, every function by number.
//
// Threat model: a host that makes mistakes, or a hostile one: it calls any
// function number (most not in the table) with arbitrary 32-bit arguments
// (handles that name nothing, channels and controllers out of range, marker
// numbers, percentages and ramp times of any size, addresses that point into
// the middle of a file, at a record too small, at nothing), in any order,
// interleaved with service calls, from its trigger callback too. Trust
// boundary: the 38-function table and its calling convention; everything
// the driver reads of the host goes through the platform, which refuses
// what was not lent. The host keeps to the one rule no driver could check:
// it does not lend one record to two sequences at once. Every call must end
// within its bound, return the interrupt flag as it found it, and leave the
// invariants holding and the speaker consistent with the voices.
//
// Input: the length of an extra file image (16 bits), its bytes, then host
// actions (see HostSession::step); the trigger callback takes its actions
// from the same stream.
#include "harness/host_session.h"
#include "harness/xmid_samples.h"

using namespace spkdrv;
using namespace spkdrv::fuzz;

namespace {

constexpr u32 kRecords = 9;  // one more than there are slots
// Work bound for one input (platform operations), so that long sessions
// over busy sequences stay well inside the fuzzer's time limit.
constexpr u64 kInputOps = 4'000'000;

HostPools lend_everything(FuzzMachine& m, const Bytes& extra) {
  HostPools p;
  HostAddr at = 0x00100000;
  for (const Sample& s : well_formed_samples()) {
    p.files.push_back(m.lend(s.name, at, s.bytes));
    p.odd.push_back(at + static_cast<u32>(s.bytes.size()));  // one past its end
    at += 0x10000;
  }
  // A sequence that ends exactly at the top of the address space.
  const Bytes top = well_formed_samples().front().bytes;
  p.files.push_back(m.lend("top", static_cast<HostAddr>(0x100000000ull - top.size()), top));
  p.files.push_back(m.lend("extra", 0x00800000, extra));
  for (u32 i = 0; i < kRecords; ++i) p.records.push_back(m.lend_fill("record", 0x01000000 + 0x1000 * i, rec::size, 0x5A));
  Bytes values(256);
  for (u32 i = 0; i < 256; ++i) values[i] = lo8(i * 37u);
  p.arrays.push_back(m.lend("values", 0x02000000, values));
  p.arrays.push_back(m.lend("short_values", 0x02001000, Bytes{127, 0, 64, 3}));
  p.odd.push_back(m.lend_fill("small_record", 0x03000000, 100, 0));
  p.odd.insert(p.odd.end(), {0, 0x04000000, 0xFFFFFFFF, 0x01000001, 0x02000100});
  p.callback = 0x05000000;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteReader in(data, size);
  const u32 extra_size = in.le16();
  ByteReader extra = in.take(extra_size);
  FuzzMachine m;
  HostSession host(m, lend_everything(m, Bytes(extra.data(), extra.data() + extra.size())));
  host.set_callback_script(&in);
  while (!in.empty() && m.ops < kInputOps) host.step(in);
  return 0;
}
