/*
 * Hands out blocks of host memory at 32-bit addresses and resolves accesses to them. Lending
 * charges a block to the layout first, then copies its bytes into page-aligned storage kept in a
 * map ordered by address. Accesses outside the remembered block search that map, and a hit makes
 * the block found the remembered one.
 */
#include "host/address_space.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace spkdrv::host {

std::optional<HostAddr> BlockLayout::place(uint64_t size) {
  const uint64_t capacity = block_capacity(size);
  // The sums are 64-bit, so they cannot wrap once size fits 32 bits. A refusal changes neither
  // counter.
  if (size > UINT32_MAX || next_ + capacity > kLentEnd || lent_ + capacity > kMaxLentBytes) return std::nullopt;
  const auto addr = static_cast<HostAddr>(next_);
  // A first block of 5000 bytes takes 8192 at 0x00100000, so the next starts at 0x00103000. Guard
  // pages are not charged to lent_.
  next_ += capacity + kPageSize;  // one guard page
  lent_ += capacity;
  return addr;
}

bool BlockLayout::reserve(uint64_t size) {
  const uint64_t capacity = block_capacity(size);
  if (lent_ + capacity > kMaxLentBytes) return false;
  lent_ += capacity;
  return true;
}

Block& AddressSpace::add(HostAddr addr, std::string name, const std::vector<uint8_t>& bytes) {
  const auto capacity = static_cast<uint32_t>(block_capacity(bytes.size()));
  // aligned_alloc needs a multiple of the alignment, which whole pages give even for an empty
  // block.
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(kPageSize, capacity));
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, capacity);
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  Block b;
  b.name = std::move(name);
  b.addr = addr;
  b.size = static_cast<uint32_t>(bytes.size());
  b.capacity = capacity;
  b.storage.reset(p);
  // emplace would keep an existing entry, so callers must pass an unused address.
  return blocks_.emplace(addr, std::move(b)).first->second;
}

HostAddr AddressSpace::lend(std::string name, const std::vector<uint8_t>& bytes) {
  const auto addr = layout_.place(bytes.size());
  if (!addr) throw std::length_error("host memory exhausted: at most 256 MiB may be lent");
  add(*addr, std::move(name), bytes);
  return *addr;
}

HostAddr AddressSpace::lend_at(HostAddr addr, std::string name, const std::vector<uint8_t>& bytes) {
  const uint64_t capacity = block_capacity(bytes.size());
  const uint64_t begin = addr;
  if (begin % kPageSize != 0 || begin < kPageSize || begin + capacity + kPageSize > kFirstBlock)
    throw std::invalid_argument("a fixed block must be page-aligned and lie below the script blocks");
  for (const auto& [a, b] : blocks_) {
    const uint64_t other_begin = a;
    const uint64_t other_end = other_begin + b.capacity;
    // Both ranges are widened by the guard page: beside a one-page block at 0x10000, 0x11000 is
    // refused and 0x12000 accepted.
    if (begin < other_end + kPageSize && other_begin < begin + capacity + kPageSize)
      throw std::invalid_argument("a fixed block must keep a guard page from every other block");
  }
  // Charged last, so a rejected address costs nothing.
  if (!layout_.reserve(bytes.size())) throw std::length_error("host memory exhausted: at most 256 MiB may be lent");
  add(addr, std::move(name), bytes);
  return addr;
}

std::optional<Location> AddressSpace::find(HostAddr addr) const {
  // The only candidate is the last block starting at or below addr.
  auto it = blocks_.upper_bound(addr);
  if (it == blocks_.begin()) return std::nullopt;
  --it;
  const uint32_t offset = addr - it->first;
  if (offset >= it->second.size) return std::nullopt;
  return Location{&it->second, offset};
}

uint8_t* AddressSpace::range(HostAddr addr, uint32_t len) const {
  if (uint8_t* p = in_last(addr, len)) return p;
  const auto it = block_holding(blocks_, addr, len, [](const Block& b) { return b.size; });
  if (it == blocks_.end()) return nullptr;
  // Even contains() moves this window; a miss leaves it alone.
  last_ = MemoryWindow{it->second.addr, it->second.size, it->second.data()};
  return it->second.data() + (addr - it->first);
}

bool AddressSpace::contains(HostAddr addr, uint32_t len) const { return range(addr, len) != nullptr; }

bool AddressSpace::read_found(HostAddr addr, uint8_t* out, uint32_t len) {
  const uint8_t* p = range(addr, len);
  if (p == nullptr) {
    ++refusals_;
    return false;
  }
  if (len > 0) std::memcpy(out, p, len);
  return true;
}

bool AddressSpace::write_found(HostAddr addr, const uint8_t* in, uint32_t len) {
  uint8_t* p = range(addr, len);
  if (p == nullptr) {
    ++refusals_;
    return false;
  }
  // With len 0 the pointers may be null, which memcpy does not allow.
  if (len > 0) std::memcpy(p, in, len);
  return true;
}

}  // namespace spkdrv::host
