#include "song/sequence_events.h"

#include <algorithm>
#include <cstddef>

#include "formats/bytes.h"
#include "formats/smf.h"

namespace spkdrv::song {

Sequence read_sequence(const Song& song, std::uint32_t n) {
  const std::vector<std::uint8_t>& file = song.bytes();
  Sequence seq;
  seq.report = song.report(n);
  const SequenceReport& s = seq.report;
  const std::uint32_t evnt = s.evnt_offset;
  // The TIMB and RBRN chunks the driver takes, in the file's order.
  std::vector<std::uint32_t> before;
  for (const auto& at : {s.timb_offset, s.rbrn_offset})
    if (at && *at < evnt) before.push_back(*at);
  std::sort(before.begin(), before.end());
  for (const std::uint32_t at : before) {
    const auto* p = file.data() + at;
    seq.chunks_before_events.emplace_back(p, p + 8 + formats::be32(p + 4));
  }
  for (const Marker& m : s.markers) seq.markers.push_back({m.id, m.offset});

  formats::XmidImage image(file);
  seq.evnt_data = evnt + kChunkHeader;
  const std::uint32_t data = seq.evnt_data;
  const std::uint32_t end = image.evnt_end(evnt);
  // Markers in the order of their places, each given the tick at which
  // reading reaches its place.
  std::vector<std::size_t> by_place(seq.markers.size());
  for (std::size_t i = 0; i < by_place.size(); ++i) by_place[i] = i;
  std::sort(by_place.begin(), by_place.end(),
            [&seq](std::size_t a, std::size_t b) { return seq.markers[a].offset < seq.markers[b].offset; });
  std::size_t placed = 0;
  std::uint64_t tick = 0;
  // The analysis counted the events and notes of this pass: room for them once.
  seq.events.reserve(s.events - std::min(s.events, s.event_counts[0]));
  std::uint64_t notes = 0;
  for (const std::uint32_t c : s.notes) notes += c;
  seq.notes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(notes, seq.notes.max_size())));
  // The analysis above has read the stream to its end of track already.
  for (std::uint32_t pos = data;;) {
    formats::XmidEventAt at;
    if (!image.read_event(pos, end, at)) throw SongError("the event stream cannot be read");
    Event e;
    e.offset = pos - data;
    e.tick = tick;
    e.ev.kind = xmid_event_kind(at.status);
    e.ev.status = at.status;
    e.ev.d1 = at.d1;
    e.ev.d2 = at.d2;
    e.ev.duration = at.duration;
    e.ev.data = at.data;
    e.ev.data_length = at.data_length;
    e.ev.length = at.length;
    for (; placed < by_place.size() && seq.markers[by_place[placed]].offset <= e.offset; ++placed)
      seq.markers[by_place[placed]].tick = tick;
    pos += at.length;
    if (at.is_interval()) {
      tick += at.wait();
      continue;
    }
    if (at.is_note())
      seq.notes.push_back({tick, tick + note_ticks(at.duration), e.channel(), at.d1, at.d2, seq.events.size()});
    const bool last = at.is_meta(formats::meta::kEndOfTrack);
    seq.events.push_back(e);
    if (last) break;
  }
  seq.end_tick = tick;
  // Markers past the end of track are reached there.
  for (; placed < by_place.size(); ++placed) {
    seq.markers[by_place[placed]].tick = tick;
    seq.markers[by_place[placed]].offset = seq.events.back().offset;
  }
  const Event& last = seq.events.back();
  const auto data_begin = file.begin() + static_cast<std::ptrdiff_t>(seq.evnt_data);
  seq.data.assign(data_begin, data_begin + static_cast<std::ptrdiff_t>(last.offset + last.ev.length));
  return seq;
}

Sequence read_sequence(const std::vector<std::uint8_t>& file, std::uint32_t n) { return read_sequence(Song(file), n); }

}  // namespace spkdrv::song
