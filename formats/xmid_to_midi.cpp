#include "formats/xmid_to_midi.h"

#include <algorithm>
#include <string>

#include "formats/midi_to_xmid.h"
#include "formats/xmid_image.h"

namespace spkdrv::formats {

namespace {

// Driver ticks to SMF ticks at kPpqn through the tempo map. Time is kept in
// units of 1 / (3 x kPpqn) microseconds, in which a driver tick is
// 25,000 x kPpqn and an SMF tick at tempo T is 3 x T: both are integers.
class TickMap {
 public:
  // Tempo changes must come in time order.
  void tempo(std::uint64_t tick, std::uint32_t usec) {
    if (usec == 0) return;  // a tempo of 0 would stop the SMF's clock
    const Segment& last = segments_.back();
    // Computed under the tempo in force before this change. A second change at the same tick gets
    // the same position, and at() then picks the later one.
    const std::uint64_t b = at(tick);
    // Records the time of the rounded SMF tick, not of the driver tick, so rounding errors do not
    // add up over many tempo changes. The reference last is read before push_back can reallocate
    // the vector.
    segments_.push_back({tick, b, last.units + (b - last.smf) * 3ull * last.tempo, usec});
  }
  std::uint64_t at(std::uint64_t tick) const {
    // Finds the first segment starting after tick; the one before it exists because the initial
    // segment starts at 0.
    const auto it = std::upper_bound(segments_.begin(), segments_.end(), tick,
                                     [](std::uint64_t t, const Segment& s) { return t < s.tick; });
    const Segment& s = *(it - 1);
    const std::uint64_t units = tick * 25'000 * kPpqn;
    const std::uint64_t per_tick = 3ull * s.tempo;
    // Rounding up can put a segment's time slightly after the driver tick that began it; the
    // difference then counts as 0 instead of wrapping.
    const std::uint64_t d = units >= s.units ? units - s.units : 0;
    // Rounds to the nearest tick, halves up: at tempo 500,000 per_tick is 1,500,000, so d =
    // 2,000,000 gives 1 and d = 2,250,000 gives 2.
    return s.smf + (2 * d + per_tick) / (2 * per_tick);
  }

 private:
  struct Segment {
    std::uint64_t tick;   // driver tick of the change
    std::uint64_t smf;    // its SMF tick
    std::uint64_t units;  // the time of that SMF tick
    std::uint32_t tempo;
  };
  std::vector<Segment> segments_{{0, 0, 0, kDefaultTempo}};
};

struct Placed {
  std::uint64_t tick;  // driver tick
  SmfEvent event;
  std::size_t track;
  bool off;
};

}  // namespace

Smf xmid_to_smf(const Bytes& xmid, const ToMidiOptions& options, ToMidiCounts* counts) {
  XmidImage image(xmid);
  XmidChunkOffsets chunks;
  const std::vector<TimedEvent> events = sequence_events(image, options.sequence, &chunks, options.form);
  const std::uint64_t end = events.back().tick;
  if (end > kMaxSongTicks) throw FormatError::limit("the sequence lasts longer than 24 hours");
  ToMidiCounts c;
  c.ticks = end;

  Smf smf;
  smf.format = options.format0 ? 0 : 1;
  smf.division.ppqn = kPpqn;
  smf.tracks.resize(options.format0 ? 1 : 17);
  auto track_of = [&](std::uint8_t channel) -> std::size_t { return options.format0 ? 0 : 1u + channel; };

  TickMap map;
  for (const TimedEvent& t : events)
    if (t.event.is_meta(meta::kTempo) && t.event.data_length >= 3) map.tempo(t.tick, be24(xmid.data() + t.event.data));
  if (map.at(end) > 0xFFFFFFFFu) throw FormatError::limit("the sequence is too long for a MIDI file");
  std::vector<Placed> placed;
  auto place = [&](std::size_t track, std::uint64_t tick, SmfEvent e, bool off = false) {
    placed.push_back({tick, e, track, off});
  };
  auto place_data = [&](std::uint64_t tick, std::uint8_t status, std::uint8_t type, const std::uint8_t* p,
                        std::uint32_t n, std::size_t track = 0) {
    SmfEvent e;
    e.status = status;
    e.d1 = type;
    e.data = static_cast<std::uint32_t>(smf.pool.size());
    e.size = n;
    smf.pool.insert(smf.pool.end(), p, p + n);
    place(track, tick, e);
  };

  // Marked places: the tick of the event at or after each offset.
  std::vector<std::pair<std::uint32_t, std::uint16_t>> marks;  // EVNT offset, identifier
  if (chunks.rbrn && std::uint64_t{*chunks.rbrn} + 10 <= xmid.size()) {
    const std::uint32_t count = le16(xmid.data() + *chunks.rbrn + 8);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t at = std::uint64_t{*chunks.rbrn} + 10 + 6ull * i;
      if (at + 6 > xmid.size()) break;
      marks.push_back({le32(xmid.data() + at + 2), static_cast<std::uint16_t>(le16(xmid.data() + at))});
    }
  }
  const std::uint32_t data = *chunks.evnt + 8;
  for (const auto& [offset, id] : marks) {
    const auto it = std::lower_bound(events.begin(), events.end(), offset,
                                     [&](const TimedEvent& t, std::uint32_t o) { return t.event.offset - data < o; });
    if (it == events.end() || it->event.is_meta(meta::kMarker)) continue;
    const std::string text = "marker " + std::to_string(id);
    place_data(it->tick, 0xFF, meta::kMarker, reinterpret_cast<const std::uint8_t*>(text.data()),
               static_cast<std::uint32_t>(text.size()));
    ++c.markers;
  }

  // A channel-prefix meta event, in force until the next channel event,
  // puts it and the names after it into the track of its channel.
  int prefix = -1;
  for (const TimedEvent& t : events) {
    const XmidEventAt& e = t.event;
    if (e.is_interval() || e.is_meta(meta::kEndOfTrack)) continue;
    const std::uint8_t channel = e.status & 0x0F;
    if (e.status < 0xF0) prefix = -1;
    if (e.is_meta(meta::kChannelPrefix) && e.data_length >= 1) prefix = xmid[e.data] & 0x0F;
    const bool named = prefix >= 0 && (e.is_meta(meta::kChannelPrefix) || e.is_meta(meta::kTrackName) ||
                                       e.is_meta(meta::kInstrumentName));
    if (named) {
      place_data(t.tick, 0xFF, e.d1, xmid.data() + e.data, e.data_length, track_of(static_cast<std::uint8_t>(prefix)));
      continue;
    }
    if (e.is_note()) {
      SmfEvent on;
      on.status = static_cast<std::uint8_t>(0x90 | channel);
      on.d1 = e.d1 & 0x7F;
      on.d2 = e.d2 & 0x7F;
      if (on.d2 == 0) on.d2 = 1;  // velocity 0 would read as a note-off
      place(track_of(channel), t.tick, on);
      std::uint64_t off_tick = t.tick + (e.duration == 0 ? 0 : note_ticks(e.duration));
      if (off_tick > end) {
        off_tick = end;
        ++c.cut_at_end;
      }
      SmfEvent off = on;
      off.status = static_cast<std::uint8_t>(0x80 | channel);
      off.d2 = 0;
      place(track_of(channel), off_tick, off, off_tick > t.tick);
      ++c.notes;
    } else if (e.status < 0xF0) {
      SmfEvent m;
      m.status = e.status;
      m.d1 = e.d1 & 0x7F;
      m.d2 = e.d2 & 0x7F;
      place(track_of(channel), t.tick, m);
    } else if (e.status == 0xFF) {
      place_data(t.tick, 0xFF, e.d1, xmid.data() + e.data, e.data_length);
    } else if (e.status == 0xF0) {
      place_data(t.tick, 0xF0, 0, xmid.data() + e.data, e.data_length);
    } else {
      ++c.dropped;
    }
  }
  // In time order; at one tick the note-offs first, the rest as read.
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    if (a.tick != b.tick) return a.tick < b.tick;
    return a.off && !b.off;
  });
  const auto end_tick = static_cast<std::uint32_t>(map.at(end));
  for (Placed& p : placed) {
    p.event.tick = static_cast<std::uint32_t>(map.at(p.tick));
    smf.tracks[p.track].events.push_back(p.event);
  }
  std::vector<SmfTrack> kept;
  for (std::size_t i = 0; i < smf.tracks.size(); ++i)
    if (i == 0 || !smf.tracks[i].events.empty()) kept.push_back(std::move(smf.tracks[i]));
  smf.tracks = std::move(kept);
  for (SmfTrack& tr : smf.tracks) tr.end_tick = end_tick;
  if (counts != nullptr) *counts = c;
  return smf;
}

}  // namespace spkdrv::formats
