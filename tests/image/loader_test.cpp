// The C loader of image/loader.h, compiled natively: the real image loaded
// at two bases, its FunctionTable against the driver's own, and what the
// loader refuses (every buffer exactly as large as the file, so a read past
// one is caught by the address sanitizer).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "frame/function_table.h"
#include "image/loader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Loads the built driver image through spkdrv_load into plain vectors and compares the outcome
// with the files and with the driver's own function table. The fixture keeps pristine copies of
// both files, and load() passes vector sizes as the limits, so a case changes a limit simply by
// resizing a buffer. Successful loads are checked word by word and entry by entry. The refusal
// test spoils one aspect at a time and expects a specific status, first for files and placement,
// then for the function table inside the image.
Bytes read_all(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

uint32_t le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void set32(Bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t size32(const Bytes& b) { return static_cast<uint32_t>(b.size()); }

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string rel = SPKDRV_IMAGE_PATH;
    // Swaps the last four characters, so the image path has to end in an extension of three
    // letters and a dot.
    rel.replace(rel.size() - 4, 4, ".rel");
    bin_ = read_all(SPKDRV_IMAGE_PATH);
    rel_ = read_all(rel);
    // More than one 4096-byte page is needed later: the wrap case places the image at 0xFFFFF000,
    // where exactly 4096 bytes remain below 4 GiB.
    ASSERT_GT(bin_.size(), 4096u);
    ASSERT_GE(rel_.size(), SPKDRV_REL_HEADER_BYTES);
  }

  // The size of memory is the room offered to the loader, and base is only the address the image
  // is to be linked for. The two are independent, which lets a native test use 32-bit addresses
  // that do not match where the vector lives.
  int load(Bytes& memory, uint32_t base, const Bytes& bin, const Bytes& rel, spkdrv_image& image) const {
    return spkdrv_load(&image, memory.data(), size32(memory), base, bin.data(), size32(bin), rel.data(), size32(rel));
  }

  uint32_t table_offset() const { return le32(bin_, 0); }  // the file is linked at 0

  Bytes bin_, rel_;
};

TEST_F(Loader, RebasesExactlyTheListedWordsAndFindsTheTable) {
  constexpr uint32_t kBase = 0x00345000;
  std::vector<bool> listed(bin_.size(), false);
  // Marks the four bytes of each relocated word, taking offsets from the list that starts right
  // after the header.
  for (uint32_t k = 0; k < le32(rel_, SPKDRV_REL_COUNT_AT); ++k)
    for (uint32_t i = 0; i < 4; ++i) listed[le32(rel_, SPKDRV_REL_HEADER_BYTES + 4 * k) + i] = true;

  // The second buffer has 100 spare bytes, so the size check below shows that image.size comes
  // from the file and not from the room offered.
  Bytes at0(bin_.size()), atbase(bin_.size() + 100);
  spkdrv_image image0{}, image{};
  ASSERT_EQ(load(at0, 0, bin_, rel_, image0), SPKDRV_LOADED);
  ASSERT_EQ(load(atbase, kBase, bin_, rel_, image), SPKDRV_LOADED);
  // Adding base 0 changes no word, so the loaded bytes must equal the file.
  EXPECT_EQ(at0, bin_) << "the file is the image as linked at 0";
  for (size_t i = 0; i < bin_.size(); ++i) {
    if (!listed[i]) {
      ASSERT_EQ(atbase[i], bin_[i]) << "unlisted byte " << i << " changed";
    }
  }
  for (uint32_t k = 0; k < le32(rel_, SPKDRV_REL_COUNT_AT); ++k) {
    const uint32_t off = le32(rel_, SPKDRV_REL_HEADER_BYTES + 4 * k);
    // For example, a stored word 0x200 must read 0x345200 after loading at kBase.
    ASSERT_EQ(le32(atbase, off), le32(bin_, off) + kBase) << "word at " << off;
  }

  EXPECT_EQ(image.memory, atbase.data());
  EXPECT_EQ(image.base, kBase);
  EXPECT_EQ(image.size, size32(bin_));
  EXPECT_EQ(image.state, le32(rel_, SPKDRV_REL_STATE_AT));
  EXPECT_EQ(image.probe, le32(rel_, SPKDRV_REL_PROBE_AT));
  // The table is reported as an address with the base already added, while state and probe above
  // stay offsets exactly as the relocation file gives them.
  EXPECT_EQ(image.table, kBase + table_offset());
  EXPECT_EQ(image.functions, spkdrv::kFunctionCount);

  // Rebasing in place gives the same bytes.
  Bytes in_place = bin_;
  // Source and destination are the same buffer here, so the loader has to cope with complete
  // overlap without rebasing a word twice.
  spkdrv_image same{};
  ASSERT_EQ(spkdrv_load(&same, in_place.data(), size32(in_place), kBase, in_place.data(), size32(in_place),
                        rel_.data(), size32(rel_)),
            SPKDRV_LOADED);
  // Only the image's own length is compared, because atbase is 100 bytes longer.
  EXPECT_TRUE(std::equal(in_place.begin(), in_place.end(), atbase.begin()));
}

TEST_F(Loader, EntriesAreTheTablesOwnAndLieInTheCode) {
  constexpr uint32_t kBase = 0x00200000;
  Bytes memory(bin_.size());
  spkdrv_image image{};
  ASSERT_EQ(load(memory, kBase, bin_, rel_, image), SPKDRV_LOADED);
  std::set<uint32_t> entries;
  for (uint32_t i = 0; i < spkdrv::kFunctionCount; ++i) {
    const spkdrv::FunctionInfo& f = spkdrv::kFunctionTable[i];
    const uint32_t entry = spkdrv_entry(&image, f.number);
    // The stored order: pair i of the table names function i.
    EXPECT_EQ(entry, kBase + le32(bin_, table_offset() + 8 * i + 4)) << "function " << f.number;
    // The first four bytes hold the pointer to the table, so no function can start there. The
    // upper limit below is the state offset, where the code has ended.
    EXPECT_GE(entry, kBase + 4) << "function " << f.number;
    EXPECT_LT(entry, kBase + image.state) << "function " << f.number;
    // The set drops duplicates, so its final size equals the function count only if no two
    // functions share an entry.
    entries.insert(entry);
  }
  EXPECT_EQ(entries.size(), spkdrv::kFunctionCount) << "two functions share an entry";
  // Unknown numbers give 0, which callers can tell from a real entry. The end mark is tried as
  // well, since a lookup that compared it like a number would match the closing pair.
  for (const uint32_t absent : {0u, 99u, 105u, 160u, 172u, 184u, 195u, SPKDRV_TABLE_END})
    EXPECT_EQ(spkdrv_entry(&image, absent), 0u) << absent;
}

TEST_F(Loader, RefusesBrokenFilesWithoutTouchingTheMemory) {
  struct Case {
    const char* what;
    std::function<void(Bytes& bin, Bytes& rel, uint32_t& room, uint32_t& base)> spoil;
    int status;
  };
  const uint32_t table = table_offset();
  // A pair takes 8 bytes, so the end mark sits directly after the last function's pair.
  const uint32_t end_mark = table + 8 * spkdrv::kFunctionCount;
  const Case cases[] = {
      {"empty relocation file", [](Bytes&, Bytes& r, uint32_t&, uint32_t&) { r.clear(); }, SPKDRV_LOAD_NOT_REL},
      {"header cut short", [](Bytes&, Bytes& r, uint32_t&, uint32_t&) { r.resize(SPKDRV_REL_HEADER_BYTES - 1); },
       SPKDRV_LOAD_NOT_REL},
      {"wrong magic", [](Bytes&, Bytes& r, uint32_t&, uint32_t&) { r[3] = 'Q'; }, SPKDRV_LOAD_NOT_REL},
      {"unknown version", [](Bytes&, Bytes& r, uint32_t&, uint32_t&) { set32(r, SPKDRV_REL_VERSION_AT, 2); },
       SPKDRV_LOAD_VERSION},
      {"image one byte short", [](Bytes& b, Bytes&, uint32_t&, uint32_t&) { b.pop_back(); }, SPKDRV_LOAD_SIZE},
      {"state not on a page",
       [](Bytes&, Bytes& r, uint32_t&, uint32_t&) { set32(r, SPKDRV_REL_STATE_AT, le32(r, SPKDRV_REL_STATE_AT) + 4); },
       SPKDRV_LOAD_LAYOUT},
      {"state past the image",
       [](Bytes&, Bytes& r, uint32_t&, uint32_t&) {
         // Two whole pages keep the offset aligned, so this case gets past the page rule and tests
         // the range rule alone.
         set32(r, SPKDRV_REL_STATE_AT, le32(r, SPKDRV_REL_STATE_AT) + 2 * 4096);
       },
       SPKDRV_LOAD_LAYOUT},
      {"probe in the state",
       [](Bytes&, Bytes& r, uint32_t&, uint32_t&) { set32(r, SPKDRV_REL_PROBE_AT, le32(r, SPKDRV_REL_STATE_AT)); },
       SPKDRV_LOAD_LAYOUT},
      {"count one more than listed",
       [](Bytes&, Bytes& r, uint32_t&, uint32_t&) { set32(r, SPKDRV_REL_COUNT_AT, le32(r, SPKDRV_REL_COUNT_AT) + 1); },
       SPKDRV_LOAD_COUNT},
      {"a stray byte after the list", [](Bytes&, Bytes& r, uint32_t&, uint32_t&) { r.push_back(0); },
       SPKDRV_LOAD_COUNT},
      {"last word runs past the image",
       [](Bytes& b, Bytes& r, uint32_t&, uint32_t&) { set32(r, r.size() - 4, size32(b) - 3); }, SPKDRV_LOAD_OFFSET},
      {"one word listed twice",
       [](Bytes&, Bytes& r, uint32_t&, uint32_t&) {
         // The second offset becomes equal to the first, which breaks the strictly rising order.
         set32(r, SPKDRV_REL_HEADER_BYTES + 4, le32(r, SPKDRV_REL_HEADER_BYTES));
       },
       SPKDRV_LOAD_OFFSET},
      {"overlapping words",
       [](Bytes&, Bytes& r, uint32_t&, uint32_t&) {
         // The third offset still rises but starts 3 bytes after the second, so the two words
         // share one byte. Neighbouring offsets must be at least 4 apart.
         set32(r, SPKDRV_REL_HEADER_BYTES + 8, le32(r, SPKDRV_REL_HEADER_BYTES + 4) + 3);
       },
       SPKDRV_LOAD_OFFSET},
      {"memory one byte small", [](Bytes& b, Bytes&, uint32_t& room, uint32_t&) { room = size32(b) - 1; },
       SPKDRV_LOAD_ROOM},
      {"base not aligned", [](Bytes&, Bytes&, uint32_t&, uint32_t& base) { base = 0x00345008; }, SPKDRV_LOAD_BASE},
      {"image wraps past 4 GiB", [](Bytes&, Bytes&, uint32_t&, uint32_t& base) { base = 0xFFFFF000; },
       SPKDRV_LOAD_BASE},
  };
  for (const Case& c : cases) {
    Bytes bin = bin_, rel = rel_;
    // Valid defaults, which a case overrides only when room or base is its subject.
    uint32_t room = size32(bin_), base = 0x00345000;
    c.spoil(bin, rel, room, base);
    // The fill pattern makes a stray write visible: a refused load must leave the buffer exactly
    // as it was, so these checks have to finish before the first byte is copied.
    Bytes memory(room, 0xA5);
    spkdrv_image image{};
    EXPECT_EQ(load(memory, base, bin, rel, image), c.status) << c.what;
    EXPECT_EQ(memory, Bytes(room, 0xA5)) << c.what << ": memory written before the checks ended";
    // A refusal must not be described with the text used for success.
    EXPECT_NE(std::string(spkdrv_load_message(c.status)), spkdrv_load_message(SPKDRV_LOADED)) << c.what;
  }

  // A table that the first word does not lead to, that has no end mark, or
  // whose entries leave the code.
  const Case tables[] = {
      {"first word past the image", [](Bytes& b, Bytes&, uint32_t&, uint32_t&) { set32(b, 0, size32(b)); },
       SPKDRV_LOAD_TABLE},
      {"first word in the state",
       [](Bytes& b, Bytes& r, uint32_t&, uint32_t&) { set32(b, 0, le32(r, SPKDRV_REL_STATE_AT)); },
       SPKDRV_LOAD_TABLE},
      {"no end mark", [end_mark](Bytes& b, Bytes&, uint32_t&, uint32_t&) { set32(b, end_mark, 199); },
       SPKDRV_LOAD_TABLE},
      {"a 39th function",
       [end_mark, table](Bytes& b, Bytes&, uint32_t&, uint32_t& base) {
         // Overwrites the end mark with one more pair and puts a new mark 8 bytes later, so the
         // table is well formed but too long.
         set32(b, end_mark, 199);
         // The base is added by hand to make the extra entry a valid code address; the case then
         // fails on the number of functions and not on where the entry points.
         set32(b, end_mark + 4, base + le32(b, table + 4));  // a word the loader does not rebase
         set32(b, end_mark + 8, SPKDRV_TABLE_END);
       },
       SPKDRV_LOAD_TABLE},
      {"entry in the state",
       [table](Bytes& b, Bytes& r, uint32_t&, uint32_t&) { set32(b, table + 4, le32(r, SPKDRV_REL_STATE_AT)); },
       SPKDRV_LOAD_TABLE},
      {"end mark one pair early, still a table",
       [end_mark](Bytes& b, Bytes&, uint32_t&, uint32_t&) { set32(b, end_mark - 8, SPKDRV_TABLE_END); },
       SPKDRV_LOADED},
  };
  // The last case must load, which shows that a shorter table is accepted. Memory contents are not
  // compared in this loop, so it makes no promise about what a refused table leaves behind.
  for (const Case& c : tables) {
    Bytes bin = bin_, rel = rel_;
    uint32_t room = size32(bin_), base = 0x00345000;
    c.spoil(bin, rel, room, base);
    Bytes memory(room);
    spkdrv_image image{};
    EXPECT_EQ(load(memory, base, bin, rel, image), c.status) << c.what;
  }
}

}  // namespace
