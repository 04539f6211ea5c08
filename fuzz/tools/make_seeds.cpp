// Writes the seed corpus of the fuzz targets: the sample files for the
// reader, the same files played with a spread of tempos, volumes and
// callbacks for the interpreter, and short host sessions for the host
// interface. Usage: fuzz_make_seeds CORPUS_DIR (makes xmid/, interpreter/
// and host_interface/ inside it).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "frame/function_table.h"
#include "harness/malformed_files.h"
#include "harness/xmid_samples.h"

using namespace spkdrv;
using namespace spkdrv::fuzz;

namespace {

void write(const std::filesystem::path& dir, const std::string& name, const Bytes& b) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void le(Bytes& b, u32 v, u32 n) {
  for (u32 i = 0; i < n; ++i) b.push_back(lo8(v >> (8 * i)));
}

// The action byte that calls function number (see HostSession::step).
u8 op(u32 number) {
  for (u32 i = 0; i < kFunctionCount; ++i)
    if (kFunctionTable[i].number == number) return lo8(0x50 + i);
  return 0xFF;
}

Bytes interpreter_input(u8 flags, u32 tempo, u32 volume, u16 ramp, const Bytes& values, const Bytes& script,
                        const Bytes& image) {
  Bytes b{flags};
  le(b, tempo, 4);
  le(b, volume, 4);
  le(b, ramp, 2);
  b.push_back(lo8(static_cast<u32>(values.size())));
  b.insert(b.end(), values.begin(), values.end());
  b.push_back(lo8(static_cast<u32>(script.size())));
  b.insert(b.end(), script.begin(), script.end());
  b.insert(b.end(), image.begin(), image.end());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root(argv[1]);
  const auto samples = well_formed_samples();

  for (const Sample& s : samples) write(root / "xmid", s.name, s.bytes);
  for (const MalformedFile& f : malformed_files()) write(root / "xmid", "bad_" + f.name, f.bytes);

  // Interpreter: each sample at normal speed; then speeds, ramps, a host
  // lock, a callback that halts, branches and replays.
  const Bytes values{2, 127, 0, 64, 3, 9};
  const Bytes callback{0x83, op(181), 0x20, 0x01, op(183), 0x20, 0x02, 0x60 | 13, 0x05, op(170), 0x20};
  for (const Sample& s : samples) write(root / "interpreter", s.name, interpreter_input(0x02, 100, 100, 0, values, callback, s.bytes));
  const Bytes loops = samples[1].bytes;
  write(root / "interpreter", "fast_ramps", interpreter_input(0x0E, 250, 40, 3000, values, callback, loops));
  write(root / "interpreter", "huge_tempo", interpreter_input(0x02, 0x7FFFFFFF, 0xFFFFFF9C, 0, values, callback, loops));
  write(root / "interpreter", "host_lock_replay", interpreter_input(0xC2, 100, 100, 0, {}, {}, samples[3].bytes));
  write(root / "interpreter", "raw_events",
        interpreter_input(0x03, 100, 100, 0, values, callback,
                          cat({ctrl(1, 115, 0), ctrl(1, 116, 1), note(1, 60, 90, 3), wait(2), ctrl(1, 115, 1),
                               ctrl(1, 117, 0), ctrl(1, 119, 1), end_of_track()})));

  // Host interface: init, attach every sample to a record, play, serve,
  // then a mix of calls; and a session that never initialises.
  Bytes session{0, 0, op(102), op(189), 0xC0 | 16};
  for (u8 i = 0; i < 8; ++i) {
    session.insert(session.end(), {op(151), lo8(0x80 | i), 0x00, lo8(0xA0 | i), 0xB0});
    session.insert(session.end(), {op(170), lo8(0x20 | i)});
  }
  session.insert(session.end(), {0x0C, op(178), 0x21, 0x40 | 9, 0x40 | 10, op(177), 0x22, 0x40 | 6, 0x40 | 27, 0x0E,
                                 op(191), op(183), 0x23, 0x01, 0x60 | 13, 0x05, op(181), 0x22, 0x01, 0x0D,
                                 op(171), 0x20, op(173), 0x20, op(152), 0x21, op(192), 0x20, 0x03, 0x02, 0x0F,
                                 op(193), 0x02, op(104), 0x00, op(151), 0x81, 0x01, 0xA0, 0xB0, op(186), 0x40 | 31,
                                 0x40 | 12, 0x40 | 14});
  write(root / "host_interface", "session", session);
  write(root / "host_interface", "no_init", Bytes{0, 0, op(186), 0x40 | 31, 0x40 | 12, 0x40 | 14, op(151), 0x80, 0, 0xA0,
                                                  0xB0, op(170), 0x20, 0x05, op(104), 0});
  Bytes extra{};
  const Bytes tune = samples[0].bytes;
  le(extra, static_cast<u32>(tune.size()), 2);
  extra.insert(extra.end(), tune.begin(), tune.end());
  extra.insert(extra.end(), {op(102), op(151), 0x80 | 9, 0x00, 0xA0, 0xB1, op(170), 0x20, 0x0F, 0x0F});
  write(root / "host_interface", "extra_file", extra);
  // Command line: argument tokens, an empty token, then the file.
  auto argv_input = [](std::initializer_list<const char*> tokens, const Bytes& file) {
    Bytes b;
    for (const char* t : tokens) {
      b.insert(b.end(), t, t + std::strlen(t));
      b.push_back(0);
    }
    b.push_back(0);
    b.insert(b.end(), file.begin(), file.end());
    return b;
  };
  write(root / "cli", "info", argv_input({"info", "@"}, samples[0].bytes));
  write(root / "cli", "info_json", argv_input({"info", "@", "--json"}, samples[6].bytes));
  write(root / "cli", "info_markers", argv_input({"info", "--json", "@"}, samples[2].bytes));
  write(root / "cli", "info_bad", argv_input({"info", "@"}, malformed_files()[20].bytes));
  write(root / "cli", "missing", argv_input({"info", "@missing"}, {}));
  write(root / "cli", "folder", argv_input({"info", "@dir"}, {}));
  write(root / "cli", "no_file", argv_input({"info"}, {}));
  write(root / "cli", "bogus_option", argv_input({"info", "@", "--bogus", "x"}, samples[1].bytes));
  write(root / "cli", "version", argv_input({"--version"}, {}));
  write(root / "cli", "help", argv_input({"info", "--help"}, {}));
  std::printf("seeds written to %s\n", root.c_str());
  return 0;
}
