// The i386 image in the emulator: what the loader refuses, and what a broken
// image does (a clear error, never a crash). The image's behaviour itself is
// checked by the golden host scripts, which run on both builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/function_numbers.h"
#include "host/emulated_backend.h"
#include "platform/cpu_flags.h"

namespace spkdrv::host {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Runs the real driver image in the emulator after copying it to a scratch directory, often with a
// few bytes spoiled first. The fixture reads the image and its relocation file once per test, and
// a test changes copies, writes them out as a pair and hands the path to load_image or
// EmulatedBackend. Refusals and faults must arrive as std::runtime_error with a telling message.
// The last tests use an unspoiled image to check instruction counting and to compare two full runs
// of a tune.
Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The caller must make sure that at + 3 lies inside the buffer, because nothing is checked here.
// Bytes 78 56 34 12 in hex read as 0x12345678.
uint32_t le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void set32(Bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = read_all(SPKDRV_IMAGE_PATH);
    rel_ = read_all(relocation_path(SPKDRV_IMAGE_PATH));
    // The relocation header takes 24 bytes, and the tests index into it without further checks. A
    // fatal failure in SetUp keeps the test body from running on files that are too short.
    ASSERT_GT(image_.size(), 64u);
    ASSERT_GE(rel_.size(), 24u);
    // The test name is part of the path, so two tests of this fixture do not overwrite each
    // other's files when they run at the same time.
    dir_ = fs::temp_directory_path() / ("spkdrv-image-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const Bytes& image, const Bytes& rel) {
    // Both files share one stem because callers pass on only the image path, and the relocation
    // file is looked up from it.
    write_all(dir_ / "spkdrv.bin", image);
    write_all(dir_ / "spkdrv.rel", rel);
    return dir_ / "spkdrv.bin";
  }
  // Image offset of the entry of function `number` (the stored image is
  // linked at 0, so table words hold offsets).
  size_t entry_offset(uint32_t number) const {
    // Word 0 of the image holds the offset of the table. The table is a run of 8-byte pairs,
    // number then entry offset, closed by 0xFFFFFFFF; the walk relies on that mark to stop.
    for (size_t at = le32(image_, 0);; at += 8) {
      const uint32_t n = le32(image_, at);
      if (n == 0xFFFFFFFF) break;
      if (n == number) return le32(image_, at + 4);
    }
    ADD_FAILURE() << "function " << number << " not in the table";
    return 0;
  }

  Bytes image_, rel_;
  fs::path dir_;
};

TEST_F(ImageFiles, LoaderRefusesBrokenRelocationFiles) {
  struct Case {
    const char* what;
    std::function<void(Bytes&, Bytes&)> spoil;
    const char* message;
  };
  // Header words used here are version at 4, probe at 12, state at 16 and count at 20, with the
  // offset list from 24. A word at size - 2 would need two bytes beyond the image. Copying the
  // first offset over the second shows that equal neighbours are refused as well as descending
  // ones.
  const Case cases[] = {
      {"wrong magic", [](Bytes&, Bytes& r) { r[0] = 'X'; }, "not a relocation file"},
      {"too short", [](Bytes&, Bytes& r) { r.resize(10); }, "not a relocation file"},
      {"unknown version", [](Bytes&, Bytes& r) { set32(r, 4, 7); }, "unknown version"},
      {"image of another size", [](Bytes& i, Bytes&) { i.push_back(0); }, "made for an image of"},
      {"count beyond the file", [](Bytes&, Bytes& r) { set32(r, 20, le32(r, 20) + 1); }, "count does not match"},
      {"offset past the image",
       [](Bytes& i, Bytes& r) { set32(r, r.size() - 4, static_cast<uint32_t>(i.size() - 2)); }, "outside the image"},
      {"offsets out of order", [](Bytes&, Bytes& r) { set32(r, 28, le32(r, 24)); }, "out of order"},
      {"state not on a page", [](Bytes&, Bytes& r) { set32(r, 16, le32(r, 16) + 4); }, "state offset"},
      {"probe outside the code", [](Bytes&, Bytes& r) { set32(r, 12, le32(r, 16)); }, "probe"},
  };
  for (const Case& c : cases) {
    // Fresh copies per case, so exactly one thing is wrong and the message can be tied to it.
    Bytes image = image_, rel = rel_;
    c.spoil(image, rel);
    const fs::path path = write(image, rel);
    try {
      load_image(path, relocation_path(path), kImageBase);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& e) {
      // Checking the text, not just the exception type, proves that the intended check fired and
      // not an earlier one.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST_F(ImageFiles, LoaderRebasesExactlyTheListedWords) {
  const fs::path path = write(image_, rel_);
  const LoadedImage a = load_image(path, relocation_path(path), 0x00010000);
  // A second base shows that the amount added follows the argument: a stored word 0x120 becomes
  // 0x10120 in the first load and 0x350120 in this one.
  const LoadedImage b = load_image(path, relocation_path(path), 0x00350000);
  ASSERT_EQ(a.bytes.size(), image_.size());
  std::vector<bool> listed(image_.size(), false);
  for (uint32_t k = 0; k < le32(rel_, 20); ++k) {
    const uint32_t off = le32(rel_, 24 + 4 * k);
    EXPECT_EQ(le32(a.bytes, off), le32(image_, off) + 0x00010000u);
    EXPECT_EQ(le32(b.bytes, off), le32(image_, off) + 0x00350000u);
    // A listed offset covers four bytes, so the whole word is marked; the loop below then demands
    // that the remaining bytes equal the file.
    for (uint32_t i = 0; i < 4; ++i) listed[off + i] = true;
  }
  for (size_t i = 0; i < image_.size(); ++i) {
    if (listed[i]) continue;
    ASSERT_EQ(a.bytes[i], image_[i]) << "unlisted byte " << i << " changed";
  }
}

TEST_F(ImageFiles, BackendRefusesAnImageWithoutATable) {
  Bytes image = image_;
  set32(image, 0, static_cast<uint32_t>(image.size()) + 64);  // first word leads past the image
  const fs::path path = write(image, rel_);
  HostEnvironment env;
  EXPECT_THROW(EmulatedBackend(env, path), std::runtime_error);
}

TEST_F(ImageFiles, BrokenEntryGivesAnErrorAndTheBackendStaysUsable) {
  struct Case {
    Bytes code;  // at the entry of drv_detect
    const char* message;
  };
  const Case cases[] = {
      {{0x0F, 0x0B}, "faulted"},           // ud2
      {{0xEB, 0xFE}, "ran for too long"},  // a jump to itself
      // A store to every page from 1 GiB on, in turn: mov eax, 0x40000000;
      // mov [eax], al; add eax, 4096; jmp back. Stopped at the cap of scratch
      // pages, within a second.
      {{0xB8, 0x00, 0x00, 0x00, 0x40, 0x88, 0x00, 0x05, 0x00, 0x10, 0x00, 0x00, 0xEB, 0xF7},
       "touched too much memory outside its blocks"},
  };
  for (const Case& c : cases) {
    Bytes image = image_;
    const size_t at = entry_offset(101);
    std::copy(c.code.begin(), c.code.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    // The words the loader would rebase inside the new code are no longer listed.
    Bytes rel(rel_.begin(), rel_.begin() + 24);
    uint32_t kept = 0;
    for (uint32_t k = 0; k < le32(rel_, 20); ++k) {
      const uint32_t off = le32(rel_, 24 + 4 * k);
      if (off + 4 > at && off < at + c.code.size()) continue;
      rel.resize(rel.size() + 4);
      set32(rel, rel.size() - 4, off);
      ++kept;
    }
    set32(rel, 20, kept);
    const fs::path path = write(image, rel);
    HostEnvironment env;
    EmulatedBackend driver(env, path);
    try {
      driver.call(fn::kDrvDetect, 0, nullptr, 0);
      ADD_FAILURE() << c.message << ": the broken entry returned";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(driver.call(fn::kDrvStateSize, 0, nullptr, 0), 536u);
  }
}

TEST_F(ImageFiles, InstructionCountGrowsOnlyWhileCounting) {
  const fs::path path = write(image_, rel_);
  HostEnvironment env;
  EmulatedBackend driver(env, path);
  driver.call(fn::kDrvInit, 0, nullptr, 0);
  // Initialisation has already run code by now, yet the counter is still zero because counting
  // starts switched off.
  EXPECT_EQ(driver.instructions(), 0u);
  driver.count_instructions(true);
  driver.call(fn::kDrvServe, 0, nullptr, 0);
  const uint64_t one = driver.instructions();
  EXPECT_GT(one, 10u);
  driver.call(fn::kDrvServe, 0, nullptr, 0);
  EXPECT_EQ(driver.instructions(), 2 * one) << "two idle service calls take the same path";
  driver.count_instructions(false);
  driver.call(fn::kDrvServe, 0, nullptr, 0);
  // Switching counting off freezes the total and does not reset it.
  EXPECT_EQ(driver.instructions(), 2 * one);
}

// Every message and port write, one line each.
struct Lines : TraceSink {
  std::vector<std::string> lines;
  void message(uint8_t s, uint8_t d1, uint8_t d2) override { add("msg", s, d1, d2); }
  void port_write(uint16_t port, uint8_t v) override { add("out", port, v, 0); }
  void callback(uint32_t h, uint32_t v) override { add("cb", h, v, 0); }
  // Values are written in decimal and unused places are padded with 0, so writing 3 to port 0x61
  // gives "out 97 3 0". Plain strings let two runs be compared with one vector equality.
  void add(const char* what, uint32_t a, uint32_t b, uint32_t c) {
    lines.push_back(std::string(what) + " " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
  }
};

// The bundled tune played to its end, with the given flag bits set at every
// entry; the trace, or a failure when the sequence is refused or never ends.
std::vector<std::string> play_tune(const fs::path& image, uint32_t caller_flags) {
  HostEnvironment env;
  Lines trace;
  // The sink is declared before the driver and so outlives it; locals are destroyed in reverse
  // order.
  env.trace = &trace;
  EmulatedBackend driver(env, image);
  driver.set_caller_flags(caller_flags);
  auto call = [&](uint32_t n, std::vector<uint32_t> a = {}) {
    return driver.call(n, 0, a.data(), static_cast<uint32_t>(a.size()));
  };
  const HostAddr file = env.memory.lend("F", read_all(SPKDRV_TUNE_PATH));
  const HostAddr state = env.memory.lend("S", Bytes(536, 0));
  call(fn::kDrvInit);
  const uint32_t h = call(fn::kSeqAttach, {file, 0, state, 0});
  EXPECT_EQ(h, 0u) << "seq_attach with flags " << caller_flags;
  call(fn::kSeqPlay, {h});
  uint32_t served = 0;
  // State 1 keeps the loop going, and the cap of 7200 calls turns a tune that never ends into a
  // failed check below instead of a hang.
  for (; served < 120 * 60 && call(fn::kSeqState, {h}) == 1; ++served) {
    call(fn::kDrvServe);
    // Moves the simulated clock on by one after the driver has been served.
    env.pc.service_call_done();
  }
  EXPECT_EQ(call(fn::kSeqState, {h}), 2u) << "the tune did not end with flags " << caller_flags;
  return trace.lines;
}

// A host may call from code that left the direction flag set (an interrupt
// handler entered from such code): the driver must not depend on it.
TEST_F(ImageFiles, DirectionFlagSetByTheCallerChangesNothing) {
  const fs::path path = write(image_, rel_);
  const std::vector<std::string> plain = play_tune(path, 0);
  // Without this, two runs that both produced nothing would compare equal and the test would pass
  // emptily.
  ASSERT_GT(plain.size(), 100u);
  EXPECT_EQ(play_tune(path, kFlagDirection), plain);
}

}  // namespace
}  // namespace spkdrv::host
