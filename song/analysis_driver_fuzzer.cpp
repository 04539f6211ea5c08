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
// The sequence index of the report (one walk of the file) must name the
// same sequences as the driver's search for each number.
//
// Known difference, not reported again here: the driver takes at most
// kMaxEventsPerServe units of work for a sequence in one service call (an
// event one unit, a lock request, the heaviest, kLockRequestWork) and goes on
// in the next, so a passage of more without a wait takes longer than the
// report says. A run in which any service call read the file at least
// kMaxEventsPerServe / kLockRequestWork times (every event takes a read) is
// not compared.
#include <cstdio>
#include <cstdlib>

#include "harness/host_session.h"
#include "sequencer/xmid.h"
#include "song/analysis.h"
#include "frame/function_numbers.h"

using namespace spkdrv;
using namespace spkdrv::fuzz;

namespace {
constexpr HostAddr kFile = 0x00100000;
constexpr HostAddr kRecord = 0x00400000;
constexpr u64 kMaxTicks = 20000;
constexpr u32 kMaxSequences = 4;
constexpr u32 kMaxIndexed = 64;

// The index against xmid_find_sequence for every number it lists and one more.
void check_index(const std::vector<u8>& file) {
  const song::SequenceIndex index = song::index_sequences(file, kMaxIndexed);
  FuzzMachine m;
  m.lend("file", kFile, file);
  Machine machine = m.machine();
  Platform platform(&machine);
  Memory mem(platform);
  for (u32 n = 0; n <= index.offsets.size() && n <= kMaxIndexed; ++n) {
    const HostAddr driver = xmid_find_sequence(mem, kFile, n);
    const HostAddr listed = n < index.offsets.size() ? kFile + index.offsets[n] : 0;
    if (n == kMaxIndexed && index.more != (driver != 0)) {
      std::fprintf(stderr, "the index says more=%d, the driver finds sequence %u at 0x%08X\n", index.more, n, driver);
      std::abort();
    }
    if (n < kMaxIndexed && driver != listed) {
      std::fprintf(stderr, "sequence %u: the index has 0x%08X, the driver 0x%08X\n", n, listed, driver);
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<u8> file(data, data + size);
  check_index(file);
  song::FileReport report;
  try {
    report = song::analyse(file);
  } catch (const song::SongError&) {
    return 0;
  }
  for (const song::SequenceReport& s : report.sequences) {
    if (s.index >= kMaxSequences) break;
    if (!s.played_ticks.has_value() || *s.played_ticks > kMaxTicks) continue;
    FuzzMachine m;
    m.lend("file", kFile, file);
    m.lend_fill("record", kRecord, rec::size, 0);
    HostSession host(m, HostPools{{kFile}, {kRecord}, {}, {}, 0});
    host.call(fn::kDrvInit, {});
    const u32 h = host.call(fn::kSeqAttach, {kFile, s.index, kRecord, 0});
    if (h == kNoHandle) {
      std::fprintf(stderr, "the report shows sequence %u, the driver cannot attach it\n", s.index);
      std::abort();
    }
    host.call(fn::kSeqPlay, {h});
    u64 serves = 0;
    bool busy_tick = false;
    while (host.call(fn::kSeqState, {h}) == rec::kPlaying && serves <= kMaxTicks + 1) {
      const u64 before = m.reads_of(kFile);
      host.serve(1);
      busy_tick = busy_tick || m.reads_of(kFile) - before >= kMaxEventsPerServe / kLockRequestWork;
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
