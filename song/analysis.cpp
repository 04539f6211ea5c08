/*
 * Reads an XMID image and reports what its sequences hold and what looks odd in them. Song checks
 * the containers and indexes the sequences once, then hands each report to a fresh Analyser, which
 * walks the chunks, reads the marker table, passes over the events once in byte order and, where
 * loops matter, a second time as played. Damage that prevents a report throws SongError, while
 * oddities become warnings in it. analyse lets the sequences of a file draw on one budget of
 * played events, which bounds the time spent following loops.
 */
#include "song/analysis.h"

#include <algorithm>
#include <cstdio>

#include "formats/bytes.h"
#include "formats/smf.h"
#include "formats/xmid_image.h"
#include "sequencer/sequencer.h"
#include "sequencer/xmid.h"
#include "synth/midi.h"

namespace spkdrv::song {

namespace {

using formats::XmidEventAt;
using formats::XmidImage;

// Controllers that the sequencer itself acts on.
using midi::kIndirectPrefix;
using midi::kLoopEnd;
using midi::kLoopStart;
using midi::kTrigger;

// The work the driver's reader counts for an event at the most (a note that
// finds the queue full, a lock request), summed per tick: an interval byte
// ends a tick's reading.
struct TickWork {
  // interval() clears only `now`, so `busiest` keeps the peak. It is updated at each event, so a
  // last tick with no interval after it counts too.
  uint64_t now = 0, busiest = 0;
  void interval() { now = 0; }
  void event(EventKind kind, uint8_t d1) {
    now += kind == EventKind::note                                  ? kEvictionWork
           : kind == EventKind::controller && d1 == midi::kLockRequest ? kLockRequestWork
                                                                       : 1;
    busiest = std::max(busiest, now);
  }
};
// Deeper loop starts are ignored by played(), not treated as errors: with four loops open, a fifth
// start opens nothing, and the next loop end that is on acts on the fourth.
constexpr uint32_t kMaxLoopDepth = 4;

// Reads exactly four bytes, which the caller must have found to be in the file. The bytes 58 4D 00
// 22 give XM\x00\x22. An escaped id is longer than four characters, so it cannot equal a real id
// when compared.
std::string printable_id(const uint8_t* p) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = p[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string num(uint64_t v) { return std::to_string(v); }

// Bytes read where the walks above have not vouched for them: 0 outside
// the file.
struct Reads {
  const std::vector<uint8_t>& f;
  // Subtracts from the size instead of adding to the offset, which could wrap: in a 10-byte file,
  // offset 8 with length 4 fails because 4 > 2. The readers below leave `v` alone when they return
  // false.
  bool covers(uint64_t off, uint64_t len) const { return off <= f.size() && len <= f.size() - off; }
  // Only for an offset inside the file.
  const uint8_t* at(uint64_t off) const { return f.data() + static_cast<size_t>(off); }
  bool be32(uint64_t off, uint32_t& v) const {
    if (!covers(off, 4)) return false;
    v = formats::be32(at(off));
    return true;
  }
  bool le32(uint64_t off, uint32_t& v) const {
    if (!covers(off, 4)) return false;
    v = formats::le32(at(off));
    return true;
  }
  bool le16(uint64_t off, uint16_t& v) const {
    if (!covers(off, 2)) return false;
    v = static_cast<uint16_t>(formats::le16(at(off)));
    return true;
  }
  uint8_t byte(uint64_t off) const { return off < f.size() ? *at(off) : 0; }
};

// The checks of a file's containers, and its index.
struct Located {
  std::string container;
  std::vector<ChunkEntry> skipped;
  uint32_t top = 0;
};

// Analyses sequences of one image, which it holds by reference and which must outlive it. locate()
// has to accept the file first, as the Song constructor sees to: size() narrows to 32 bits and
// relies on its size check.
class Analyser {
 public:
  Analyser(const std::vector<uint8_t>& file, const AnalysisLimits& limits, uint64_t* file_budget)
      : f_(file), reads_{file}, image_(file), limits_(limits), own_budget_(limits.played_events_per_file),
        played_budget_(file_budget != nullptr ? *file_budget : own_budget_) {}

  // What is wrong with the containers, before the driver's reader is asked
  // for the sequences.
  static Located locate(const std::vector<uint8_t>& f) {
    if (f.empty()) throw SongError("empty file");
    if (f.size() > formats::kMaxXmidImage) throw SongError("file too large");
    if (f.size() < 12)
      throw SongError("truncated: " + num(f.size()) + (f.size() == 1 ? " byte" : " bytes") +
                      ", shorter than the 12-byte header of a FORM or CAT");
    Located l;
    l.top = locate_top(f, l);
    return l;
  }

  // Sequence n, whose FORM XMID the index found at `form`.
  SequenceReport sequence(uint32_t n, uint32_t form) {
    SequenceReport s;
    s.index = n;
    s.offset = form;
    const std::string where = "sequence " + num(n) + ": ";
    if (uint64_t{form} + 12 > size()) throw SongError(where + "truncated FORM header at " + num(form));
    s.id = printable_id(at(form));
    if (s.id != "FORM")
      s.warnings.push_back("the chunk at " + num(form) + " counts as a sequence for its type XMID, though its id is " +
                           quoted(s.id));
    s.length = be32_at(form + 4);
    check_extent(f_, form, s.length, where);
    const uint32_t form_end = form + 8 + s.length;

    // Every chunk of the FORM: first checked and listed, then, once the
    // driver's scan has found its chunks, marked.
    const auto each_chunk = [&](auto&& visit) {
      uint32_t c = form + 12;
      while (c < form_end && form_end - c >= 8) {
        const uint32_t length = be32_at(c + 4);
        visit(ChunkEntry{printable_id(at(c)), c, length});
        // No pad byte follows an odd length here, unlike plain IFF: a chunk at 12 with 5 data
        // bytes is followed by one at 25. In the first walk the visitor has already thrown if the
        // chunk leaves the file, so the sum cannot wrap.
        c += 8 + length;
      }
      return c;
    };
    const uint32_t chunks_end = each_chunk([&](ChunkEntry&& e) {
      // Leaving the file is an error, but leaving only the FORM is a warning, and the walk then
      // ends with chunks_end past form_end.
      check_extent(f_, e.offset, e.length, where);
      if (uint64_t{e.offset} + 8 + e.length > form_end)
        s.warnings.push_back(quoted(e.id) + " at " + num(e.offset) + " runs past the end of its FORM");
      s.chunks.push_back(std::move(e));
    });
    if (chunks_end < form_end)
      s.warnings.push_back(num(form_end - chunks_end) + " stray bytes at the end of the FORM, too few for a chunk header");

    formats::XmidChunkOffsets found;
    if (!image_.scan(form, found) || !found.evnt)
      throw SongError(where + "the FORM XMID at " + num(form) + " has no EVNT chunk");
    const uint32_t evnt = *found.evnt;
    s.evnt_offset = evnt;
    s.timb_offset = found.timb;
    s.rbrn_offset = found.rbrn;
    size_t listed = 0;
    each_chunk([&](ChunkEntry&& e) {
      e.used = e.offset == found.timb || e.offset == found.rbrn || e.offset == evnt;
      e.after_evnt = e.offset > evnt;
      if (e.after_evnt && (e.id == "TIMB" || e.id == "RBRN" || e.id == "EVNT"))
        s.warnings.push_back(quoted(e.id) + " at " + num(e.offset) +
                             " follows the first EVNT chunk, so the driver does not see it");
      // The second walk meets the same chunks in the same order, so each entry replaces its own
      // earlier copy, now with the flags set.
      if (listed < s.chunks.size()) s.chunks[listed++] = std::move(e);
    });

    // The order matters: markers() fills the list whose entries events() marks, marker_warnings()
    // reads those marks, and played() and channel_warning() need the loop controllers, ticks and
    // note counts that events() gathers.
    if (found.timb) timb(s, *found.timb);
    const MarkerTable table = found.rbrn ? markers(s, *found.rbrn) : MarkerTable{};
    const uint64_t ticks = events(s, where, evnt, table);
    marker_warnings(s, table);
    played(s, evnt, ticks);
    channel_warning(s);
    return s;
  }

 private:
  const std::vector<uint8_t>& f_;
  Reads reads_;
  XmidImage image_;
  AnalysisLimits limits_;
  bool indirect_loop_end_ = false;  // in the sequence being analysed
  uint64_t own_budget_;
  // The caller's counter when one is given, so that what one sequence spends is gone for the next,
  // else own_budget_. A copied Analyser would still use its source's counter.
  uint64_t& played_budget_;  // events the file's sequences may still follow

  uint32_t size() const { return static_cast<uint32_t>(f_.size()); }
  const uint8_t* at(uint32_t off) const { return f_.data() + off; }
  uint32_t be32_at(uint32_t off) const { return formats::be32(at(off)); }

  static bool id_at(const std::vector<uint8_t>& f, uint32_t off, const char (&id)[5]) {
    return formats::id_is(f.data() + off, id);
  }

  // Fault unless the chunk at off, whose data starts after its 8-byte
  // header, lies inside the file.
  static void check_extent(const std::vector<uint8_t>& f, uint32_t off, uint32_t length, const std::string& where) {
    // Summed in 64 bits, since a declared length near 0xFFFFFFFF would wrap in 32 and pass. The
    // message subtracts off and 8 from the file size, so callers must have made sure that the
    // 8-byte header is inside the file.
    const uint64_t end = uint64_t{off} + 8 + length;
    if (end > f.size())
      throw SongError(where + "truncated: " + quoted(printable_id(f.data() + off)) + " at " + num(off) + " declares " +
                      num(length) + " data bytes, but only " + num(f.size() - off - 8) + " follow");
  }

  // The leading chunk walk of sequence location, done here only to say
  // what is wrong with a file; the driver's reader does the locating.
  static uint32_t locate_top(const std::vector<uint8_t>& f, Located& r) {
    uint32_t off = 0;
    for (;;) {
      if (uint64_t{off} + 12 > f.size())
        throw SongError("no FORM XMID or CAT XMID: the file ends after " + num(r.skipped.size()) +
                        " container(s) of other types");
      const bool form = id_at(f, off, "FORM");
      if (!form && !id_at(f, off, "CAT ")) {
        const std::string found = quoted(printable_id(f.data() + off));
        if (off == 0) throw SongError("not an XMID file: it begins with " + found + ", not \"FORM\" or \"CAT \"");
        throw SongError("not an XMID file: the chunk at " + num(off) + " is " + found + ", not \"FORM\" or \"CAT \"");
      }
      const uint32_t length = formats::be32(f.data() + off + 4);
      check_extent(f, off, length, "");
      if (id_at(f, off + 8, "XMID")) {
        r.container = form ? "FORM" : "CAT ";
        return off;
      }
      r.skipped.push_back({printable_id(f.data() + off) + " " + printable_id(f.data() + off + 8), off, length});
      // Steps over a container of another type: a FORM of length 14 at 0 leads to offset 22. Each
      // step is at least 8 bytes and check_extent keeps it inside the file, so the walk ends.
      off += 8 + length;
    }
  }

  void timb(SequenceReport& s, uint32_t chunk) {
    uint32_t length = 0;
    uint16_t count = 0;
    if (reads_.be32(uint64_t{chunk} + 4, length) && length >= 2 && reads_.le16(uint64_t{chunk} + kChunkHeader, count))
      s.timb_entries = count;
    else
      s.warnings.push_back("the TIMB chunk is too short to hold its entry count");
  }

  // The marker entries read, and where reading them stopped short.
  struct MarkerTable {
    std::vector<uint32_t> by_offset;  // indexes into SequenceReport::markers, by offset
    std::optional<uint32_t> cut_at;   // the entry that the file ends inside
  };

  MarkerTable markers(SequenceReport& s, uint32_t rbrn) {
    MarkerTable t;
    s.has_rbrn = true;
    uint16_t count = 0;
    uint32_t length = 0;
    if (!reads_.be32(uint64_t{rbrn} + 4, length) || !reads_.le16(uint64_t{rbrn} + kRbrnCount, count)) {
      s.warnings.push_back("the RBRN chunk ends before its marker count");
      return t;
    }
    // A count too big for the chunk only earns a warning; the loop below reads on past the chunk's
    // end, as far as the file goes.
    if (uint64_t{kRbrnEntries - kChunkHeader} + uint64_t{count} * kRbrnEntrySize > length)
      s.warnings.push_back("the RBRN chunk lists " + num(count) + " markers, more than its length of " + num(length) +
                           " holds");
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t e = uint64_t{rbrn} + kRbrnEntries + uint64_t{i} * kRbrnEntrySize;
      Marker m;
      uint32_t offset = 0;
      if (!reads_.le16(e, m.id) || !reads_.le32(e + 2, offset)) {
        t.cut_at = i;
        break;
      }
      m.offset = offset;
      s.markers.push_back(m);
    }
    // Indexes are sorted instead of the markers, so the report keeps the order of the RBRN chunk;
    // markers with equal offsets keep that order here too.
    t.by_offset.resize(s.markers.size());
    for (uint32_t i = 0; i < t.by_offset.size(); ++i) t.by_offset[i] = i;
    std::stable_sort(t.by_offset.begin(), t.by_offset.end(),
                     [&](uint32_t a, uint32_t b) { return s.markers[a].offset < s.markers[b].offset; });
    return t;
  }

  // After the event walk has marked the markers found at event starts.
  static void marker_warnings(SequenceReport& s, const MarkerTable& t) {
    for (const Marker& m : s.markers)
      if (!m.at_event)
        s.warnings.push_back("marker " + num(m.id) + " points at EVNT+" + num(m.offset) +
                             ", which is not the start of an event before the end of track");
    if (t.cut_at) s.warnings.push_back("the file ends inside RBRN marker entry " + num(*t.cut_at));
  }

  // One pass of the stream, in byte order, up to the end-of-track event;
  // marks the markers that point at an event's start. Returns the length in
  // ticks. Events start at rising offsets, so the markers sorted by offset
  // are matched in the same pass.
  uint64_t events(SequenceReport& s, const std::string& where, uint32_t evnt, const MarkerTable& table) {
    const uint32_t data = evnt + kChunkHeader;
    const uint32_t end = image_.evnt_end(evnt);
    size_t next_marker = 0;
    std::array<bool, 16> pending{};
    uint32_t pos = data;
    uint64_t tick = 0;
    TickWork work;
    for (;;) {
      XmidEventAt ev;
      if (!image_.read_event(pos, end, ev)) {
        if (pos >= end)
          throw SongError(where + "the event stream reaches the end of its EVNT chunk (EVNT+" + num(end - data) +
                          ") without an end-of-track event");
        char status[8];
        std::snprintf(status, sizeof status, "0x%02X", reads_.byte(pos));
        throw SongError(where + "the event at EVNT+" + num(pos - data) + " (status " + status +
                        ") runs past the end of its EVNT chunk");
      }
      const uint32_t off = pos - data;
      // Event times in the report are held at 0xFFFFFFFF once they pass it, while `tick` itself
      // goes on in 64 bits and is what the function returns.
      const auto t = static_cast<uint32_t>(std::min<uint64_t>(tick, 0xFFFFFFFFu));
      // Passes the markers at or before this event and marks those exactly on its start. With
      // events at 0, 3 and 5, a marker at 4 waits at 3 and is passed unmarked at 5. One on the
      // end-of-track event is marked too, since this runs before the switch.
      for (; next_marker < table.by_offset.size(); ++next_marker) {
        Marker& m = s.markers[table.by_offset[next_marker]];
        if (m.offset > off) break;
        m.at_event = m.offset == off;
      }
      ++s.events;
      const EventKind kind = xmid_event_kind(ev.status);
      ++s.event_counts[static_cast<size_t>(kind)];
      const uint8_t ch = ev.status & 0x0F;
      if (kind == EventKind::interval)
        work.interval();
      else
        work.event(kind, ev.d1);
      switch (kind) {
        case EventKind::interval: tick += ev.wait(); break;
        case EventKind::note:
          ++s.notes[ch];
          s.notes_end = std::max<uint64_t>(s.notes_end, tick + note_ticks(ev.duration));
          break;
        case EventKind::controller: {
          // Takes the flag before it is cleared below. A prefix thus covers only the next
          // controller on its channel, whichever that is; events of other kinds in between do not
          // use it up.
          const ControlEvent ce{off, t, ch, ev.d2, pending[ch]};
          pending[ch] = false;
          if (ev.d1 == kIndirectPrefix) {
            s.indirect_prefixes.push_back(ce);
            pending[ch] = true;
          } else if (ev.d1 == kLoopStart) {
            s.loop_starts.push_back(ce);
          } else if (ev.d1 == kLoopEnd) {
            s.loop_ends.push_back(ce);
            indirect_loop_end_ = indirect_loop_end_ || ce.indirect;
          } else if (ev.d1 == kTrigger) {
            s.triggers.push_back(ce);
          }
          break;
        }
        case EventKind::meta:
          if (ev.d1 == formats::meta::kEndOfTrack) {
            s.ticks = t;
            s.busiest_tick_work = work.busiest;
            return tick;
          }
          // The bytes a type needs are read whatever its length says.
          if (ev.d1 == formats::meta::kTempo)
            s.tempos.push_back({off, t, uint32_t{reads_.byte(ev.data)} << 16 | uint32_t{reads_.byte(ev.data + 1)} << 8 |
                                            reads_.byte(ev.data + 2)});
          if (ev.d1 == formats::meta::kTimeSignature)
            s.time_signatures.push_back({off, t, reads_.byte(ev.data), reads_.byte(uint64_t{ev.data} + 1)});
          break;
        default: break;
      }
      pos += ev.length;
    }
  }

  // The stream as the sequencer plays it, loops followed, to its end of
  // track; every event was read once already, so reads here succeed. A
  // stream without loop controllers plays as its one pass does.
  void played(SequenceReport& s, uint32_t evnt, uint64_t one_pass) {
    // A direct loop end with no loop start changes nothing, as it has no loop to repeat. An
    // indirect one still needs the walk, so that the report can say that its value comes from the
    // host.
    const bool loops_matter = !s.loop_starts.empty() || indirect_loop_end_;
    indirect_loop_end_ = false;
    if (!loops_matter) {
      s.played_ticks = one_pass;
      return;
    }
    const uint64_t budget = std::min(limits_.played_events, played_budget_);
    const std::string beyond = budget == limits_.played_events
                                   ? "not worked out: more than " + num(limits_.played_events) +
                                         " events with loops followed"
                                   : "not worked out: more than " + num(limits_.played_events_per_file) +
                                         " events with loops followed in the file's sequences";
    if (budget == 0) {
      s.played_note = beyond;
      return;
    }
    uint64_t n = 0;
    struct Spent {
      uint64_t& budget;
      uint64_t& n;
      // Runs on each way out from here on, early returns included. n is at most budget, which is
      // at most played_budget_, so the subtraction cannot wrap.
      ~Spent() { budget -= n; }
    } spent{played_budget_, n};
    struct Loop {
      uint32_t count;
      uint32_t start;
      uint64_t tick;
    };
    std::vector<Loop> loops;
    std::array<bool, 16> pending{};
    const uint32_t data = evnt + kChunkHeader;
    const uint32_t end = image_.evnt_end(evnt);
    uint32_t pos = data;
    uint64_t tick = 0;
    TickWork work;
    for (; n < budget; ++n) {
      XmidEventAt ev;
      if (!image_.read_event(pos, end, ev)) break;
      if (ev.is_interval())
        work.interval();
      else
        work.event(xmid_event_kind(ev.status), ev.d1);
      // A jump back does not end the tick, so looping can raise the peak of the single pass. Ten
      // events of one unit in a loop played five times with no interval give 1 + 5 * 11 = 56,
      // where one pass counts 12.
      s.busiest_tick_work = std::max(s.busiest_tick_work, work.busiest);
      if (ev.is_interval()) {
        tick += ev.wait();
      } else if (ev.is_meta(formats::meta::kEndOfTrack)) {
        s.played_ticks = tick;
        return;
      } else if (xmid_event_kind(ev.status) == EventKind::controller) {
        const uint8_t ch = ev.status & 0x0F;
        const bool indirect = pending[ch];
        pending[ch] = ev.d1 == kIndirectPrefix;
        if (indirect && (ev.d1 == kLoopStart || ev.d1 == kLoopEnd)) {
          s.played_note = "the loop controller at EVNT+" + num(pos - data) +
                          " takes its value from the host's indirect values";
          return;
        }
        if (ev.d1 == kLoopStart && loops.size() < kMaxLoopDepth) loops.push_back({ev.d2, pos, tick});
        const bool on = midi::switch_on(ev.d2);
        if (ev.d1 == kLoopEnd && on && !loops.empty()) {
          Loop& top = loops.back();
          if (top.count == 0) {
            s.played_note = "endless: the loop that starts at EVNT+" + num(top.start - data) + " repeats without end";
            // The start tick and the length of one pass: a loop from tick 120 to 600 gives 120 and
            // 480.
            s.endless_loop = SequenceReport::EndlessLoop{top.tick, tick - top.tick};
            return;
          }
          // The body has played once when its end is first met, so the count is the total number
          // of passes: from 3 it falls to 2 and then 1, with a jump each time, then to 0, which
          // drops the loop. A count of 1 never jumps.
          if (--top.count == 0) {
            loops.pop_back();
          } else {
            pos = top.start;  // the loop end's own length then steps past the loop start
          }
        }
      }
      pos += ev.length;
    }
    s.played_note = beyond;
  }

  static void channel_warning(SequenceReport& s) {
    if (s.notes[kSpeakerChannel] != 0) return;
    uint8_t busiest = 0;
    // Strictly greater, so a tie goes to the lowest channel. If only percussion has notes,
    // `busiest` stays 0 with no notes, which the tests below tell apart.
    for (uint8_t c = 0; c < 16; ++c)
      if (c != kPercussionChannel && s.notes[c] > s.notes[busiest]) busiest = c;
    std::string w = "no notes on " + channel_name(kSpeakerChannel) + ", the only channel the speaker sounds";
    if (s.notes[busiest] > 0) {
      // No channel to try is named here: render's own choice (said by
      // render, and by info for a MIDI file) is what plays by default.
      w += "; the busiest channel is " + channel_name(busiest) + " with " + num(s.notes[busiest]) +
           " notes (render swaps the channel it chooses onto channel 2)";
    } else if (s.notes[kPercussionChannel] > 0) {
      w += "; its notes are all on " + channel_name(kPercussionChannel) + ", the percussion channel";
    }
    s.warnings.push_back(w);
  }
};

}  // namespace

std::string channel_name(uint8_t index) {
  return "channel " + std::to_string(index + 1) + " (index " + std::to_string(index) + ")";
}

// locate() runs before the index so that a damaged file gets an error that says what is wrong. A
// finished Song has at least one sequence, which form() relies on when it prints count - 1.
Song::Song(std::vector<uint8_t> xmid, std::vector<std::string> read_warnings)
    : bytes_(std::move(xmid)), read_warnings_(std::move(read_warnings)) {
  const Located l = Analyser::locate(bytes_);
  container_ = l.container;
  skipped_ = l.skipped;
  index_ = XmidImage(bytes_).index_sequences(kMaxSequenceCount);
  if (index_.offsets.empty()) {
    if (container_ == "CAT ") throw SongError("the CAT XMID at " + num(l.top) + " holds no FORM XMID");
    throw SongError("the driver's reader finds no sequence in the FORM XMID at " + num(l.top));
  }
}

uint32_t Song::form(uint32_t n) const {
  if (n < index_.offsets.size()) return index_.offsets[n];
  const uint32_t count = sequence_count();
  throw SongError("has " + (more_sequences() ? "more than " : std::string()) + num(count) + " sequence" +
                  (count == 1 ? "" : "s") + " (0 to " + num(count - 1) + "); there is no sequence " + num(n),
                  SongError::Kind::kNoSequence);
}

SequenceReport Song::report(uint32_t n, const AnalysisLimits& limits, uint64_t* file_budget) const {
  const uint32_t at = form(n);
  // A file budget that holds a whole sequence's budget gives the report of
  // the sequence alone.
  const bool alone = limits == AnalysisLimits{} && (file_budget == nullptr || *file_budget >= limits.played_events);
  // The stored report serves only calls without a file budget: with one, returning it would leave
  // the events followed uncharged.
  if (alone && file_budget == nullptr) {
    const std::lock_guard<std::mutex> lock(last_m_);
    if (last_ && last_->index == n) return *last_;
  }
  SequenceReport r = Analyser(bytes_, limits, file_budget).sequence(n, at);
  if (alone) {
    // The lock is not held during the analysis, so two threads may work out the same report; the
    // later one to finish is kept.
    const std::lock_guard<std::mutex> lock(last_m_);
    last_ = r;
  }
  return r;
}

FileReport analyse(const std::vector<uint8_t>& file, const AnalysisLimits& limits) {
  return analyse(Song(file), limits);
}

FileReport analyse(const Song& song, const AnalysisLimits& limits) {
  FileReport r;
  r.size = static_cast<uint32_t>(song.bytes().size());
  r.container = song.container();
  r.skipped = song.skipped();
  r.sequence_count = song.sequence_count();
  r.more_sequences = song.more_sequences();
  // Passed to each report in turn, so long loops in early sequences leave less for later ones,
  // whose played_note then says so.
  uint64_t budget = limits.played_events_per_file;
  const uint32_t listed = std::min(song.sequence_count(), kMaxSequences);
  for (uint32_t n = 0; n < listed; ++n) r.sequences.push_back(song.report(n, limits, &budget));
  return r;
}

FileReport analyse_sequence(const std::vector<uint8_t>& file, uint32_t n) {
  const Song song(file);
  FileReport r;
  r.size = static_cast<uint32_t>(file.size());
  r.container = song.container();
  r.skipped = song.skipped();
  r.sequence_count = song.sequence_count();
  r.more_sequences = song.more_sequences();
  // An n out of range gives a report with no sequences, where Song::report would throw.
  if (n < song.sequence_count()) r.sequences.push_back(song.report(n));
  return r;
}

// Makes none of the container checks that Song does, so an empty result does not say what is wrong
// with the file.
SequenceIndex index_sequences(const std::vector<uint8_t>& file, uint32_t limit) {
  return formats::XmidImage(file).index_sequences(limit);
}

}  // namespace spkdrv::song
