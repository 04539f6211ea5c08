// Fuzz target: the report of `spkdrv info` against the driver itself.
//
// Threat model: as for the report alone, the file is untrusted bytes; here
// the question is whether the report tells the truth about them. Trust
// boundary: none new; two readings of the same bytes are compared. For every
// file the report accepts, each sequence (the first few) whose played length
// the report states is played in the driver at a relative tempo of 100, and
// the driver must read its end of track in the service call that length
// names: played ticks + 1.
//
// Known difference, not reported again here: the driver reads at most
// kMaxEventsPerServe events of a sequence in one service call and goes on
// in the next, so a passage of more events without a wait takes longer than
// the report says. A run in which any service call read the file that often
// is not compared.
#include <cstdio>
#include <cstdlib>

#include "harness/host_session.h"
#include "xmid_report.h"

using namespace spkdrv;
using namespace spkdrv::fuzz;

namespace {
constexpr HostAddr kFile = 0x00100000;
constexpr HostAddr kRecord = 0x00400000;
constexpr u64 kMaxTicks = 20000;
constexpr u32 kMaxSequences = 4;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<u8> file(data, data + size);
  info::FileReport report;
  try {
    report = info::analyse(file);
  } catch (const info::FileFault&) {
    return 0;
  }
  for (const info::SequenceReport& s : report.sequences) {
    if (s.index >= kMaxSequences) break;
    if (!s.played_ticks.has_value() || *s.played_ticks > kMaxTicks) continue;
    FuzzMachine m;
    m.lend("file", kFile, file);
    m.lend_fill("record", kRecord, rec::size, 0);
    HostSession host(m, HostPools{{kFile}, {kRecord}, {}, {}, 0});
    host.call(102, {});
    const u32 h = host.call(151, {kFile, s.index, kRecord, 0});
    if (h == kNoHandle) {
      std::fprintf(stderr, "the report shows sequence %u, the driver cannot attach it\n", s.index);
      std::abort();
    }
    host.call(170, {h});
    u64 serves = 0;
    bool busy_tick = false;
    while (host.call(174, {h}) == rec::kPlaying && serves <= kMaxTicks + 1) {
      const u64 before = m.reads_of(kFile);
      host.serve(1);
      busy_tick = busy_tick || m.reads_of(kFile) - before >= kMaxEventsPerServe;
      ++serves;
    }
    if (!busy_tick && serves != *s.played_ticks + 1) {
      std::fprintf(stderr, "sequence %u: the report says %llu ticks, the driver ends in service call %llu\n", s.index,
                   static_cast<unsigned long long>(*s.played_ticks), static_cast<unsigned long long>(serves));
      std::abort();
    }
  }
  return 0;
}
