// Fuzz target: the XMID reader.
//
// Threat model: the file image comes from anywhere (a download, a damaged
// disk, a hand-made file) and is wholly untrusted; the host lends it as one
// block and never says how large it is. Trust boundary: the platform's
// memory access, which refuses anything outside the lent blocks. Whatever
// the bytes, locating sequences, scanning their chunks, attaching them and
// reading their events must stay inside the block (refusals may happen, the
// sanitizers must never fire), must end, and must agree with an independent
// reading of the event encoding. The image is lent twice: low in the address
// space, and ending exactly at 2^32, where every address sum can wrap.
#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "harness/host_session.h"
#include "harness/reference_events.h"
#include "sequencer/meta_events.h"
#include "sequencer/xmid.h"

using namespace spkdrv;
using namespace spkdrv::fuzz;

namespace {

constexpr size_t kMaxImage = 1 << 20;
constexpr u32 kMaxSequencesWalked = 64;
constexpr u32 kSequencesServed = 4;
constexpr HostAddr kLowBase = 0x00010000;
constexpr HostAddr kRecord = 0x40000000;
// System and meta events whose data the chunk claims but the image lacks.
u64 data_past_image = 0;

[[noreturn]] void fail(const char* what, u32 a = 0, u32 b = 0) {
  std::fprintf(stderr, "xmid reader: ");
  std::fprintf(stderr, what, a, b);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Walks the event stream of the chunk at evnt, comparing every event with
// the reference reading, until the end of track or the first event that
// cannot be read.
void walk_events(FuzzMachine& m, Memory& mem, const std::vector<u8>& image, HostAddr base, HostAddr evnt) {
  const HostAddr end = xmid_evnt_end(mem, evnt);
  if (end == 0) fail("EVNT chunk at %08X found but its header cannot be read", evnt);
  HostAddr pos = evnt + kChunkHeader;
  const u64 ref_end = static_cast<u64>(end) - base;
  for (size_t steps = 0;; ++steps) {
    if (steps > image.size()) fail("event walk did not end within the image");
    XmidEvent ev;
    const bool ok = xmid_read_event(mem, pos, end, ev);
    const auto ref = pos >= base && pos - base <= image.size()
                         ? reference_event(image, pos - base, ref_end)
                         : std::optional<ReferenceEvent>{};
    if (ok != ref.has_value()) fail("event at offset %u read %u by the driver, the other way by the reference", pos - base, ok);
    if (!ok || !ref.has_value()) return;
    if (ev.length == 0) fail("event of length 0 at offset %u", pos - base);
    if (ev.length != ref->length) fail("event length %u, reference %u", ev.length, ref->length);
    if (ev.kind == EventKind::note && ev.duration != ref->duration) fail("duration %u, reference %u", ev.duration, ref->duration);
    if ((ev.kind == EventKind::sysex || ev.kind == EventKind::meta) && ev.data_length != ref->data_length)
      fail("data length %u, reference %u", ev.data_length, ref->data_length);
    // The bytes read must lie in the image; skipped data need only lie
    // before the end its chunk declares.
    const u32 read = ev.kind == EventKind::sysex || ev.kind == EventKind::meta ? ev.data - pos : ev.length;
    if (m.view(pos, read) == nullptr) fail("event at %08X of length %u lies outside the image", pos, read);
    if (m.view(pos, ev.length) == nullptr) ++data_past_image;
    if (ev.kind == EventKind::meta && ev.d1 == meta::kEndOfTrack) return;
    pos += ev.length;
  }
}

HostAddr event_pos(FuzzMachine& m) {
  const u8* r = m.view(kRecord + rec::event_pos, 4);
  return static_cast<HostAddr>(r[0]) | (static_cast<HostAddr>(r[1]) << 8) | (static_cast<HostAddr>(r[2]) << 16) |
         (static_cast<HostAddr>(r[3]) << 24);
}

void run(const std::vector<u8>& image, HostAddr base) {
  FuzzMachine m;
  m.lend("file", base, image);
  m.lend_fill("record", kRecord, rec::size, 0xA5);
  HostSession host(m, HostPools{{base}, {kRecord}, {}, {}, 0});
  Platform platform(&m.machine());
  Memory mem(platform);

  u32 found = 0;
  while (found <= image.size() && xmid_find_sequence(mem, base, found) != 0) ++found;
  // Sequences lie at least a chunk header apart.
  if (found * 8ull > image.size()) fail("%u sequences found in %u bytes", found, static_cast<u32>(image.size()));
  if (xmid_find_sequence(mem, base, found + 1) != 0) fail("sequence %u missing but %u found", found, found + 1);

  host.call(102, {});
  for (u32 n = 0; n < found && n < kMaxSequencesWalked; ++n) {
    const HostAddr form = xmid_find_sequence(mem, base, n);
    if (m.view(form, 12) == nullptr) fail("sequence %u at %08X is not inside the image", n, form);
    XmidChunks chunks;
    const bool playable = xmid_scan_chunks(mem, form, chunks);
    const u32 h = host.call(151, {base, n, kRecord, 0});
    if ((h == 0) != playable) fail(playable ? "attach of playable sequence %u gave %08X" : "attach of unplayable sequence %u gave %08X", n, h);
    if (!playable) continue;
    for (HostAddr c : {chunks.timb, chunks.rbrn, chunks.evnt})
      if (c != 0 && m.view(c, kChunkHeader) == nullptr) fail("chunk at %08X outside the image", c);
    walk_events(m, mem, image, base, chunks.evnt);

    // Branch to the first few markers the table lists, and to one it does
    // not; a branch lands inside the event data or not at all.
    host.call(170, {h});
    const u8* table = chunks.rbrn != 0 ? m.view(chunks.rbrn + kRbrnCount, 2) : nullptr;
    const u32 count = table != nullptr ? static_cast<u32>(table[0] | (table[1] << 8)) : 0;
    for (u32 i = 0; i <= 8 && i <= count; ++i) {
      const u8* e = m.view(chunks.rbrn + kRbrnEntries + kRbrnEntrySize * i, 1);
      const u32 marker = e != nullptr && i < count ? *e : 0x1FF;
      const HostAddr before = event_pos(m);
      host.call(181, {h, marker});
      const HostAddr pos = event_pos(m);
      const HostAddr end = xmid_evnt_end(mem, chunks.evnt);
      if (pos != before && (pos < chunks.evnt + kChunkHeader || pos >= end))
        fail("branch to marker %u moved the position outside the event data, to %08X", marker, pos);
      // One service call from the new place: enough to read its first
      // events, and cheap even where a passage never waits.
      if (n < kSequencesServed) host.serve(1);
    }
    host.call(171, {h});
    host.call(152, {h});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxImage) return 0;
  const std::vector<u8> image(data, data + size);
  run(image, kLowBase);
  if (size > 0) run(image, static_cast<HostAddr>(0x100000000ull - size));
  return 0;
}
