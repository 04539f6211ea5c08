/*
 * Measures one event by moving `at` from the status byte over its operands, giving up with nullopt
 * as soon as something needed lies beyond the limit, and takes the length from the distance
 * covered.
 */
#include "harness/reference_events.h"

#include <algorithm>

namespace spkdrv::fuzz {

namespace {

// Gathers a variable-length quantity, keeping the low `bits` bits.
bool gather(const std::vector<u8>& b, size_t& at, size_t end, u32 bits, u32& value) {
  // Masking at each step keeps v below 2^32, so the shift cannot overflow 64 bits however long the
  // quantity runs.
  u64 v = 0;
  const u64 mask = bits == 32 ? 0xFFFFFFFFull : (u64{1} << bits) - 1;
  for (;;) {
    if (at >= end) return false;
    const u8 x = b[at++];
    v = ((v << 7) | (x & 0x7Fu)) & mask;
    if ((x & 0x80) == 0) break;
  }
  value = static_cast<u32>(v);
  return true;
}

}  // namespace

std::optional<ReferenceEvent> reference_event(const std::vector<u8>& b, size_t pos, u64 declared_end) {
  const size_t end = static_cast<size_t>(std::min<u64>(declared_end, b.size()));
  if (pos >= end) return std::nullopt;
  const u8 status = b[pos];
  size_t at = pos + 1;
  ReferenceEvent ev;
  if (status < 0x80) {
    // interval: one byte
  } else if (status < 0xA0) {
    at += 2;
    if (at > end || !gather(b, at, end, 32, ev.duration)) return std::nullopt;
  } else if (status < 0xF0) {
    const u8 hi = status & 0xF0;
    at += (hi == 0xC0 || hi == 0xD0) ? 1 : 2;
    if (at > end) return std::nullopt;
  } else {
    if (status == 0xFF) ++at;  // meta type
    if (at > end) return std::nullopt;
    if (!gather(b, at, end, status == 0xFF ? 32 : 16, ev.data_length)) return std::nullopt;
    // Here `at` is at most `end`, which is at most declared_end, so the subtraction cannot wrap.
    if (ev.data_length > declared_end - at) return std::nullopt;
    at += ev.data_length;
  }
  ev.length = static_cast<u32>(at - pos);
  return ev;
}

}  // namespace spkdrv::fuzz
