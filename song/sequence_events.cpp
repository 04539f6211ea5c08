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
  if (off > b.size() || len > b.size() - off) return false;
  std::copy_n(b.data() + off, len, out);
  return true;
}

bool refuse_write(void*, HostAddr, const u8*, u32) { return false; }

}  // namespace

Sequence read_sequence(const std::vector<std::uint8_t>& file, std::uint32_t n) {
  info::FileReport report;
  try {
    report = info::analyse(file);
  } catch (const info::FileFault& e) {
    throw SongError(e.what());
  }
  if (n >= report.sequences.size()) {
    const auto count = report.sequences.size();
    throw SongError("has " + std::to_string(count) + " sequence" + (count == 1 ? "" : "s") + " (0 to " +
                    std::to_string(count - 1) + "); there is no sequence " + std::to_string(n));
  }
  const info::SequenceReport& s = report.sequences[n];
  Sequence seq;
  std::uint32_t evnt = 0;
  for (const info::ChunkEntry& c : s.chunks) {
    if (!c.used) continue;
    if (c.id == "EVNT") {
      evnt = c.offset;
      break;
    }
    const auto* p = file.data() + c.offset;
    seq.chunks_before_events.emplace_back(p, p + 8 + c.length);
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
  std::uint64_t tick = 0;
  // The analysis above has read the stream to its end of track already.
  for (HostAddr pos = data;;) {
    Event e;
    if (!xmid_read_event(mem, pos, end, e.ev)) throw SongError("the event stream cannot be read");
    e.offset = pos - data;
    e.tick = tick;
    if (e.ev.kind == EventKind::meta) {
      const std::uint32_t at = e.ev.data - kBase;
      const auto text = file.begin() + static_cast<std::ptrdiff_t>(at);
      e.text.assign(text, text + static_cast<std::ptrdiff_t>(e.ev.data_length));
      e.ev.data = at;
    }
    if (e.ev.kind == EventKind::interval) tick += std::max<std::uint32_t>(e.ev.d1, 1);
    if (e.ev.kind == EventKind::note)
      seq.notes.push_back({tick, tick + note_ticks(e.ev.duration), e.channel(), e.ev.d1, e.ev.d2, seq.events.size()});
    pos += e.ev.length;
    const bool last = e.ev.kind == EventKind::meta && e.ev.d1 == kMetaEndOfTrack;
    seq.events.push_back(std::move(e));
    if (last) break;
  }
  seq.end_tick = tick;
  return seq;
}

}  // namespace spkdrv::song
