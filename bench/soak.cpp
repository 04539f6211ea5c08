// Soak: simulated hours of service calls at 120 per second with eight
// sequences attached, and random host calls between the service calls
// (halt, continue, play, marker jumps, tempo and volume ramps, locks and
// unlocks, lock requests, channel maps, detach and re-attach, callbacks
// that call back in), checking the invariants after every call. Not a test:
// a benchmark-style program whose figures go into fuzz/README.md.
//
// Usage: soak [--hours H] [--seed S] [--rate N] [FILE.xmi ...]
//   --rate N: on average one random host call every N service calls
//   FILE.xmi: more files to attach sequences from (the samples always are)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "harness/host_session.h"
#include "harness/xmid_samples.h"
#include "sequencer/xmid.h"
#include "frame/function_numbers.h"
#include "frame/time_base.h"

using namespace spkdrv;
using namespace spkdrv::fuzz;

namespace {

constexpr u32 kServesPerSecond = kServiceCallsPerSecond;
constexpr u32 kRecords = 9;
constexpr u32 kTrigger = 119;
constexpr HostAddr kCallback = 0x05000000;

struct Source {
  HostAddr file;
  u32 sequence;
};

Bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "soak: cannot read %s\n", path);
    std::exit(2);
  }
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  double hours = 24;
  u64 seed = 1;
  u32 rate = 20;
  std::vector<Bytes> extra;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hours") == 0 && i + 1 < argc) {
      hours = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 0);
    } else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
      rate = static_cast<u32>(std::max(1L, std::atol(argv[++i])));
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: soak [--hours H] [--seed S] [--rate N] [FILE.xmi ...]\n");
      return 2;
    } else {
      extra.push_back(read_file(argv[i]));
    }
  }

  FuzzMachine m;
  HostPools pools;
  std::vector<Source> sources;
  Platform platform(&m.machine());
  Memory mem(platform);
  HostAddr at = 0x00100000;
  auto lend_file = [&](const std::string& name, const Bytes& b) {
    m.lend(name, at, b);
    pools.files.push_back(at);
    for (u32 n = 0; n < 64 && xmid_find_sequence(mem, at, n) != 0; ++n) sources.push_back({at, n});
    at += (static_cast<u32>(b.size()) + 0xFFFF) & ~0xFFFFu;
  };
  for (const Sample& s : well_formed_samples()) lend_file(s.name, s.bytes);
  for (size_t i = 0; i < extra.size(); ++i) lend_file("extra" + std::to_string(i), extra[i]);
  for (u32 i = 0; i < kRecords; ++i) pools.records.push_back(m.lend_fill("record", 0x40000000 + 0x1000 * i, rec::size, 0));
  Bytes values(256);
  for (u32 i = 0; i < 256; ++i) values[i] = lo8(i * 11u);
  pools.arrays.push_back(m.lend("values", 0x41000000, values));
  pools.callback = kCallback;

  std::mt19937_64 rng(seed);
  auto below = [&](u32 n) { return static_cast<u32>(rng() % n); };
  // The callback acts from random bytes: halts, plays, branches, controller
  // injections, whatever the decoder makes of them.
  Bytes callback_bytes(1 << 16);
  for (u8& b : callback_bytes) b = lo8(static_cast<u32>(rng()));
  ByteReader callback_script(callback_bytes.data(), callback_bytes.size());

  HostSession host(m, pools);
  host.set_callback_script(&callback_script);
  host.call(fn::kDrvInit, {});
  host.call(fn::kTriggerHookSet, {kCallback});

  auto free_record = [&]() -> HostAddr {
    for (HostAddr r : pools.records) {
      bool used = false;
      for (u32 i = 0; i < kSlotCount; ++i) used = used || m.driver().slot(i) == r;
      if (!used) return r;
    }
    return 0;
  };
  auto attach_one = [&]() {
    const HostAddr r = free_record();
    if (r == 0) return;
    const Source& s = sources[below(static_cast<u32>(sources.size()))];
    const u32 h = host.call(fn::kSeqAttach, {s.file, s.sequence, r, pools.arrays[0]});
    if (h != kNoHandle) host.call(fn::kSeqPlay, {h});
  };
  auto handle = [&]() { return 4 * below(8); };

  const u64 total = static_cast<u64>(hours * 3600.0 * kServesPerSecond);
  u64 random_calls = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (u64 n = 0; n < total; ++n) {
    while (m.driver().slot_count() < kSlotCount) attach_one();
    host.serve(1);
    if (below(rate) != 0) continue;
    ++random_calls;
    const u32 h = handle();
    switch (below(16)) {
      case 0: host.call(fn::kSeqHalt, {h}); break;
      case 1: host.call(fn::kSeqContinue, {h}); break;
      case 2: host.call(fn::kSeqPlay, {h}); break;
      case 3: host.call(fn::kSeqJumpToMarker, {h, below(4)}); break;
      case 4: host.call(fn::kSeqTempoSet, {h, 25 + below(400), below(4) == 0 ? 0 : below(8000)}); break;
      case 5: host.call(fn::kSeqVolumeSet, {h, below(200), below(4) == 0 ? 0 : below(8000)}); break;
      case 6: host.call(fn::kChanLock, {}); break;
      case 7: host.call(fn::kChanUnlock, {1 + below(16)}); break;
      case 8: host.call(fn::kSeqControllerPut, {h, 1 + below(16), 110, below(2) == 0 ? 127u : 0u}); break;
      case 9: host.call(fn::kSeqChannelMapSet, {h, 1 + below(16), 1 + below(16)}); break;
      case 10:
        host.call(fn::kSeqHalt, {h});
        host.call(fn::kSeqDetach, {h});
        break;
      case 11: host.call(fn::kSeqDetach, {h}); break;  // a playing sequence: released at its end
      case 12: host.call(fn::kSeqControllerPut, {h, 1 + below(16), kTrigger, below(256)}); break;
      case 13: host.call(fn::kSeqControllerPut, {h, 2, 116 + below(3), below(128)}); break;
      case 14: host.call(fn::kMidiSend, {0x90u | below(3), 40 + below(50), below(2) * 100u}); break;
      default: {
        // Getters, which must not change anything the invariants see.
        host.call(fn::kSeqState, {h});
        host.call(fn::kSeqBeatGet, {h});
        host.call(fn::kSeqBarGet, {h});
        host.call(fn::kSeqChannelNotes, {h, 1 + below(16)});
        host.call(fn::kSeqControllerGet, {h, 2, 7});
        break;
      }
    }
    // The callback's own calls may have removed or replaced the hook.
    if (m.driver().trigger_callback() != kCallback && below(50) == 0) host.call(fn::kTriggerHookSet, {kCallback});
    // A sequence that finished is played again now and then.
    const u32 g = handle();
    if (host.call(fn::kSeqState, {g}) == rec::kDone && below(4) == 0) host.call(fn::kSeqPlay, {g});
    if (callback_script.empty()) callback_script = ByteReader(callback_bytes.data(), callback_bytes.size());
  }
  host.call(fn::kDrvShutdown, {0});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("soak: seed %llu, %llu service calls = %.2f simulated hours, %llu random host calls, "
              "%llu driver calls in all (callbacks' included)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(total),
              static_cast<double>(total) / (3600.0 * kServesPerSecond), static_cast<unsigned long long>(random_calls),
              static_cast<unsigned long long>(host.calls));
  std::printf("soak: %llu invariant checks, %llu trigger callbacks, %llu refused reads, %llu refused writes, "
              "at most %llu platform operations in one call\n",
              static_cast<unsigned long long>(host.checks), static_cast<unsigned long long>(host.callbacks),
              static_cast<unsigned long long>(m.refused_reads), static_cast<unsigned long long>(m.refused_writes),
              static_cast<unsigned long long>(host.max_ops_per_call));
  std::printf("soak: 0 findings, %.1f s wall time (%.0f service calls per second)\n", secs,
              static_cast<double>(total) / secs);
  return 0;
}
