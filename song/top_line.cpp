#include "song/top_line.h"

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>

#include "formats/smf.h"
#include "formats/xmid_writer.h"
#include "synth/midi.h"

namespace spkdrv::song {

namespace {

using formats::meta::kEndOfTrack;
using midi::kIndirectPrefix;

// Controllers of the speaker channel that would act on the top line's notes
// (modulation, sustain, reset all controllers, all notes off): they belong
// to the channel's own part, which the top line replaces.
constexpr bool acts_on_notes(std::uint8_t controller) {
  return controller == 1 || controller == 64 || controller == 121 || controller == 123;
}

void put_chunk(std::vector<std::uint8_t>& out, const char* id, const std::vector<std::uint8_t>& data) {
  out.insert(out.end(), id, id + 4);
  formats::append_be32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

// Something placed in the new stream: bytes at a tick, ordered within the
// tick by the stream offset of the original event it stands for. A marker
// is an anchor: it holds no bytes and records where it lands.
struct Item {
  std::uint64_t tick = 0;
  std::int64_t pos = 0;
  int sub = 1;  // anchors (0) before the event at their offset
  std::vector<std::uint8_t> bytes;
  int marker = -1;
};

}  // namespace

TopLineFile top_line_file(const std::vector<std::uint8_t>& file, std::uint32_t n, std::uint16_t channels) {
  return top_line_file(read_sequence(file, n), channels);
}

TopLineFile top_line_file(const Sequence& seq, std::uint16_t channels) {
  return top_line_file(seq, channels, [](const Note& note) { return note.end; });
}

TopLineFile top_line_file(const Sequence& seq, std::uint16_t channels,
                          const std::function<std::uint64_t(const Note&)>& until) {
  const auto taken = [channels](std::uint8_t c) { return (channels >> c & 1) != 0; };
  TopLineFile result;
  std::vector<Item> items;
  std::array<bool, 16> carried{};
  int pending_prefix = -1;  // item index of an indirect prefix on the speaker channel
  for (const Event& e : seq.events) {
    const XmidEvent& ev = e.ev;
    const std::uint8_t c = e.channel();
    if (ev.kind == EventKind::meta && ev.d1 == kEndOfTrack) continue;
    if (ev.kind == EventKind::note && (taken(c) || c == kSpeakerChannel)) {
      if (ev.d2 != 0 && taken(c)) carried[c] = true;
      continue;
    }
    if (c == kSpeakerChannel && ev.kind == EventKind::pitch_bend) continue;
    if (c == kSpeakerChannel && ev.kind == EventKind::controller) {
      if (acts_on_notes(ev.d1)) {
        // Its indirect prefix goes with it, so no other controller takes it.
        if (pending_prefix >= 0) items[static_cast<std::size_t>(pending_prefix)].bytes.clear();
        pending_prefix = -1;
        continue;
      }
      pending_prefix = ev.d1 == kIndirectPrefix ? static_cast<int>(items.size()) : -1;
    }
    const auto* raw = seq.bytes(e);
    items.push_back({e.tick, e.offset, 1, {raw, raw + ev.length}, -1});
  }

  // The notes as the line takes them, in the same places (so that a
  // segment's index is that of the note in the sequence too).
  std::vector<Note> notes = seq.notes;
  for (Note& note : notes) {
    if (!taken(note.channel)) continue;
    const std::uint64_t end = std::min(note.end, until(note));
    if (end <= note.start && note.end > note.start) note.velocity = 0;
    else note.end = std::max(note.start, end);
  }
  const auto line = top_line(notes, [&](const Note& note) { return taken(note.channel); });
  for (const TopSegment& seg : line) {
    // The driver reads nothing after the end of track.
    if (seg.start > seq.end_tick || (seg.start == seq.end_tick && !seg.onset)) continue;
    ++result.notes;
    const Note& note = seq.notes[seg.note];
    Item it;
    it.tick = seg.start;
    // A note that resumes when a higher one ends comes first in its tick.
    it.pos = seg.onset ? static_cast<std::int64_t>(seq.events[note.event].offset) : -1;
    it.bytes = {static_cast<std::uint8_t>(0x90 | kSpeakerChannel), note.key, note.velocity};
    // A duration past 32 bits (over a year of ticks) is kept to the longest.
    const std::uint64_t length = std::min<std::uint64_t>(seg.end - seg.start, std::numeric_limits<std::uint32_t>::max());
    formats::append_vlq(it.bytes, static_cast<std::uint32_t>(length));
    items.push_back(std::move(it));
  }

  for (std::size_t m = 0; m < seq.markers.size(); ++m)
    items.push_back({seq.markers[m].tick, seq.markers[m].offset, 0, {}, static_cast<int>(m)});
  items.push_back({seq.end_tick, std::numeric_limits<std::int64_t>::max(), 1, {0xFF, kEndOfTrack, 0x00}, -1});
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return std::tie(a.tick, a.pos, a.sub) < std::tie(b.tick, b.pos, b.sub);
  });

  std::vector<std::uint8_t> events;
  std::vector<std::uint32_t> marker_offsets(seq.markers.size(), 0);
  std::uint64_t now = 0;
  for (const Item& it : items) {
    formats::append_interval(events, it.tick - now);
    now = it.tick;
    if (it.marker >= 0) marker_offsets[static_cast<std::size_t>(it.marker)] = static_cast<std::uint32_t>(events.size());
    events.insert(events.end(), it.bytes.begin(), it.bytes.end());
  }

  std::vector<std::uint8_t> form{'X', 'M', 'I', 'D'};
  for (const auto& chunk : seq.chunks_before_events) {
    if (std::equal(chunk.begin(), chunk.begin() + 4, "RBRN")) {
      std::vector<std::uint8_t> table;
      formats::append_le16(table, static_cast<std::uint32_t>(seq.markers.size()));
      for (std::size_t m = 0; m < seq.markers.size(); ++m) {
        formats::append_le16(table, seq.markers[m].id);
        formats::append_le32(table, marker_offsets[m]);
      }
      put_chunk(form, "RBRN", table);
    } else {
      form.insert(form.end(), chunk.begin(), chunk.end());
    }
  }
  put_chunk(form, "EVNT", events);
  put_chunk(result.file, "FORM", form);

  std::string from;
  for (std::uint8_t c = 0; c < 16; ++c)
    if (carried[c]) from += (from.empty() ? "" : ", ") + std::to_string(c + 1);
  result.reason = from.empty() ? std::string(channels == kAllButPercussion
                                                 ? "channel 2 plays the top line: no channel but percussion (10) has notes"
                                                 : "channel 2 plays the top line: the channels asked for have no notes")
                               : "channel 2 plays the top line of channel" + std::string(from.find(',') != std::string::npos ? "s " : " ") +
                                     from + " (" + std::to_string(result.notes) + " notes)";
  return result;
}

}  // namespace spkdrv::song
