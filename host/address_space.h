// The host's 32-bit address space of lent blocks.
//
// Every byte the driver can reach lies in a block the host lent: a file
// image, a SequenceState record, an indirect-value array, the hosted image.
// Blocks are laid out deterministically so that the same script gives the
// same addresses on every build and every run:
//   - script blocks from kFirstBlock upward, in lending order;
//   - each block starts on a page boundary and is followed by at least one
//     unmapped guard page, so an access that runs off the end of a block
//     never lands in the next one;
//   - fixed blocks (the driver image) below kFirstBlock.
// Each block's storage is a page-aligned buffer whose capacity is its size
// rounded up to whole pages (at least one page), so an x86 emulator can map
// it in place. Accesses are checked against the block's real size, not its
// capacity.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/lent_range.h"
#include "platform/machine.h"
#include "platform/types.h"

namespace spkdrv::host {

constexpr uint32_t kPageSize = 4096;
constexpr HostAddr kFirstBlock = 0x00100000;
// Script blocks must end below this address; everything above it is left to
// host callbacks and to the emulator's own mappings.
constexpr uint64_t kLentEnd = 0xF0000000;
// Bound on the total capacity of all lent blocks, so that a script cannot
// make the host allocate without limit.
constexpr uint64_t kMaxLentBytes = 256ull * 1024 * 1024;

constexpr uint64_t page_round_up(uint64_t n) { return (n + kPageSize - 1) / kPageSize * kPageSize; }
// Capacity of a block of `size` bytes: whole pages, at least one.
constexpr uint64_t block_capacity(uint64_t size) { return page_round_up(size == 0 ? 1 : size); }

// Where the next script blocks go. Shared by AddressSpace and by the script
// checker, which plans a script's layout before anything is lent.
class BlockLayout {
 public:
  // Address for a new block of `size` bytes, or nothing when it would not
  // fit below kLentEnd or would exceed kMaxLentBytes in all.
  std::optional<HostAddr> place(uint64_t size);
  // Counts a fixed block against the total.
  bool reserve(uint64_t size);

 private:
  uint64_t next_ = kFirstBlock;
  uint64_t lent_ = 0;
};

// The entry of `blocks` (a map from block address to something with a size)
// whose first `size_of(entry)` bytes hold all of [addr, addr + len), or
// blocks.end(). A range of 0 bytes may sit just past a block's last byte.
template <class Map, class SizeOf>
typename Map::const_iterator block_holding(const Map& blocks, HostAddr addr, uint32_t len, SizeOf size_of) {
  auto it = blocks.upper_bound(addr);
  if (it == blocks.begin()) return blocks.end();
  --it;
  if (!range_in_block(addr - it->first, len, size_of(it->second))) return blocks.end();
  return it;
}

struct Block {
  std::string name;  // empty for blocks the host keeps to itself (the image)
  HostAddr addr = 0;
  uint32_t size = 0;
  uint32_t capacity = 0;
  uint8_t* data() const { return storage.get(); }

  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> storage;
};

struct Location {
  const Block* block;
  uint32_t offset;
};

class AddressSpace {
 public:
  // Lends `bytes` as a new script block and returns its address. Throws
  // std::length_error when the block does not fit (see BlockLayout).
  HostAddr lend(std::string name, const std::vector<uint8_t>& bytes);
  // Lends a block at a fixed page-aligned address below kFirstBlock that
  // keeps a guard page from every other block. Throws std::invalid_argument
  // otherwise.
  HostAddr lend_at(HostAddr addr, std::string name, const std::vector<uint8_t>& bytes);

  // Transfers succeed only when [addr, addr + len) lies inside one block's
  // real size; otherwise nothing is transferred and the refusal is counted.
  // A transfer of 0 bytes succeeds at any address inside a block or just
  // past its last byte.
  // The driver reads one record or one file many times in a row, a few
  // bytes at a time: an access inside the block of the last access is
  // answered here, inline, and copies its word without a library call.
  bool read(HostAddr addr, uint8_t* out, uint32_t len) {
    if (const uint8_t* p = in_last(addr, len)) {
      copy(out, p, len);
      return true;
    }
    return read_found(addr, out, len);
  }
  bool write(HostAddr addr, const uint8_t* in, uint32_t len) {
    if (uint8_t* p = in_last(addr, len)) {
      copy(p, in, len);
      return true;
    }
    return write_found(addr, in, len);
  }
  // True when the whole range could be transferred; counts nothing.
  bool contains(HostAddr addr, uint32_t len) const;
  // The block of the last access, which the hosted driver reaches in place.
  const MemoryWindow* last_block() const { return &last_; }

  // The block whose real size covers addr.
  std::optional<Location> find(HostAddr addr) const;

  const std::map<HostAddr, Block>& blocks() const { return blocks_; }
  const BlockLayout& layout() const { return layout_; }
  uint64_t refusals() const { return refusals_; }

 private:
  // [addr, addr + len) inside the block of the last access, or null.
  uint8_t* in_last(HostAddr addr, uint32_t len) const {
    if (addr < last_.addr || !range_in_block(addr - last_.addr, len, last_.size)) return nullptr;
    return last_.data + (addr - last_.addr);
  }
  static void copy(uint8_t* to, const uint8_t* from, uint32_t len) {
    switch (len) {
      case 1: *to = *from; break;
      case 2: std::memcpy(to, from, 2); break;
      case 4: std::memcpy(to, from, 4); break;
      default: std::memcpy(to, from, len); break;
    }
  }
  bool read_found(HostAddr addr, uint8_t* out, uint32_t len);
  bool write_found(HostAddr addr, const uint8_t* in, uint32_t len);
  uint8_t* range(HostAddr addr, uint32_t len) const;
  Block& add(HostAddr addr, std::string name, const std::vector<uint8_t>& bytes);

  std::map<HostAddr, Block> blocks_;
  // Blocks are never taken back, so the remembered one stays valid (empty
  // before the first access).
  mutable MemoryWindow last_;
  BlockLayout layout_;
  uint64_t refusals_ = 0;
};

}  // namespace spkdrv::host
