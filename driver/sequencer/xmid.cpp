// Reading XMID file images in place. Every walk is bounded: an address that
// would wrap past 2^32, a container length that runs past its container, or
// a read the platform refuses (outside the lent block) ends the walk as
// "not found" (or, for the event reader, as "no event here").
#include "sequencer/xmid.h"

namespace spkdrv {

namespace {

using xmid_detail::add_addr;
using xmid_detail::kFirstContained;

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
  u64 k = static_cast<u64>(n) + 1;
  return xmid_each_sequence(mem, file, [&k](HostAddr) { return --k == 0; });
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
