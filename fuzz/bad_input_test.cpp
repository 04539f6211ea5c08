// Bad input, answered: every file of the malformed-file table either is
// refused (the driver registers no sequence; `spkdrv info` exits 2 with a
// message that names the file and the fault) or, where the driver's defined
// behaviour is to play on, plays within a bounded time and the report says
// what is odd about it. Never a crash, a hang or silence about garbage.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "harness/host_session.h"
#include "harness/malformed_files.h"

namespace spkdrv::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr HostAddr kFile = 0x00100000;
constexpr HostAddr kRecord = 0x00200000;
// Ten simulated seconds: longer than any of the table's files plays.
constexpr u32 kServeLimit = 1200;

TEST(BadInput, DriverRefusesOrPlaysWithinBounds) {
  for (const MalformedFile& f : malformed_files()) {
    FuzzMachine m;
    m.lend("file", kFile, f.bytes);
    m.lend_fill("record", kRecord, rec::size, 0);
    HostSession host(m, HostPools{{kFile}, {kRecord}, {}, {}, 0});
    host.call(102, {});
    const u32 h = host.call(151, {kFile, 0, kRecord, 0});
    ASSERT_EQ(h != kNoHandle, f.plays) << f.name << ": " << f.fault;
    if (!f.plays) continue;
    host.call(170, {h});
    u32 served = 0;
    while (served < kServeLimit && host.call(174, {h}) == rec::kPlaying) {
      host.serve(1);
      ++served;
    }
    // Every call is bounded by the session's checks; only the endless loop
    // may still be playing at the limit.
    const bool endless = f.name == "endless_loop_without_wait";
    EXPECT_EQ(host.call(174, {h}), endless ? rec::kPlaying : rec::kDone) << f.name << " after " << served << " calls";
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

// What `spkdrv info` answers: the exit status and a text that must appear
// in the message (status 2, standard error) or in the report (status 0).
struct InfoAnswer {
  int status;
  const char* says;
};

TEST(BadInput, InfoNamesTheFileAndTheFault) {
  const std::map<std::string, InfoAnswer> answers = {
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
  const fs::path dir = fs::path(::testing::TempDir()) / "spkdrv_bad_input";
  fs::create_directories(dir);
  for (const MalformedFile& f : malformed_files()) {
    const fs::path file = dir / (f.name + ".xmi");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
    const auto it = answers.find(f.name);
    const InfoAnswer want = it != answers.end() ? it->second : InfoAnswer{2, "truncated"};  // short_1 .. short_11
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
}

}  // namespace
}  // namespace spkdrv::fuzz
