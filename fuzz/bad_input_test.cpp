// Bad input, answered: every file of the malformed-file table either is
// refused (the driver registers no sequence; `spkdrv info` and `spkdrv
// render` exit 2 with a message that names the file and the fault) or,
// where the driver's defined behaviour is to play on, plays within a bounded
// time: the report says what is odd about it, and the rendering holds sound
// and no more than its duration limit. Never a crash, a hang or silence
// about garbage.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "harness/host_session.h"
#include "harness/malformed_files.h"
#include "frame/function_numbers.h"

namespace spkdrv::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr HostAddr kFile = 0x00100000;
constexpr HostAddr kRecord = 0x00200000;
// One simulated second: longer than any of the table's files plays.
constexpr u32 kServeLimit = 120;

TEST(BadInput, DriverRefusesOrPlaysWithinBounds) {
  for (const MalformedFile& f : malformed_files()) {
    FuzzMachine m;
    m.lend("file", kFile, f.bytes);
    m.lend_fill("record", kRecord, rec::size, 0);
    HostSession host(m, HostPools{{kFile}, {kRecord}, {}, {}, 0});
    host.call(fn::kDrvInit, {});
    const u32 h = host.call(fn::kSeqAttach, {kFile, 0, kRecord, 0});
    ASSERT_EQ(h != kNoHandle, f.plays) << f.name << ": " << f.fault;
    if (!f.plays) continue;
    host.call(fn::kSeqPlay, {h});
    u32 served = 0;
    while (served < kServeLimit && host.call(fn::kSeqState, {h}) == rec::kPlaying) {
      host.serve(1);
      ++served;
    }
    // Every call is bounded by the session's checks; only the endless loop
    // may still be playing at the limit.
    const bool endless = f.name == "endless_loop_without_wait";
    EXPECT_EQ(host.call(fn::kSeqState, {h}), endless ? rec::kPlaying : rec::kDone) << f.name << " after " << served << " calls";
  }
}

struct CommandRun {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

CommandRun run_spkdrv(const std::string& args, const fs::path& dir) {
  const fs::path out = dir / "stdout", err = dir / "stderr";
  const std::string cmd = std::string(SPKDRV_EXE) + " " + args + " >" + out.string() + " 2>" + err.string();
  const int raw = std::system(cmd.c_str());
  CommandRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// What the commands answer for one file: for status 2 the fault that both
// `spkdrv info` and `spkdrv render` name; for status 0 what the info report
// says of it (render then writes at most its duration limit of sound).
struct Answer {
  int status;
  const char* says;
};

const std::map<std::string, Answer>& answers() {
  static const std::map<std::string, Answer> table = {
      {"empty", {2, "empty file"}},
      {"wrong_id", {2, "not an XMID file"}},
      {"wrong_type", {2, "no FORM XMID or CAT XMID"}},
      {"lower_case_ids", {2, "not an XMID file"}},
      {"lower_case_evnt", {2, "no EVNT chunk"}},
      {"form_length_past_end", {2, "truncated"}},
      {"evnt_length_past_end", {2, "truncated"}},
      {"huge_cat_length", {2, "truncated"}},
      {"form_without_evnt", {2, "no EVNT chunk"}},
      {"evnt_without_end", {2, "without an end-of-track event"}},
      {"vlq_8_ff", {0, "played: 4 ticks"}},
      {"marker_count_past_chunk", {0, "warning: the RBRN chunk lists 1000 markers"}},
      {"endless_loop_without_wait", {0, "repeats without end"}},
  };
  return table;
}

Answer answer_for(const std::string& name) {
  const auto it = answers().find(name);
  return it != answers().end() ? it->second : Answer{2, "truncated"};  // short_1 .. short_11
}

fs::path write_case(const fs::path& dir, const MalformedFile& f) {
  const fs::path file = dir / (f.name + ".xmi");
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
  return file;
}

fs::path case_dir(const char* name) {
  // One folder per process: runs of the suite in other build trees at the
  // same time must not share the files.
  const fs::path dir = fs::path(::testing::TempDir()) / (std::string(name) + "_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

TEST(BadInput, InfoNamesTheFileAndTheFault) {
  const fs::path dir = case_dir("spkdrv_bad_input_info");
  for (const MalformedFile& f : malformed_files()) {
    const fs::path file = write_case(dir, f);
    const Answer want = answer_for(f.name);
    const CommandRun r = run_spkdrv("info " + file.string(), dir);
    EXPECT_EQ(r.status, want.status) << f.name << ": " << r.err;
    if (want.status != 0) {
      EXPECT_EQ(r.err.rfind("spkdrv info: " + file.string() + ": ", 0), 0u) << f.name << ": " << r.err;
      EXPECT_NE(r.err.find(want.says), std::string::npos) << f.name << ": " << r.err;
      EXPECT_EQ(r.out, "") << f.name;
    } else {
      EXPECT_NE(r.out.find(want.says), std::string::npos) << f.name << ": " << r.out;
    }
  }
  fs::remove_all(dir);
}

TEST(BadInput, RenderNamesTheFaultOrStaysWithinItsLimit) {
  constexpr double kLimit = 2.0;  // seconds
  constexpr int kRate = 48000;
  const fs::path dir = case_dir("spkdrv_bad_input_render");
  for (const MalformedFile& f : malformed_files()) {
    const fs::path file = write_case(dir, f);
    const fs::path wav = dir / (f.name + ".wav");
    fs::remove(wav);
    const Answer want = answer_for(f.name);
    const CommandRun r = run_spkdrv("render " + file.string() + " -o " + wav.string() + " --duration " +
                                        std::to_string(kLimit) + " --rate " + std::to_string(kRate) + " --allow-silence",
                                    dir);
    EXPECT_EQ(r.status, want.status) << f.name << ": " << r.err;
    if (want.status != 0) {
      EXPECT_EQ(r.err.rfind("spkdrv render: " + file.string() + ": ", 0), 0u) << f.name << ": " << r.err;
      EXPECT_NE(r.err.find(want.says), std::string::npos) << f.name << ": " << r.err;
      EXPECT_FALSE(fs::exists(wav)) << f.name << ": no output for a refused file";
      continue;
    }
    SF_INFO info{};
    SNDFILE* snd = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(snd, nullptr) << f.name << ": " << sf_strerror(nullptr);
    sf_close(snd);
    EXPECT_EQ(info.samplerate, kRate) << f.name;
    EXPECT_GT(info.frames, 0) << f.name;
    EXPECT_LE(info.frames, static_cast<sf_count_t>(kLimit * kRate)) << f.name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace spkdrv::fuzz
