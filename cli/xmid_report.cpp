/*
 * Analyses an XMID file and reports its sequences, chunks, markers, events and playing times. The
 * file is shown to the driver's own reader as host memory at kBase, so that the sequences and
 * chunks found are those the driver would find. For each sequence the chunks are listed first,
 * then markers are read, events walked once in byte order, and loops followed last; later steps
 * use what earlier ones stored in the SequenceReport. What makes a file unusable throws FileFault,
 * lesser oddities become warnings. Addresses in driver space carry kBase, offsets in the report do
 * not.
 */
#include "xmid_report.h"

#include <algorithm>
#include <cstdio>

#include "platform/machine.h"
#include "sequencer/xmid.h"
#include "synth/midi.h"

namespace spkdrv::info {

namespace {

// Where the file image lies in the reader's address space. Not 0, so that a
// sequence at the start of the file is told apart from "not found".
constexpr HostAddr kBase = 0x10000;

// Controllers that the sequencer itself acts on.
using midi::kIndirectPrefix;
using midi::kLoopEnd;
using midi::kLoopStart;
using midi::kTrigger;
constexpr uint8_t kMetaEndOfTrack = 0x2F;
constexpr uint8_t kMetaTempo = 0x51;
constexpr uint8_t kMetaTimeSignature = 0x58;
// Loop starts beyond this many open loops are ignored in played.
constexpr uint32_t kMaxLoopDepth = 4;
constexpr uint32_t kContainerType = 8;    // offset of a container's type
constexpr uint32_t kFirstContained = 12;  // offset of its first contained chunk

// a + b, or false when the sum does not fit in 32 bits (as the driver's
// reader adds addresses).
bool add_addr(HostAddr a, uint64_t b, HostAddr& out) {
  // Added in 64 bits so that the carry shows: 0xFFFFFFF0 + 0x20 is 0x100000010 and is refused. out
  // is left alone then.
  const uint64_t sum = uint64_t{a} + b;
  if (sum > 0xFFFFFFFFull) return false;
  out = static_cast<HostAddr>(sum);
  return true;
}

// The file image as host memory, read in place: reads inside it only, and
// no writes (the reader never writes).
struct ImageMemory {
  // A reference, not a copy: the file's bytes must outlive the analysis.
  const std::vector<uint8_t>& bytes;

  bool covers(HostAddr a, u32 len) const {
    if (a < kBase) return false;
    const uint64_t off = a - kBase;
    // Compares with what is left instead of adding, so a huge len cannot wrap. With 12 bytes and
    // off 10, a len of 2 passes and 3 does not.
    return off <= bytes.size() && len <= bytes.size() - off;
  }
};

Machine image_machine(ImageMemory& image) {
  Machine m;
  // The machine keeps this address, so the ImageMemory must stay where it is for as long as the
  // machine is used.
  m.ctx = &image;
  m.mem_read = [](void* ctx, HostAddr a, u8* out, u32 len) {
    const auto& img = *static_cast<const ImageMemory*>(ctx);
    if (!img.covers(a, len)) return false;
    std::copy_n(img.bytes.data() + (a - kBase), len, out);
    return true;
  };
  m.mem_write = [](void*, HostAddr, const u8*, u32) { return false; };
  return m;
}

// Shows a four-byte id, with unprintable bytes, quotes and backslashes in hex so that the result
// can stand between quotes. The bytes 41 42 00 22 become AB\x00\x22.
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

// Analyses one file. image_, machine_, platform_ and mem_ are each built from the one before, so
// their order of declaration has to stay.
class Analyser {
 public:
  explicit Analyser(const std::vector<uint8_t>& file, const AnalysisLimits& limits = {})
      : image_{file},
        machine_(image_machine(image_)),
        platform_(&machine_),
        mem_(platform_),
        limits_(limits),
        played_budget_(limits.played_events_per_file) {}

  // Every sequence up to kMaxSequences, or only sequence `only`.
  FileReport run(std::optional<uint32_t> only) {
    FileReport r;
    const auto& f = image_.bytes;
    if (f.empty()) throw FileFault("empty file");
    // The last byte's address, kBase included, must still fit in 32 bits.
    if (f.size() > 0xFFFFFFFFu - kBase) throw FileFault("file too large");
    r.size = static_cast<uint32_t>(f.size());
    if (f.size() < 12)
      throw FileFault("truncated: " + num(f.size()) + (f.size() == 1 ? " byte" : " bytes") +
                      ", shorter than the 12-byte header of a FORM or CAT");

    // Throws with a precise reason for a damaged file, before the driver's walk, which would
    // merely find nothing.
    uint32_t top = locate_top(r);
    // One more than the wanted number, so the walk stops once that sequence is found: for number 3
    // the limit is 4. UINT32_MAX is passed as it is, since adding 1 would wrap to 0.
    const SequenceIndex index = find_sequences(!only ? kMaxSequences : *only < UINT32_MAX ? *only + 1 : *only);
    r.sequence_count = static_cast<uint32_t>(index.offsets.size());
    r.more_sequences = !only && index.more;
    // A number past the last sequence adds nothing here; the caller sees an empty list next to
    // sequence_count.
    for (uint32_t n = only ? *only : 0; n < index.offsets.size(); ++n)
      r.sequences.push_back(sequence(n, index.offsets[n] - kBase));
    if (index.offsets.empty()) {
      if (r.container == "CAT ") throw FileFault("the CAT XMID at " + num(top) + " holds no FORM XMID");
      throw FileFault("the driver's reader finds no sequence in the FORM XMID at " + num(top));
    }
    return r;
  }

  // The walk of the driver's xmid_find_sequence, done once for all numbers:
  // the same reads in the same order, each found sequence kept instead of
  // counted down to one.
  SequenceIndex find_sequences(uint32_t limit) {
    SequenceIndex out;
    HostAddr p = kBase;
    u8 id[4];
    u8 type[4];
    u32 length = 0;
    for (;;) {
      if (!mem_.try_id(p, id) || !mem_.try_be32(p + 4, length)) return out;
      const bool form = id_is(id, "FORM");
      if (!form && !id_is(id, "CAT ")) return out;
      if (!mem_.try_id(p + kContainerType, type)) return out;
      if (id_is(type, "XMID")) {
        // A FORM XMID outside a CAT is a single sequence, and the walk ends with it. With a limit
        // of 0 it is not listed but still sets more.
        if (form && limit > 0) out.offsets.push_back(p);
        out.more = form && limit == 0;
        if (form) return out;
        break;
      }
      HostAddr next;
      // Steps over a container of another type, with no padding byte after odd lengths.
      if (!add_addr(p, kChunkHeader, next) || !add_addr(next, length, next)) return out;
      p = next;
    }
    // The type takes 4 of the length's bytes and one more is taken off, so the count goes negative
    // once the contents are used up. With length 104 it starts at 99, and two chunks of 50 bytes
    // bring it to 49 and then -1. The first contained chunk is looked at before anything is
    // subtracted.
    int64_t remaining = static_cast<int32_t>(length - 5);
    HostAddr q = p + kFirstContained;
    for (;;) {
      if (!mem_.try_id(q + kContainerType, type)) return out;
      // The type alone decides, not the id, so a chunk that is no FORM can count too; sequence()
      // warns of that.
      if (id_is(type, "XMID")) {
        // Tested before adding, so more is set only when a further sequence has really been seen.
        if (out.offsets.size() == limit) {
          out.more = true;
          return out;
        }
        out.offsets.push_back(q);
      }
      u32 len = 0;
      if (!mem_.try_be32(q + 4, len)) return out;
      // In 64 bits, as a length near 2^32 plus the header would wrap.
      const uint64_t size = uint64_t{kChunkHeader} + len;
      remaining -= static_cast<int64_t>(size);
      HostAddr next;
      if (remaining < 0 || !add_addr(q, size, next)) return out;
      q = next;
    }
  }

 private:
  ImageMemory image_;
  Machine machine_;
  Platform platform_;
  Memory mem_;
  AnalysisLimits limits_;
  // Set by events, then read and cleared by played, so the two must run in that order for every
  // sequence.
  bool indirect_loop_end_ = false;  // in the sequence being analysed
  uint64_t played_budget_;          // events the file's sequences may still follow

  uint32_t size() const { return static_cast<uint32_t>(image_.bytes.size()); }
  // No bounds check: callers first make sure that the bytes lie inside the file.
  const uint8_t* at(uint32_t off) const { return image_.bytes.data() + off; }
  uint32_t be32(uint32_t off) const {
    const uint8_t* p = at(off);
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }
  bool id_at(uint32_t off, const char* id) const { return std::equal(id, id + 4, at(off)); }

  // Fault unless the chunk at off, whose data starts after its 8-byte
  // header, lies inside the file.
  void check_extent(uint32_t off, uint32_t length, const std::string& where) const {
    // The sum is made in 64 bits and cannot wrap. The 8 header bytes must already be known to lie
    // inside the file, as the message reads the id and subtracts them from the size.
    const uint64_t end = uint64_t{off} + 8 + length;
    if (end > size())
      throw FileFault(where + "truncated: " + quoted(printable_id(at(off))) + " at " + num(off) + " declares " +
                      num(length) + " data bytes, but only " + num(size() - off - 8) + " follow");
  }

  // The leading chunk walk of sequence location, done here only to say
  // what is wrong with a file; the driver's reader does the locating.
  uint32_t locate_top(FileReport& r) const {
    // Works on file offsets without kBase, and returns that of the first container of type XMID.
    uint32_t off = 0;
    for (;;) {
      // Also ends the walk when the skipped containers fill the file exactly.
      if (uint64_t{off} + 12 > size())
        throw FileFault("no FORM XMID or CAT XMID: the file ends after " + num(r.skipped.size()) +
                        " container(s) of other types");
      const bool form = id_at(off, "FORM");
      if (!form && !id_at(off, "CAT ")) {
        const std::string found = quoted(printable_id(at(off)));
        if (off == 0) throw FileFault("not an XMID file: it begins with " + found + ", not \"FORM\" or \"CAT \"");
        throw FileFault("not an XMID file: the chunk at " + num(off) + " is " + found +
                        ", not \"FORM\" or \"CAT \"");
      }
      const uint32_t length = be32(off + 4);
      check_extent(off, length, "");
      if (id_at(off + 8, "XMID")) {
        r.container = form ? "FORM" : "CAT ";
        return off;
      }
      r.skipped.push_back({printable_id(at(off)) + " " + printable_id(at(off + 8)), off, length});
      // Cannot wrap, because check_extent has just shown that this end lies inside the file.
      off += 8 + length;
    }
  }

  // Builds the report of the FORM at file offset form. The order of the steps below matters:
  // markers must be read before events can mark them, and marker_warnings and played both need the
  // finished event walk.
  SequenceReport sequence(uint32_t n, uint32_t form) {
    SequenceReport s;
    s.index = n;
    s.offset = form;
    const std::string where = "sequence " + num(n) + ": ";
    if (uint64_t{form} + 12 > size()) throw FileFault(where + "truncated FORM header at " + num(form));
    s.id = printable_id(at(form));
    if (s.id != "FORM")
      s.warnings.push_back("the chunk at " + num(form) + " counts as a sequence for its type XMID, though its id is " +
                           quoted(s.id));
    s.length = be32(form + 4);
    // Also guarantees that form_end below does not wrap.
    check_extent(form, s.length, where);
    const uint32_t form_end = form + 8 + s.length;

    // Every chunk of the FORM: first checked and listed, then, once the
    // driver's scan has found its chunks, marked.
    const auto each_chunk = [&](auto&& visit) {
      // Starts behind the FORM's id, length and type.
      uint32_t c = form + 12;
      // c is compared first because a last chunk may run past form_end, and the unsigned
      // difference would then be huge.
      while (c < form_end && form_end - c >= 8) {
        const uint32_t length = be32(c + 4);
        // Called before c moves on: in the first pass the visitor checks the extent and throws, so
        // the addition below cannot wrap.
        visit(ChunkEntry{printable_id(at(c)), c, length});
        c += 8 + length;
      }
      return c;
    };
    // Running past the end of the file is a fault, running past the FORM but not the file a mere
    // warning.
    const uint32_t chunks_end = each_chunk([&](ChunkEntry&& e) {
      check_extent(e.offset, e.length, where);
      if (uint64_t{e.offset} + 8 + e.length > form_end)
        s.warnings.push_back(quoted(e.id) + " at " + num(e.offset) + " runs past the end of its FORM");
      s.chunks.push_back(std::move(e));
    });
    // Between 1 and 7 bytes can be left here; after a chunk that overran the FORM, chunks_end is
    // larger and nothing is reported.
    if (chunks_end < form_end)
      s.warnings.push_back(num(form_end - chunks_end) + " stray bytes at the end of the FORM, too few for a chunk header");

    XmidChunks found;
    if (!xmid_scan_chunks(mem_, kBase + form, found))
      throw FileFault(where + "the FORM XMID at " + num(form) + " has no EVNT chunk");
    const uint32_t evnt = found.evnt - kBase;
    s.evnt_offset = evnt;
    // 0 stands for "not found", which is why kBase is not 0.
    if (found.timb != 0) s.timb_offset = found.timb - kBase;
    if (found.rbrn != 0) s.rbrn_offset = found.rbrn - kBase;
    size_t listed = 0;
    // Visits the same chunks in the same order as the first pass, so listed pairs each new entry
    // with the one it replaces.
    each_chunk([&](ChunkEntry&& e) {
      e.used = (found.timb != 0 && e.offset == found.timb - kBase) ||
               (found.rbrn != 0 && e.offset == found.rbrn - kBase) || e.offset == evnt;
      // A second EVNT gets this mark as well, as evnt is the one the driver's scan chose.
      e.after_evnt = e.offset > evnt;
      if (e.after_evnt && (e.id == "TIMB" || e.id == "RBRN" || e.id == "EVNT"))
        s.warnings.push_back(quoted(e.id) + " at " + num(e.offset) +
                             " follows the first EVNT chunk, so the driver does not see it");
      if (listed < s.chunks.size()) s.chunks[listed++] = std::move(e);
    });

    if (found.timb != 0) timb(s, found.timb);
    const HostAddr data = found.evnt + kChunkHeader;
    const MarkerTable table = found.rbrn != 0 ? markers(s, found.rbrn) : MarkerTable{};
    const uint64_t ticks = events(s, where, found.evnt, table);
    marker_warnings(s, table);
    played(s, data, ticks);
    channel_warning(s);
    return s;
  }

  void timb(SequenceReport& s, HostAddr chunk) {
    u32 length = 0;
    u16 count = 0;
    // Needs a declared length of at least 2 as well as two readable bytes, so a count is not taken
    // from the chunk that follows.
    if (mem_.try_be32(chunk + 4, length) && length >= 2 && mem_.try_le16(chunk + kChunkHeader, count))
      s.timb_entries = count;
    else
      s.warnings.push_back("the TIMB chunk is too short to hold its entry count");
  }

  // The marker entries read, and where reading them stopped short.
  struct MarkerTable {
    std::vector<uint32_t> by_offset;  // indexes into SequenceReport::markers, by offset
    std::optional<uint32_t> cut_at;   // the entry that the file ends inside
  };

  // Reads the marker table in file order. Entries past the chunk's declared length give a warning
  // but are still read; reading stops where the file does.
  MarkerTable markers(SequenceReport& s, HostAddr rbrn) {
    MarkerTable t;
    s.has_rbrn = true;
    u16 count = 0;
    u32 length = 0;
    if (!mem_.try_be32(rbrn + 4, length) || !mem_.try_le16(rbrn + kRbrnCount, count)) {
      s.warnings.push_back("the RBRN chunk ends before its marker count");
      return t;
    }
    // kRbrnEntries counts from the chunk's start while length leaves the header out, hence the
    // subtraction.
    if (uint64_t{kRbrnEntries - kChunkHeader} + uint64_t{count} * kRbrnEntrySize > length)
      s.warnings.push_back("the RBRN chunk lists " + num(count) + " markers, more than its length of " + num(length) +
                           " holds");
    for (u32 i = 0; i < count; ++i) {
      const HostAddr e = rbrn + kRbrnEntries + i * kRbrnEntrySize;
      Marker m;
      u32 offset = 0;
      if (!mem_.try_le16(e, m.id) || !mem_.try_le32(e + 2, offset)) {
        t.cut_at = i;
        break;
      }
      m.offset = offset;
      s.markers.push_back(m);
    }
    // Indexes are sorted, not the markers, so that the report keeps the order of the file.
    t.by_offset.resize(s.markers.size());
    for (uint32_t i = 0; i < t.by_offset.size(); ++i) t.by_offset[i] = i;
    std::stable_sort(t.by_offset.begin(), t.by_offset.end(),
                     [&](uint32_t a, uint32_t b) { return s.markers[a].offset < s.markers[b].offset; });
    return t;
  }

  // After the event walk has marked the markers found at event starts.
  static void marker_warnings(SequenceReport& s, const MarkerTable& t) {
    // Covers markers inside an event, and also those behind the end of track, which the walk does
    // not reach.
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
  uint64_t events(SequenceReport& s, const std::string& where, HostAddr evnt, const MarkerTable& table) {
    const HostAddr data = evnt + kChunkHeader;
    const HostAddr end = xmid_evnt_end(mem_, evnt);
    size_t next_marker = 0;
    std::array<bool, 16> pending{};
    HostAddr pos = data;
    uint64_t tick = 0;
    for (;;) {
      XmidEvent ev;
      // The reader gives no reason for failing: a position at or past the end means that the
      // stream ran out, an earlier one that the event there does not fit.
      if (!xmid_read_event(mem_, pos, end, ev)) {
        if (pos >= end)
          throw FileFault(where + "the event stream reaches the end of its EVNT chunk (EVNT+" + num(end - data) +
                          ") without an end-of-track event");
        char status[8];
        std::snprintf(status, sizeof status, "0x%02X", ev.status);
        throw FileFault(where + "the event at EVNT+" + num(pos - data) + " (status " + status +
                        ") runs past the end of its EVNT chunk");
      }
      const uint32_t off = pos - data;
      // The report holds 32-bit ticks, so late positions stop at 0xFFFFFFFF; tick itself goes on
      // in 64 bits.
      const auto t = static_cast<uint32_t>(std::min<uint64_t>(tick, 0xFFFFFFFFu));
      // Handles the markers up to this event. With events at 0, 5 and 8 and markers at 5, 5 and 7,
      // both at 5 are marked at the second event, and 7 is passed over unmarked at the third.
      for (; next_marker < table.by_offset.size(); ++next_marker) {
        Marker& m = s.markers[table.by_offset[next_marker]];
        if (m.offset > off) break;
        m.at_event = m.offset == off;
      }
      ++s.events;
      ++s.event_counts[static_cast<size_t>(ev.kind)];
      const uint8_t ch = ev.status & 0x0F;
      switch (ev.kind) {
        // An interval of 0 still takes one tick.
        case EventKind::interval: tick += std::max<uint32_t>(ev.d1, 1); break;
        case EventKind::note: {
          ++s.notes[ch];
          // The driver counts a note's ticks left (duration - 1) as a signed
          // 32-bit value: durations of 2^31 + 1 and more end in the next tick.
          const uint32_t lasts = ev.duration == 0 || ev.duration > 0x80000000u ? 1 : ev.duration;
          // The latest end of all notes, which may lie after the end of track.
          s.notes_end = std::max<uint64_t>(s.notes_end, tick + lasts);
          break;
        }
        case EventKind::controller: {
          const ControlEvent ce{off, t, ch, ev.d2, pending[ch]};
          // A prefix holds for the next controller on its own channel, whichever that is, so it is
          // cleared here before a new one may set it.
          pending[ch] = false;
          if (ev.d1 == kIndirectPrefix) {
            s.indirect_prefixes.push_back(ce);
            pending[ch] = true;
          } else if (ev.d1 == kLoopStart) {
            s.loop_starts.push_back(ce);
          } else if (ev.d1 == kLoopEnd) {
            s.loop_ends.push_back(ce);
            // An indirect loop end has to reach played even when the sequence has no loop start.
            indirect_loop_end_ = indirect_loop_end_ || ce.indirect;
          } else if (ev.d1 == kTrigger) {
            s.triggers.push_back(ce);
          }
          break;
        }
        case EventKind::meta:
          if (ev.d1 == kMetaEndOfTrack) {
            s.ticks = t;
            // Returned in full, whereas s.ticks holds the clamped value.
            return tick;
          }
          // The bytes a type needs are read whatever its length says.
          if (ev.d1 == kMetaTempo)
            s.tempos.push_back({off, t, uint32_t{byte(ev.data)} << 16 | uint32_t{byte(ev.data + 1)} << 8 |
                                            byte(ev.data + 2)});
          if (ev.d1 == kMetaTimeSignature) s.time_signatures.push_back({off, t, byte(ev.data), byte(ev.data + 1)});
          break;
        default: break;
      }
      pos += ev.length;
    }
  }

  // Gives 0 for an address that cannot be read, so a cut meta event does not stop the analysis.
  uint8_t byte(HostAddr a) {
    u8 v = 0;
    return mem_.try_u8(a, v) ? v : 0;
  }

  // The stream as the sequencer plays it, loops followed, to its end of
  // track; every event was read once already, so reads here succeed. A
  // stream without loop controllers plays as its one pass does.
  void played(SequenceReport& s, HostAddr data, uint64_t one_pass) {
    // A loop end without a loop start does nothing, so one pass gives the answer. An indirect one
    // still needs the walk below, which stops at it.
    const bool loops_matter = !s.loop_starts.empty() || indirect_loop_end_;
    indirect_loop_end_ = false;
    if (!loops_matter) {
      s.played_ticks = one_pass;
      return;
    }
    // Two limits apply, one per sequence and one for the whole file, and the text that follows
    // names the one in force.
    const uint64_t budget = std::min(limits_.played_events, played_budget_);
    const std::string beyond = budget == limits_.played_events
                                   ? "not worked out: more than " + num(limits_.played_events) +
                                         " events with loops followed"
                                   : "not worked out: more than " + num(limits_.played_events_per_file) +
                                         " events with loops followed in the file's sequences";
    // The file's allowance is used up, so this sequence is not followed at all.
    if (budget == 0) {
      s.played_note = beyond;
      return;
    }
    uint64_t n = 0;
    // Its destructor takes the events followed off the file's budget, whichever return is taken.
    struct Spent {
      uint64_t& budget;
      uint64_t& n;
      ~Spent() { budget -= n; }
    } spent{played_budget_, n};
    struct Loop {
      uint32_t count;
      HostAddr start;
      uint64_t tick;
    };
    // The open loops, innermost last.
    std::vector<Loop> loops;
    std::array<bool, 16> pending{};
    const HostAddr end = xmid_evnt_end(mem_, data - kChunkHeader);
    HostAddr pos = data;
    uint64_t tick = 0;
    for (; n < budget; ++n) {
      XmidEvent ev;
      if (!xmid_read_event(mem_, pos, end, ev)) break;
      const std::string at = "EVNT+" + num(pos - data);
      if (ev.kind == EventKind::interval) {
        tick += std::max<uint32_t>(ev.d1, 1);
      } else if (ev.kind == EventKind::meta && ev.d1 == kMetaEndOfTrack) {
        s.played_ticks = tick;
        return;
      } else if (ev.kind == EventKind::controller) {
        const uint8_t ch = ev.status & 0x0F;
        const bool indirect = pending[ch];
        pending[ch] = ev.d1 == kIndirectPrefix;
        // The host supplies this value while playing, so the file alone cannot tell how often the
        // loop runs.
        if (indirect && (ev.d1 == kLoopStart || ev.d1 == kLoopEnd)) {
          s.played_note = "the loop controller at " + at + " takes its value from the host's indirect values";
          return;
        }
        // A start beyond the depth limit is not stored, so a later loop end acts on the innermost
        // loop that was.
        if (ev.d1 == kLoopStart && loops.size() < kMaxLoopDepth) loops.push_back({ev.d2, pos, tick});
        const bool on = midi::switch_on(ev.d2);
        if (ev.d1 == kLoopEnd && on && !loops.empty()) {
          Loop& top = loops.back();
          // A count of 0 repeats for ever. A loop from tick 240 to tick 720 is reported as start
          // 240 and length 480, and the walk ends, as it would not finish.
          if (top.count == 0) {
            s.played_note = "endless: the loop that starts at EVNT+" + num(top.start - data) + " repeats without end";
            s.endless_loop = SequenceReport::EndlessLoop{top.tick, tick - top.tick};
            return;
          }
          // The count is the number of times the body plays: with 2, the first loop end leaves 1
          // and jumps back, the second leaves 0 and goes on.
          if (--top.count == 0) {
            loops.pop_back();
          } else {
            // Relies on a loop start and a loop end taking equally many bytes.
            pos = top.start;  // the loop end's own length then steps past the loop start
          }
        }
      }
      pos += ev.length;
    }
    // Reached when the budget runs out before the end of track.
    s.played_note = beyond;
  }

  static void channel_warning(SequenceReport& s) {
    // Index 1 is the channel named 2; with notes there, no warning is needed.
    if (s.notes[1] != 0) return;
    // The search starts at index 0 and takes strictly larger counts, so the lowest channel wins a
    // tie. Percussion, index 9, is left out and mentioned only if it has the only notes.
    uint8_t busiest = 0;
    for (uint8_t c = 0; c < 16; ++c)
      if (c != 9 && s.notes[c] > s.notes[busiest]) busiest = c;
    std::string w = "no notes on " + channel_name(1) + ", the only channel the speaker sounds";
    if (s.notes[busiest] > 0) {
      w += "; the busiest channel is " + channel_name(busiest) + " with " + num(s.notes[busiest]) +
           " notes: try --channel " + num(channel_option_value(busiest));
    } else if (s.notes[9] > 0) {
      w += "; its notes are all on " + channel_name(9) + ", the percussion channel";
    }
    s.warnings.push_back(w);
  }
};

}  // namespace

// Gives both ways of counting: index 1 becomes "channel 2 (index 1)".
std::string channel_name(uint8_t index) {
  return "channel " + std::to_string(index + 1) + " (index " + std::to_string(index) + ")";
}

FileReport analyse(const std::vector<uint8_t>& file, const AnalysisLimits& limits) {
  return Analyser(file, limits).run(std::nullopt);
}

// Uses the default limits. Faults before or in sequence n throw, but the contents of the others
// are not analysed.
FileReport analyse_sequence(const std::vector<uint8_t>& file, uint32_t n) { return Analyser(file).run(n); }

SequenceIndex index_sequences(const std::vector<uint8_t>& file, uint32_t limit) {
  // An image too large for 32-bit addresses gives an empty index here, where analyse would throw.
  if (file.size() > 0xFFFFFFFFu - kBase) return {};
  SequenceIndex index = Analyser(file).find_sequences(limit);
  // Turns the walk's addresses back into file offsets.
  for (uint32_t& at : index.offsets) at -= kBase;
  return index;
}

}  // namespace spkdrv::info
