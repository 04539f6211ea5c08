// Reading XMID file images in place. Every walk is bounded: an address that
// would wrap past 2^32, a container length that runs past its container, or
// a read the platform refuses (outside the lent block) ends the walk as
// "not found" (or, for the event reader, as "no event here").
#include "sequencer/xmid.h"

namespace spkdrv {

namespace {

constexpr u32 kContainerType = 8;   // offset of a container's type
constexpr u32 kFirstContained = 12; // offset of its first contained chunk

// a + b, or false when the sum does not fit in 32 bits.
bool add_addr(HostAddr a, u32 b, HostAddr& out) {
  HostAddr sum;
  if (__builtin_add_overflow(a, b, &sum)) return false;
  out = sum;
  return true;
}

// End of a chunk's data (one past its last byte), saturated at 2^32 - 1.
HostAddr chunk_end(HostAddr chunk, u32 length) {
  HostAddr end;
  return add_addr(chunk, kChunkHeader, end) && add_addr(end, length, end) ? end : 0xFFFFFFFFu;
}

}  // namespace

bool id_is(const u8 (&id)[4], const char* four) {
  for (u32 i = 0; i < 4; ++i)
    if (id[i] != static_cast<u8>(four[i])) return false;
  return true;
}

HostAddr xmid_find_sequence(Memory& mem, HostAddr file, u32 n) {
  HostAddr p = file;
  u8 id[4];
  u8 type[4];
  u32 length = 0;
  for (;;) {
    if (!mem.try_id(p, id) || !mem.try_be32(p + 4, length)) return 0;
    const bool form = id_is(id, "FORM");
    if (!form && !id_is(id, "CAT ")) return 0;
    if (!mem.try_id(p + kContainerType, type)) return 0;
    if (id_is(type, "XMID")) {
      if (form) return n == 0 ? p : 0;
      break;
    }
    // A container of another type ahead of the sequences is skipped whole.
    HostAddr next;
    if (!add_addr(p, kChunkHeader, next) || !add_addr(next, length, next)) return 0;
    p = next;
  }

  // CAT XMID: count the contained FORM XMIDs, going on only while the chunk
  // after a skipped one still begins inside the CAT's data.
  i64 remaining = static_cast<i64>(as_i32(length - 5));
  u64 k = static_cast<u64>(n) + 1;
  HostAddr q = p + kFirstContained;
  for (;;) {
    if (!mem.try_id(q + kContainerType, type)) return 0;
    if (id_is(type, "XMID")) {
      --k;
      if (k == 0) return q;
    }
    u32 len = 0;
    if (!mem.try_be32(q + 4, len)) return 0;
    const u64 size = static_cast<u64>(kChunkHeader) + len;
    remaining -= static_cast<i64>(size);
    if (remaining < 0) return 0;
    HostAddr next;
    if (size > 0xFFFFFFFFull || !add_addr(q, static_cast<u32>(size), next)) return 0;
    q = next;
  }
}

bool xmid_scan_chunks(Memory& mem, HostAddr form, XmidChunks& out) {
  out = XmidChunks{};
  u32 form_length = 0;
  if (!mem.try_be32(form + 4, form_length)) return false;
  const HostAddr form_end = chunk_end(form, form_length);
  HostAddr c = form + kFirstContained;
  u8 id[4];
  u32 length = 0;
  XmidChunks found;
  while (c < form_end && form_end - c >= kChunkHeader) {
    if (!mem.try_id(c, id) || !mem.try_be32(c + 4, length)) return false;
    if (id_is(id, "TIMB")) {
      found.timb = c;
    } else if (id_is(id, "RBRN")) {
      found.rbrn = c;
    } else if (id_is(id, "EVNT")) {
      found.evnt = c;
      out = found;
      return true;
    }
    HostAddr next;
    if (!add_addr(c, kChunkHeader, next) || !add_addr(next, length, next)) return false;
    c = next;
  }
  return false;
}

HostAddr xmid_evnt_end(Memory& mem, HostAddr evnt) {
  u32 length = 0;
  if (!mem.try_be32(evnt + 4, length)) return 0;
  return chunk_end(evnt, length);
}

}  // namespace spkdrv
