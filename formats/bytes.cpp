/*
 * Writes integers into a byte buffer as big-endian, little-endian or variable-length fields,
 * either appended at the end or stored over bytes already there. The wider appends are built from
 * the narrower ones.
 */
#include "formats/bytes.h"

#include <cstring>

namespace spkdrv::formats {

FormatError::FormatError(const std::string& message, std::uint64_t offset)
    : std::runtime_error(message + " at byte " + std::to_string(offset)),
      kind_(Kind::kMalformed),
      message_(message),
      at_(offset) {}

void append_be16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void append_be24(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  append_be16(out, v);
}
void append_be32(Bytes& out, std::uint32_t v) {
  append_be16(out, v >> 16);
  append_be16(out, v);
}
// Overwrites four bytes in place and never grows the buffer, which must already hold at + 4 bytes.
void put_be32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void append_le16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void append_le32(Bytes& out, std::uint32_t v) {
  append_le16(out, v);
  append_le16(out, v >> 16);
}
void put_le32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void append_vlq(Bytes& out, std::uint32_t v) {
  std::uint8_t groups[5];
  int n = 0;
  // Groups are cut off lowest first and written highest first: 200 gives 0x48, then 1, and is
  // written as 0x81 0x48. Zero still makes one group, and 32 bits need at most five.
  do {
    groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out.push_back(static_cast<std::uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

std::size_t vlq_size(std::uint32_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

bool id_is(const std::uint8_t* p, const char (&id)[5]) { return std::memcmp(p, id, 4) == 0; }

}  // namespace spkdrv::formats
