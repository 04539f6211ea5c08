// Layout and bounds of the host address space.
#include <gtest/gtest.h>

#include <cstdint>

#include "host/address_space.h"

namespace spkdrv::host {
namespace {

// Checks where lent blocks are placed in the 32-bit host address space and which accesses they
// admit. Blocks filled by bytes(), whose values count up from a start value and wrap after 255,
// are lent first; reads, writes and lookups are then tried at and around their edges. The last
// test drives BlockLayout directly, so the memory limit is tested without allocating that much.
std::vector<uint8_t> bytes(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

TEST(AddressSpace, LayoutIsPageAlignedWithGuardPages) {
  AddressSpace m;
  // size -> expected address: each block takes whole pages and one guard page.
  EXPECT_EQ(m.lend("A", bytes(536)), 0x00100000u);
  EXPECT_EQ(m.lend("B", bytes(4096)), 0x00102000u);
  EXPECT_EQ(m.lend("C", bytes(4097)), 0x00104000u);
  EXPECT_EQ(m.lend("D", {}), 0x00107000u);
  EXPECT_EQ(m.lend("E", bytes(1)), 0x00109000u);
  for (const auto& [addr, b] : m.blocks()) {
    EXPECT_EQ(addr, b.addr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % kPageSize, 0u) << b.name;
    EXPECT_EQ(b.capacity % kPageSize, 0u) << b.name;
    EXPECT_GE(b.capacity, b.size == 0 ? kPageSize : b.size) << b.name;
    // The padding stays under one page, except for an empty block, where the whole page is
    // padding; the + 1 lets exactly that through.
    EXPECT_LT(b.capacity - b.size, b.size == 0 ? kPageSize + 1 : kPageSize) << b.name;
  }
}

TEST(AddressSpace, AccessesMustLieInsideOneBlocksRealSize) {
  AddressSpace m;
  const HostAddr a = m.lend("A", bytes(10, 0x40));
  const HostAddr b = m.lend("B", bytes(8, 0x80));
  uint8_t buf[16] = {};
  struct Case {
    HostAddr addr;
    uint32_t len;
    bool ok;
  } cases[] = {
      {a, 10, true},         {a + 9, 1, true},       {a + 10, 0, true},  // empty range just past the end
      {a + 9, 2, false},     {a + 10, 1, false},     // capacity padding is not lent
      {a + 4095, 1, false},  {a + 4096, 1, false},   // guard page
      {a - 1, 1, false},     {a - 1, 2, false},      {0, 1, false},
      {b, 8, true},          {b - 2, 4, false},      {0xFFFFFFFF, 2, false},
      {a + 11, 0, false},
  };
  // Counts the refusals expected from the loop below.
  uint64_t refused = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(m.read(c.addr, buf, c.len), c.ok) << std::hex << c.addr << " " << c.len;
    EXPECT_EQ(m.write(c.addr, buf, c.len), c.ok) << std::hex << c.addr << " " << c.len;
    EXPECT_EQ(m.contains(c.addr, c.len), c.ok);
    // One for the read and one for the write. contains() is a question, not an access, and must
    // leave the counter alone. {0xFFFFFFFF, 2} is among the refused cases because its end wraps
    // past the top of the address space.
    if (!c.ok) refused += 2;
  }
  EXPECT_EQ(m.refusals(), refused);
}

// The bounds rule every stand-in for lent memory uses: both sides of the
// block's end, and ranges whose end would wrap past 2^32.
TEST(LentRange, EndsAtOrBeforeTheBlocksEnd) {
  const struct {
    uint32_t offset, len, size;
    bool in;
  } cases[] = {
      {0, 0, 0, true},   {0, 1, 0, false},  {1, 0, 0, false},
      {0, 10, 10, true}, {0, 11, 10, false}, {9, 1, 10, true}, {9, 2, 10, false},
      {10, 0, 10, true}, {10, 1, 10, false}, {11, 0, 10, false},
      {1, 0xFFFFFFFF, 10, false}, {0xFFFFFFFF, 1, 0xFFFFFFFF, false}, {0xFFFFFFFF, 0, 0xFFFFFFFF, true},
      {1, 0xFFFFFFFE, 0xFFFFFFFF, true}, {1, 0xFFFFFFFF, 0xFFFFFFFF, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(range_in_block(c.offset, c.len, c.size), c.in) << c.offset << " " << c.len << " " << c.size;
}

TEST(AddressSpace, RefusedWriteChangesNothingAndReadsSeeWrites) {
  AddressSpace m;
  const HostAddr a = m.lend("A", bytes(4, 1));
  const uint8_t in[5] = {9, 9, 9, 9, 9};
  // Four of the five bytes would fit, but a write is done whole or not at all.
  EXPECT_FALSE(m.write(a, in, 5));
  uint8_t out[4] = {};
  ASSERT_TRUE(m.read(a, out, 4));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), bytes(4, 1));
  ASSERT_TRUE(m.write(a + 2, in, 2));
  ASSERT_TRUE(m.read(a, out, 4));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 2, 9, 9}));
}

TEST(AddressSpace, FindNamesBlockAndOffset) {
  AddressSpace m;
  const HostAddr a = m.lend("A", bytes(3));
  const HostAddr b = m.lend("B", bytes(5000));
  auto at = m.find(b + 4999);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->block->name, "B");
  EXPECT_EQ(at->offset, 4999u);
  at = m.find(a);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->block->name, "A");
  EXPECT_EQ(at->offset, 0u);
  // find() needs a byte that exists, so the address just past the end is refused here although an
  // empty access there is allowed.
  EXPECT_FALSE(m.find(a + 3));
  EXPECT_FALSE(m.find(b + 5000));
  EXPECT_FALSE(m.find(a - 1));
}

TEST(AddressSpace, FixedBlocksStayBelowScriptBlocksAndApart) {
  AddressSpace m;
  // 300 bytes fill the page at 0x10000 and leave 0x11000 as guard, so 0x12000 is the next address
  // that can be used.
  EXPECT_EQ(m.lend_at(0x10000, "", bytes(300)), 0x10000u);
  EXPECT_THROW(m.lend_at(0x11000, "", bytes(1)), std::invalid_argument);   // no guard page between
  EXPECT_THROW(m.lend_at(0x12001, "", bytes(1)), std::invalid_argument);   // not page-aligned
  EXPECT_THROW(m.lend_at(0xFF000, "", bytes(1)), std::invalid_argument);   // reaches the script blocks' guard
  EXPECT_THROW(m.lend_at(0, "", bytes(1)), std::invalid_argument);         // address 0 stays unmapped
  // Also shows that the refused attempts above reserved nothing.
  EXPECT_EQ(m.lend_at(0x12000, "", bytes(1)), 0x12000u);
  // Script blocks are laid out as if the fixed blocks were not there.
  EXPECT_EQ(m.lend("A", bytes(1)), kFirstBlock);
}

TEST(BlockLayout, BoundsTotalLentMemory) {
  BlockLayout l;
  EXPECT_FALSE(l.place(kMaxLentBytes + 1));
  // 2^32 would become 0 if the size were cut to 32 bits, and would then pass as an empty block.
  EXPECT_FALSE(l.place(0x1'0000'0000ull));
  ASSERT_TRUE(l.place(kMaxLentBytes - kPageSize));
  // Fills the limit exactly, so guard pages do not count towards it.
  EXPECT_TRUE(l.place(kPageSize));
  EXPECT_FALSE(l.place(0));  // a block of 0 bytes still takes a page
}

}  // namespace
}  // namespace spkdrv::host
