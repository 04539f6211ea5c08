// image_bench IMAGE TUNE: instructions the i386 driver image executes per
// drv_serve call, counted by the emulator. Three loads:
//   idle       drv_init, no sequence;
//   tune       one sequence of TUNE from seq_play to the end of its track;
//   worst      8 sequences, each with 32 notes queued at once on the
//              sounding channel, all ending in the same tick.
// Prints mean, median, 99th percentile and maximum per call for each (with
// the index of the call that took most), and the number of calls.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/emulated_backend.h"

namespace {

using spkdrv::HostAddr;
using spkdrv::host::EmulatedBackend;
using spkdrv::host::HostEnvironment;

constexpr uint32_t kStateSize = 536;
constexpr uint32_t kIdleServes = 1200;
constexpr uint32_t kMaxServes = 120 * 600;
constexpr uint32_t kWorstSequences = 8;
constexpr uint32_t kWorstNotes = 32;
constexpr uint32_t kWorstDuration = 600;  // ticks
constexpr uint32_t kWorstServes = kWorstDuration + 120;

struct Figures {
  std::vector<uint64_t> per_call;
  void add(uint64_t n) { per_call.push_back(n); }
};

class Bench {
 public:
  explicit Bench(const std::string& image) : driver_(env_, image) { driver_.count_instructions(true); }
  EmulatedBackend& driver() { return driver_; }

  uint32_t call(uint32_t number, std::vector<uint32_t> args = {}) {
    return driver_.call(number, 0, args.data(), static_cast<uint32_t>(args.size()));
  }
  uint64_t serve() {
    const uint64_t before = driver_.instructions();
    call(103);
    env_.pc.service_call_done();
    return driver_.instructions() - before;
  }
  HostAddr lend(const std::string& name, const std::vector<uint8_t>& bytes) { return env_.memory.lend(name, bytes); }

 private:
  HostEnvironment env_;
  EmulatedBackend driver_;
};

void put_be32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// FORM XMID with one EVNT: 32 note-ons on channel index 1 of equal long
// duration at once, then waits past their end, then the end of track.
std::vector<uint8_t> worst_case_file() {
  std::vector<uint8_t> evnt;
  for (uint32_t i = 0; i < kWorstNotes; ++i) {
    evnt.insert(evnt.end(), {0x91, static_cast<uint8_t>(36 + i), 0x64});
    evnt.push_back(static_cast<uint8_t>(0x80 | (kWorstDuration >> 7)));
    evnt.push_back(static_cast<uint8_t>(kWorstDuration & 0x7F));
  }
  for (uint32_t t = 0; t < kWorstServes; t += 127) evnt.push_back(127);
  evnt.insert(evnt.end(), {0xFF, 0x2F, 0x00});
  static const char kHead[] = "FORM....XMIDEVNT....";
  std::vector<uint8_t> f(20 + evnt.size());
  for (size_t i = 0; i < 20; ++i) f[i] = static_cast<uint8_t>(kHead[i]);
  for (size_t i = 0; i < evnt.size(); ++i) f[20 + i] = evnt[i];
  put_be32(f, 4, static_cast<uint32_t>(12 + evnt.size()));
  put_be32(f, 16, static_cast<uint32_t>(evnt.size()));
  return f;
}

void print(const char* name, const Figures& f) {
  if (f.per_call.empty()) return;
  std::vector<uint64_t> sorted = f.per_call;
  std::sort(sorted.begin(), sorted.end());
  uint64_t total = 0;
  for (uint64_t n : sorted) total += n;
  const auto at_max = std::max_element(f.per_call.begin(), f.per_call.end()) - f.per_call.begin();
  std::printf("%-6s mean %8.1f  median %6llu  99th %7llu  max %7llu (call %lld)  over %zu calls\n", name,
              static_cast<double>(total) / static_cast<double>(sorted.size()),
              static_cast<unsigned long long>(sorted[sorted.size() / 2]),
              static_cast<unsigned long long>(sorted[sorted.size() * 99 / 100]),
              static_cast<unsigned long long>(sorted.back()), static_cast<long long>(at_max), sorted.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: image_bench IMAGE TUNE\n");
    return 2;
  }
  try {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[2]);
    const std::vector<uint8_t> tune((std::istreambuf_iterator<char>(in)), {});

    {
      Bench b(argv[1]);
      b.call(102);
      Figures idle;
      for (uint32_t i = 0; i < kIdleServes; ++i) idle.add(b.serve());
      print("idle", idle);
    }
    {
      Bench b(argv[1]);
      const HostAddr file = b.lend("F", tune);
      const HostAddr state = b.lend("S", std::vector<uint8_t>(kStateSize, 0));
      b.call(102);
      const uint32_t h = b.call(151, {file, 0, state, 0});
      if (h == 0xFFFFFFFF) throw std::runtime_error("the driver refused the tune");
      b.call(170, {h});
      Figures song;
      for (uint32_t i = 0; i < kMaxServes && b.call(174, {h}) == 1; ++i) song.add(b.serve());
      print("tune", song);
    }
    {
      Bench b(argv[1]);
      const HostAddr file = b.lend("F", worst_case_file());
      b.call(102);
      for (uint32_t s = 0; s < kWorstSequences; ++s) {
        const HostAddr state = b.lend("S" + std::to_string(s), std::vector<uint8_t>(kStateSize, 0));
        const uint32_t h = b.call(151, {file, 0, state, 0});
        if (h == 0xFFFFFFFF) throw std::runtime_error("the driver refused a worst-case sequence");
        b.call(170, {h});
      }
      Figures worst;
      for (uint32_t i = 0; i < kWorstServes; ++i) worst.add(b.serve());
      print("worst", worst);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "image_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
