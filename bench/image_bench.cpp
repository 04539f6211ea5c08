// image_bench IMAGE [--profile SYMBOLS [--counts FILE]] [--only LOAD] [--calls N] [--digest] SONG...:
// instructions the i386 driver image executes per drv_serve call, counted by
// the emulator. Loads:
//   idle       drv_init, no sequence;
//   each SONG  sequence 0 of the file from seq_play to the end of its track;
//   together   the eight songs with the largest first calls (the list
//              repeated if shorter) attached and played before the same
//              first service call;
//   hostile    eight sequences of a file built to make each call as costly as
//              the per-call bounds allow (several kinds, below);
//   event      the cost of one event of a few kinds;
//   trigger    a trigger callback that plays the sequence again.
// Prints mean, 99th percentile and maximum per call for each (with the index
// of the call that took most), and the number of calls. With --profile and
// the output of `nm -n` for the image linked at 0, it also prints the
// instructions spent in each function over all loads, and with --counts
// writes the count of every instruction ("offset count", offsets in hex)
// for bench/annotate.py. --only runs the loads whose name begins with LOAD;
// --calls cuts each song after its first N calls (--calls 1 profiles the
// set-up a song reads in its first call). --digest adds to each load's line
// a digest of everything the host can see: every message probe, port write
// and callback in order, and every record after every call. Two images that
// print the same digests behave alike on these loads.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/function_numbers.h"
#include "frame/time_base.h"
#include "host/emulated_backend.h"
#include "sequencer/meta_events.h"
#include "sequencer/sequence_state.h"
#include "sequencer/sequencer.h"
#include "synth/midi.h"

namespace {

using spkdrv::HostAddr;
using spkdrv::host::EmulatedBackend;
using spkdrv::host::HostEnvironment;
namespace fn = spkdrv::fn;
using spkdrv::meta::kEndOfTrack;
using spkdrv::midi::kMeta;

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kIdleServes = 1200;
constexpr uint32_t kMaxServes = spkdrv::kServiceCallsPerSecond * 900;  // a song is cut after 15 minutes
constexpr uint32_t kTogether = 8;
constexpr uint32_t kHostileServes = 60;
using spkdrv::kNoHandle;

// FNV-1a over what the host sees, in order.
class Digest final : public spkdrv::host::TraceSink {
 public:
  void bytes(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h_ = (h_ ^ p[i]) * 0x100000001B3ull;
  }
  void word(uint32_t tag, uint32_t v) {
    const uint8_t b[8] = {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag >> 16),
                          static_cast<uint8_t>(tag >> 24), static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    bytes(b, sizeof b);
  }
  void message(uint8_t status, uint8_t d1, uint8_t d2) override {
    word(1, status | static_cast<uint32_t>(d1) << 8 | static_cast<uint32_t>(d2) << 16);
  }
  void port_write(uint16_t port, uint8_t value) override { word(2, port | static_cast<uint32_t>(value) << 16); }
  void callback(uint32_t handle, uint32_t value) override {
    word(3, handle);
    word(4, value);
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0xCBF29CE484222325ull;
};

bool g_digest = false;

struct Figures {
  std::string name;
  std::vector<uint64_t> per_call;
  uint32_t stack = 0;  // most stack one call used, bytes
  uint64_t digest = 0;
};

struct Summary {
  double mean = 0;
  uint64_t p99 = 0;
  uint64_t max = 0;
  long long at_max = 0;
};

Summary summarise(const Figures& f) {
  Summary s;
  if (f.per_call.empty()) return s;
  std::vector<uint64_t> sorted = f.per_call;
  std::sort(sorted.begin(), sorted.end());
  uint64_t total = 0;
  for (uint64_t n : sorted) total += n;
  s.mean = static_cast<double>(total) / static_cast<double>(sorted.size());
  s.p99 = sorted[sorted.size() * 99 / 100];
  s.max = sorted.back();
  s.at_max = std::max_element(f.per_call.begin(), f.per_call.end()) - f.per_call.begin();
  return s;
}

void print(const Figures& f) {
  const Summary s = summarise(f);
  std::printf("%-28s mean %8.1f  99th %8llu  max %9llu (call %lld)  over %zu calls, stack %u", f.name.c_str(), s.mean,
              static_cast<unsigned long long>(s.p99), static_cast<unsigned long long>(s.max), s.at_max,
              f.per_call.size(), f.stack);
  if (g_digest) std::printf("  digest %016llx", static_cast<unsigned long long>(f.digest));
  std::printf("\n");
}

class Bench {
 public:
  Bench(const std::string& image, std::vector<uint64_t>* profile) : driver_(env_, image) {
    driver_.count_instructions(true);
    driver_.set_profile(profile);
    driver_.measure_stack(true);
    if (g_digest) env_.trace = &digest_;
  }
  uint64_t digest() const { return digest_.value(); }
  uint32_t stack() const { return driver_.stack_used(); }
  HostAddr callback(std::function<void()> action) {
    return env_.define_callback("T", [action](uint32_t, uint32_t) { action(); });
  }

  uint32_t call(uint32_t number, std::vector<uint32_t> args = {}) {
    return driver_.call(number, 0, args.data(), static_cast<uint32_t>(args.size()));
  }
  uint64_t serve() {
    const uint64_t before = driver_.instructions();
    call(fn::kDrvServe);
    env_.pc.service_call_done();
    const uint64_t n = driver_.instructions() - before;
    if (g_digest) {
      for (HostAddr r : record_addrs_) {
        uint8_t rec[spkdrv::rec::size];
        if (!env_.memory.read(r, rec, sizeof rec)) throw std::runtime_error("a record could not be read back");
        digest_.bytes(rec, sizeof rec);
      }
    }
    return n;
  }
  HostAddr lend(const std::string& name, const Bytes& bytes) { return env_.memory.lend(name, bytes); }
  // Attaches sequence 0 of the file lent at `file` with a fresh record.
  uint32_t attach(HostAddr file) {
    const HostAddr state = lend("S" + std::to_string(records_++), Bytes(spkdrv::rec::size, 0));
    record_addrs_.push_back(state);
    const uint32_t h = call(fn::kSeqAttach, {file, 0, state, 0});
    if (h == kNoHandle) throw std::runtime_error("the driver refused a sequence");
    return h;
  }
  bool any_playing(const std::vector<uint32_t>& handles) {
    for (uint32_t h : handles)
      if (call(fn::kSeqState, {h}) == spkdrv::rec::kPlaying) return true;
    return false;
  }

 private:
  HostEnvironment env_;
  EmulatedBackend driver_;
  uint32_t records_ = 0;
  std::vector<HostAddr> record_addrs_;
  Digest digest_;
};

void put_be32(Bytes& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

Bytes form_xmid(const Bytes& evnt) {
  static const char kHead[] = "FORM....XMIDEVNT....";
  Bytes f(20 + evnt.size());
  for (size_t i = 0; i < 20; ++i) f[i] = static_cast<uint8_t>(kHead[i]);
  std::copy(evnt.begin(), evnt.end(), f.begin() + 20);
  put_be32(f, 4, static_cast<uint32_t>(12 + evnt.size()));
  put_be32(f, 16, static_cast<uint32_t>(evnt.size()));
  return f;
}

// A two-byte duration: 0x80 | high 7 bits, low 7 bits.
void note(Bytes& e, uint8_t key, uint32_t ticks) {
  e.insert(e.end(), {0x91, key, 0x64, static_cast<uint8_t>(0x80 | (ticks >> 7)), static_cast<uint8_t>(ticks & 0x7F)});
}

// The hostile files. Each call of the loops below reads the per-sequence
// bound of events without waiting, in all eight sequences.
struct Hostile {
  const char* name;
  Bytes file;
};

std::vector<Hostile> hostile_files() {
  std::vector<Hostile> out;
  {
    // 32 notes of equal long duration at once, then their end together.
    Bytes e;
    for (uint8_t k = 0; k < 32; ++k) note(e, static_cast<uint8_t>(36 + k), 600);
    for (uint32_t t = 0; t < 720; t += 127) e.push_back(127);
    e.insert(e.end(), {kMeta, kEndOfTrack, 0x00});
    out.push_back({"hostile: 256 notes at once", form_xmid(e)});
  }
  {
    // An endless loop over a note: the NoteQueue stays full, and every note
    // evicts the one that ends soonest.
    Bytes e = {0xB1, 116, 0};
    note(e, 60, 1000);
    e.insert(e.end(), {0xB1, 117, 127, kMeta, kEndOfTrack, 0x00});
    out.push_back({"hostile: endless note loop", form_xmid(e)});
  }
  {
    // An endless loop over a lock request and its release, with notes
    // queued: each release flushes the channel in every sequence and
    // restores the channel from the shadow.
    Bytes e;
    for (uint8_t k = 0; k < 32; ++k) note(e, static_cast<uint8_t>(36 + k), 1000);
    e.insert(e.end(), {0xB1, 116, 0, 0xB1, 110, 127, 0xB1, 110, 0, 0xB1, 117, 127, kMeta, kEndOfTrack, 0x00});
    out.push_back({"hostile: endless lock loop", form_xmid(e)});
  }
  {
    // An endless loop over pitch bends that move a sounding note: each one
    // reprograms the timer.
    Bytes e;
    note(e, 60, 1000);
    e.insert(e.end(), {0xB1, 116, 0, 0xE1, 0x00, 0x40, 0xE1, 0x7F, 0x7F, 0xB1, 117, 127, kMeta, kEndOfTrack, 0x00});
    out.push_back({"hostile: endless bend loop", form_xmid(e)});
  }
  {
    // Lock requests on every channel, with notes queued, released together
    // by the end of track.
    Bytes e;
    for (uint8_t k = 0; k < 32; ++k) note(e, static_cast<uint8_t>(36 + k), 1000);
    for (uint8_t c = 0; c < 16; ++c) e.insert(e.end(), {static_cast<uint8_t>(0xB0 | c), 110, 127});
    e.insert(e.end(), {kMeta, kEndOfTrack, 0x00});
    out.push_back({"hostile: locks released at the end", form_xmid(e)});
  }
  {
    // Lock requests and releases in a row, with notes queued: each one
    // silences the channel in every sequence, and each release restores it.
    Bytes e;
    for (uint8_t k = 0; k < 32; ++k) note(e, static_cast<uint8_t>(36 + k), 1000);
    for (uint32_t i = 0; i < 8 * 1024; ++i) e.insert(e.end(), {0xB1, 110, static_cast<uint8_t>(i % 2 == 0 ? 127 : 0)});
    e.insert(e.end(), {kMeta, kEndOfTrack, 0x00});
    out.push_back({"hostile: lock requests in a row", form_xmid(e)});
  }
  return out;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `nm -n` output: address, type, name; the functions of the text section.
std::map<uint32_t, std::string> read_symbols(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::map<uint32_t, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string addr, type, name;
    if (!(ls >> addr >> type >> name)) continue;
    if (type != "t" && type != "T") continue;
    out[static_cast<uint32_t>(std::stoul(addr, nullptr, 16))] = name;
  }
  return out;
}

void print_profile(const std::vector<uint64_t>& profile, const std::map<uint32_t, std::string>& symbols) {
  std::map<std::string, uint64_t> per_fn;
  uint64_t total = 0;
  for (size_t off = 0; off < profile.size(); ++off) {
    if (profile[off] == 0) continue;
    total += profile[off];
    auto it = symbols.upper_bound(static_cast<uint32_t>(off));
    per_fn[it == symbols.begin() ? "?" : std::prev(it)->second] += profile[off];
  }
  std::vector<std::pair<uint64_t, std::string>> rows;
  for (const auto& [name, n] : per_fn) rows.emplace_back(n, name);
  std::sort(rows.rbegin(), rows.rend());
  std::printf("\nprofile: %llu instructions\n", static_cast<unsigned long long>(total));
  for (const auto& [n, name] : rows)
    std::printf("%6.2f%%  %12llu  %s\n", 100.0 * static_cast<double>(n) / static_cast<double>(total),
                static_cast<unsigned long long>(n), name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string image;
  std::string symbols;
  std::string only;
  std::string counts;
  uint32_t max_serves = kMaxServes;
  std::vector<std::string> songs;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc)
      symbols = argv[++i];
    else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
      only = argv[++i];
    else if (std::strcmp(argv[i], "--counts") == 0 && i + 1 < argc)
      counts = argv[++i];
    else if (std::strcmp(argv[i], "--digest") == 0)
      g_digest = true;
    else if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(argv[++i], &end, 10);
      if (*argv[i] < '0' || *argv[i] > '9' || *end != '\0' || n == 0) {
        std::fprintf(stderr, "image_bench: --calls takes a count of at least 1, not '%s'\n", argv[i]);
        return 2;
      }
      max_serves = static_cast<uint32_t>(std::min(n, static_cast<unsigned long>(kMaxServes)));
    }
    else if (image.empty())
      image = argv[i];
    else
      songs.emplace_back(argv[i]);
  }
  if (image.empty() || songs.empty()) {
    std::fprintf(stderr,
                 "usage: image_bench IMAGE [--profile SYMBOLS [--counts FILE]] [--only LOAD] [--calls N] [--digest] "
                 "SONG...\n");
    return 2;
  }
  try {
    std::vector<uint64_t> profile;
    std::vector<uint64_t>* prof = symbols.empty() ? nullptr : &profile;
    auto wanted = [&](const std::string& load) { return load.rfind(only, 0) == 0; };
    if (wanted("idle")) {
      Bench b(image, prof);
      b.call(fn::kDrvInit);
      Figures idle{"idle", {}};
      for (uint32_t i = 0; i < kIdleServes; ++i) idle.per_call.push_back(b.serve());
      idle.stack = b.stack();
      idle.digest = b.digest();
      print(idle);
    }

    std::vector<Bytes> files;
    std::vector<Summary> song_figures;
    for (const std::string& path : songs) {
      files.push_back(read_file(path));
      if (!wanted(base_name(path))) continue;
      Bench b(image, prof);
      const HostAddr file = b.lend("F", files.back());
      b.call(fn::kDrvInit);
      const uint32_t h = b.attach(file);
      b.call(fn::kSeqPlay, {h});
      Figures song{base_name(path), {}};
      for (uint32_t i = 0; i < max_serves && b.any_playing({h}); ++i) song.per_call.push_back(b.serve());
      song.stack = b.stack();
      song.digest = b.digest();
      print(song);
      song_figures.push_back(summarise(song));
    }
    if (song_figures.size() > 1) {
      std::vector<double> means;
      uint64_t worst_max = 0;
      for (const Summary& s : song_figures) {
        means.push_back(s.mean);
        worst_max = std::max(worst_max, s.max);
      }
      std::sort(means.begin(), means.end());
      std::printf("%zu songs: mean per call from %.1f to %.1f (median song %.1f); worst single call %llu\n",
                  means.size(), means.front(), means.back(), means[means.size() / 2],
                  static_cast<unsigned long long>(worst_max));
    }

    if (wanted("together")) {
      // The songs whose first calls are the largest, each measured alone
      // (without the profile, which counts the loads proper).
      std::vector<std::pair<uint64_t, size_t>> first_calls;
      for (size_t k = 0; k < files.size(); ++k) {
        Bench one(image, nullptr);
        const HostAddr file = one.lend("F", files[k]);
        one.call(fn::kDrvInit);
        one.call(fn::kSeqPlay, {one.attach(file)});
        first_calls.emplace_back(one.serve(), k);
      }
      std::stable_sort(first_calls.begin(), first_calls.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      Bench b(image, prof);
      b.call(fn::kDrvInit);
      std::vector<uint32_t> handles;
      std::string chosen;
      for (uint32_t k = 0; k < kTogether; ++k) {
        const size_t song = first_calls[k % first_calls.size()].second;
        chosen += (k == 0 ? "" : ", ") + base_name(songs[song]);
        const HostAddr file = b.lend("F" + std::to_string(k), files[song]);
        handles.push_back(b.attach(file));
      }
      std::printf("together: %s\n", chosen.c_str());
      for (uint32_t h : handles) b.call(fn::kSeqPlay, {h});
      Figures together{"together: 8 songs", {}};
      for (uint32_t i = 0; i < kMaxServes && b.any_playing(handles); ++i) together.per_call.push_back(b.serve());
      together.stack = b.stack();
      together.digest = b.digest();
      print(together);
    }

    for (const Hostile& hostile : hostile_files()) {
      if (!wanted(hostile.name)) continue;
      Bench b(image, prof);
      const HostAddr file = b.lend("F", hostile.file);
      b.call(fn::kDrvInit);
      std::vector<uint32_t> handles;
      for (uint32_t k = 0; k < kTogether; ++k) handles.push_back(b.attach(file));
      for (uint32_t h : handles) b.call(fn::kSeqPlay, {h});
      Figures f{hostile.name, {}};
      for (uint32_t i = 0; i < kHostileServes; ++i) f.per_call.push_back(b.serve());
      f.stack = b.stack();
      f.digest = b.digest();
      print(f);
    }
    if (wanted("event") || only.rfind("event", 0) == 0) {
      // One event's cost: the first call of a sequence that reads N events
      // of one kind before its first wait, less that of one that reads none.
      struct Kind {
        const char* name;
        uint32_t count;
        std::function<void(Bytes&, uint32_t)> add;
      };
      const Kind kinds[] = {
          {"event: controller", 200, [](Bytes& e, uint32_t) { e.insert(e.end(), {0xB9, 0x07, 0x64}); }},
          {"event: note-on, voices busy", 28,
           [](Bytes& e, uint32_t i) { note(e, static_cast<uint8_t>(40 + i), 100); }},
          {"event: pitch bend", 200, [](Bytes& e, uint32_t) { e.insert(e.end(), {0xE9, 0x00, 0x40}); }},
          {"event: program change", 200, [](Bytes& e, uint32_t) { e.insert(e.end(), {0xC9, 0x30}); }},
      };
      auto first_call = [&](const Bytes& events) {
        Bench b(image, prof);
        Bytes e = events;
        e.insert(e.end(), {0x7F, kMeta, kEndOfTrack, 0x00});
        const HostAddr file = b.lend("F", form_xmid(e));
        b.call(fn::kDrvInit);
        b.call(fn::kSeqPlay, {b.attach(file)});
        return b.serve();
      };
      // Two notes first, so that both voices are busy.
      Bytes busy;
      note(busy, 36, 100);
      note(busy, 37, 100);
      const uint64_t base = first_call(busy);
      for (const Kind& k : kinds) {
        if (!wanted(k.name)) continue;
        Bytes e = busy;
        for (uint32_t i = 0; i < k.count; ++i) k.add(e, i);
        const uint64_t n = first_call(e);
        std::printf("%-28s %.1f instructions an event (%u events: %llu, none: %llu)\n", k.name,
                    static_cast<double>(n - base) / k.count, k.count, static_cast<unsigned long long>(n),
                    static_cast<unsigned long long>(base));
      }
    }
    if (wanted("trigger")) {
      // A trigger whose callback plays the sequence again from its start: the
      // deepest the driver goes, a host call inside the service call and a
      // driver call inside the host call.
      Bench b(image, prof);
      Bytes e = {0xB1, 0x40, 0x7F};
      note(e, 60, 64);
      note(e, 62, 64);
      e.insert(e.end(), {0x7F, 0xB1, 0x77, 0x01, 0x7F, kMeta, kEndOfTrack, 0x00});
      const HostAddr file = b.lend("F", form_xmid(e));
      b.call(fn::kDrvInit);
      const uint32_t h = b.attach(file);
      b.call(fn::kTriggerHookSet, {b.callback([&b, h] { b.call(fn::kSeqPlay, {h}); })});
      b.call(fn::kSeqPlay, {h});
      Figures f{"trigger: callback plays", {}};
      for (uint32_t i = 0; i < kHostileServes * 4; ++i) f.per_call.push_back(b.serve());
      f.stack = b.stack();
      f.digest = b.digest();
      print(f);
    }
    if (prof != nullptr) print_profile(profile, read_symbols(symbols));
    if (prof != nullptr && !counts.empty()) {
      std::ofstream out(counts);
      for (size_t off = 0; off < profile.size(); ++off)
        if (profile[off] != 0) out << std::hex << off << ' ' << std::dec << profile[off] << '\n';
      if (!out) throw std::runtime_error("cannot write " + counts);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "image_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
