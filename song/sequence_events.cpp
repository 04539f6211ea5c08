/*
 * Turns one sequence of a file image into a Sequence. The analysis has to accept the file first;
 * its report then gives the places of the chunks and the markers. One pass of the driver's own
 * reader over the EVNT data fills in events, notes and ticks. The reader sees the image through a
 * Machine with bounds-checked, read-only memory, so its addresses are file offsets plus kBase and
 * are turned back before they are stored.
 */
#include "song/sequence_events.h"

#include <algorithm>
#include <cstddef>

#include "platform/machine.h"
#include "xmid_report.h"

namespace spkdrv::song {

namespace {

// Where the image lies for the reader: not 0, so that no event is at 0.
constexpr HostAddr kBase = 0x10000;
constexpr std::uint8_t kMetaEndOfTrack = 0x2F;

struct Image {
  const std::vector<std::uint8_t>* bytes;
};

bool read_image(void* ctx, HostAddr a, u8* out, u32 len) {
  const auto& b = *static_cast<const Image*>(ctx)->bytes;
  if (a < kBase) return false;
  const std::uint64_t off = a - kBase;
  // The offset is tested first so that the subtraction cannot wrap: in a 10-byte image, 4 bytes at
  // offset 6 pass and at offset 7 fail.
  if (off > b.size() || len > b.size() - off) return false;
  std::copy_n(b.data() + off, len, out);
  return true;
}

bool refuse_write(void*, HostAddr, const u8*, u32) { return false; }

}  // namespace

Sequence read_sequence(const std::vector<std::uint8_t>& file, std::uint32_t n) {
  info::FileReport report;
  try {
    report = info::analyse_sequence(file, n);
  } catch (const info::FileFault& e) {
    throw SongError(e.what());
  }
  if (report.sequences.empty()) {
    const auto count = report.sequence_count;
    throw SongError("has " + std::to_string(count) + " sequence" + (count == 1 ? "" : "s") + " (0 to " +
                    std::to_string(count - 1) + "); there is no sequence " + std::to_string(n));
  }
  const info::SequenceReport& s = report.sequences.front();
  Sequence seq;
  const std::uint32_t evnt = s.evnt_offset;
  // The TIMB and RBRN chunks the driver takes, in the file's order.
  std::vector<std::uint32_t> before;
  for (const auto& at : {s.timb_offset, s.rbrn_offset})
    if (at && *at < evnt) before.push_back(*at);
  std::sort(before.begin(), before.end());
  for (const std::uint32_t at : before) {
    const auto* p = file.data() + at;
    // Big-endian length without the 8 header bytes: 00 00 01 02 is 258, so 266 bytes are copied.
    const std::uint32_t length = std::uint32_t{p[4]} << 24 | std::uint32_t{p[5]} << 16 | std::uint32_t{p[6]} << 8 | p[7];
    seq.chunks_before_events.emplace_back(p, p + 8 + length);
  }
  for (const info::Marker& m : s.markers) seq.markers.push_back({m.id, m.offset});

  Image image{&file};
  Machine machine;
  machine.ctx = &image;
  machine.mem_read = read_image;
  machine.mem_write = refuse_write;
  Platform platform(&machine);
  Memory mem(platform);
  seq.evnt_data = evnt + kChunkHeader;
  const HostAddr data = kBase + seq.evnt_data;
  const HostAddr end = xmid_evnt_end(mem, kBase + evnt);
  // Markers in the order of their places, each given the tick at which
  // reading reaches its place.
  std::vector<std::size_t> by_place(seq.markers.size());
  for (std::size_t i = 0; i < by_place.size(); ++i) by_place[i] = i;
  // Sorts indices, not the markers, so that seq.markers keeps the order of the file's table.
  std::sort(by_place.begin(), by_place.end(),
            [&seq](std::size_t a, std::size_t b) { return seq.markers[a].offset < seq.markers[b].offset; });
  std::size_t placed = 0;
  std::uint64_t tick = 0;
  // The analysis above has read the stream to its end of track already.
  for (HostAddr pos = data;;) {
    Event e;
    if (!xmid_read_event(mem, pos, end, e.ev)) throw SongError("the event stream cannot be read");
    e.offset = pos - data;
    e.tick = tick;
    // Runs before an interval is added, so a marker on an interval byte gets the tick before that
    // wait. A marker inside an event gets the tick of the next one: with events at 0 and 3, offset
    // 2 is reached at 3.
    for (; placed < by_place.size() && seq.markers[by_place[placed]].offset <= e.offset; ++placed)
      seq.markers[by_place[placed]].tick = tick;
    pos += e.ev.length;
    if (e.ev.kind == EventKind::interval) {
      // An interval byte of 0 still takes one tick.
      tick += std::max<std::uint32_t>(e.ev.d1, 1);
      continue;
    }
    if (e.ev.kind == EventKind::meta) e.ev.data -= kBase;
    // Has to come before the event is appended, while events.size() is still the index this event
    // will get.
    if (e.ev.kind == EventKind::note)
      seq.notes.push_back({tick, tick + note_ticks(e.ev.duration), e.channel(), e.ev.d1, e.ev.d2, seq.events.size()});
    const bool last = e.ev.kind == EventKind::meta && e.ev.d1 == kMetaEndOfTrack;
    seq.events.push_back(e);
    if (last) break;
  }
  seq.end_tick = tick;
  // Markers past the end of track are reached there.
  for (; placed < by_place.size(); ++placed) {
    seq.markers[by_place[placed]].tick = tick;
    // Pulled back to the end of track, so that no marker offset lies outside seq.data.
    seq.markers[by_place[placed]].offset = seq.events.back().offset;
  }
  const Event& last = seq.events.back();
  const auto data_begin = file.begin() + static_cast<std::ptrdiff_t>(seq.evnt_data);
  seq.data.assign(data_begin, data_begin + static_cast<std::ptrdiff_t>(last.offset + last.ev.length));
  return seq;
}

}  // namespace spkdrv::song
