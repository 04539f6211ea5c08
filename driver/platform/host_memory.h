// Typed access to host memory on top of the platform's byte transfers.
// The try_ forms report a refused access; the plain forms are for the
// SequenceState record, whose whole extent seq_attach has checked, and give 0
// (reads) or do nothing (writes) should the host take the memory away.
#pragma once

#include "platform/types.h"

namespace spkdrv {

template <class P>
class HostMemory {
 public:
  explicit HostMemory(P& p) : p_(p) {}

  bool try_u8(HostAddr a, u8& v) { return p_.mem_read(a, &v, 1); }
  bool try_le16(HostAddr a, u16& v) {
    if constexpr (requires { p_.load_le16(a); }) {
      v = p_.load_le16(a);
      return true;
    }
    u8 b[2];
    if (!p_.mem_read(a, b, 2)) return false;
    v = static_cast<u16>(b[0] | (b[1] << 8));
    return true;
  }
  bool try_le32(HostAddr a, u32& v) {
    if constexpr (requires { p_.load_le32(a); }) {
      v = p_.load_le32(a);
      return true;
    }
    u8 b[4];
    if (!p_.mem_read(a, b, 4)) return false;
    v = static_cast<u32>(b[0]) | (static_cast<u32>(b[1]) << 8) | (static_cast<u32>(b[2]) << 16) |
        (static_cast<u32>(b[3]) << 24);
    return true;
  }
  bool try_be32(HostAddr a, u32& v) {
    u8 b[4];
    if (!p_.mem_read(a, b, 4)) return false;
    v = (static_cast<u32>(b[0]) << 24) | (static_cast<u32>(b[1]) << 16) | (static_cast<u32>(b[2]) << 8) |
        static_cast<u32>(b[3]);
    return true;
  }
  bool try_id(HostAddr a, u8 (&id)[4]) { return p_.mem_read(a, id, 4); }
  // True when every byte of [a, a + len) may be read.
  bool accessible(HostAddr a, u32 len) {
    u8 buf[64];
    while (len > 0) {
      const u32 n = len < sizeof buf ? len : static_cast<u32>(sizeof buf);
      if (!p_.mem_read(a, buf, n)) return false;
      a += n;
      len -= n;
    }
    return true;
  }

  u8 u8_at(HostAddr a) {
    u8 v = 0;
    return try_u8(a, v) ? v : 0;
  }
  u16 u16_at(HostAddr a) {
    u16 v = 0;
    return try_le16(a, v) ? v : 0;
  }
  u32 u32_at(HostAddr a) {
    u32 v = 0;
    return try_le32(a, v) ? v : 0;
  }
  void set_u8(HostAddr a, u8 v) { p_.mem_write(a, &v, 1); }
  // A platform whose host memory is flat and little-endian, and never
  // refuses an access, loads and stores words whole (the byte forms compile
  // to the same moves, but keep the bytes alive in registers or on the
  // stack for no use).
  void set_u16(HostAddr a, u16 v) {
    if constexpr (requires { p_.store_le16(a, v); }) {
      p_.store_le16(a, v);
    } else {
      const u8 b[2] = {lo8(v), lo8(v >> 8)};
      p_.mem_write(a, b, 2);
    }
  }
  void set_u32(HostAddr a, u32 v) {
    if constexpr (requires { p_.store_le32(a, v); }) {
      p_.store_le32(a, v);
    } else {
      const u8 b[4] = {lo8(v), lo8(v >> 8), lo8(v >> 16), lo8(v >> 24)};
      p_.mem_write(a, b, 4);
    }
  }
  void fill(HostAddr a, u8 v, u32 len) {
    for (u32 i = 0; i < len; ++i) set_u8(a + i, v);
  }

 private:
  P& p_;
};

}  // namespace spkdrv
