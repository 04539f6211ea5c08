// The dump: every chunk and event of an XMID file in the text form, with
// offsets, ticks, times and decoded fields. Events are read with the
// driver's own reader (XmidImage); a statement is written only where it
// assembles to exactly the bytes it stands for, `raw` bytes elsewhere.
#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <sstream>
#include <set>

#include "formats/controllers.h"
#include "formats/midi_to_xmid.h"
#include "formats/smf.h"
#include "formats/xmid_image.h"
#include "formats/xmid_text.h"
#include "formats/xmid_writer.h"

namespace spkdrv::formats {

namespace {

// Long runs of raw bytes are cut into lines of this size; each line is a `raw` statement of its
// own.
constexpr std::size_t kRawPerLine = 16;

std::string num(std::uint64_t v) { return std::to_string(v); }

std::string hex2(std::uint8_t b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {kHex[b >> 4], kHex[b & 0xF]};
}

std::string seconds(std::uint64_t ticks) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(ticks) / kTicksPerSecond);
  return buf;
}

bool printable(std::uint8_t c) { return c >= 0x20 && c < 0x7F; }

// A 4-byte id as a token: as it stands, quoted when it holds a blank or a
// character the tokenizer treats specially; nullopt when it cannot be written.
std::optional<std::string> id_token(const std::uint8_t* p) {
  // The quoted form has no escapes, so an id that holds a quote has no text form. An id with `=`
  // needs quotes because the assembler would take the bare word for an option, and one with a
  // blank would fall apart into two tokens.
  std::string s(p, p + 4);
  bool plain = true;
  for (char c : s) {
    if (!printable(static_cast<std::uint8_t>(c)) || c == '"' || c == '\\') return std::nullopt;
    if (c == ' ' || c == '#' || c == '=' || c == '@') plain = false;
  }
  return plain ? s : "\"" + s + "\"";
}

// Data bytes as a byte list: a quoted string where that is plain text, else hex.
std::string byte_list(const std::uint8_t* p, std::size_t n) {
  // One byte that does not fit turns the whole list into hex: 48 69 becomes "Hi" in quotes, but 48
  // 0A stays 48 0A. No bytes give an empty string, so callers add the separating blank only when
  // there is data.
  bool text = n > 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!printable(p[i]) || p[i] == '"' || p[i] == '\\' || p[i] == '#') text = false;
  if (text) return "\"" + std::string(p, p + n) + "\"";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + hex2(p[i]);
  return out;
}

// Whether the n bytes at p are the variable-length quantity that the
// assembler writes for value (the fewest bytes, no bits lost above 32).
bool vlq_is(const std::uint8_t* p, std::size_t n, std::uint32_t value) {
  // Encoding the value again and comparing settles it: 05 is the short form of 5, while 80 05 also
  // reads as 5 but would come back as one byte, so such an event cannot use its own statement.
  Bytes canonical;
  append_vlq(canonical, value);
  return canonical.size() == n && std::equal(canonical.begin(), canonical.end(), p);
}

DumpField field(const std::string& name, const std::string& value) { return {name, value, false}; }
DumpField field(const std::string& name, std::uint64_t value) { return {name, num(value), true}; }

// Walks the chunks recursively and hands each node to the sink as it is met, without building a
// tree. It keeps references to the file and the sink, so both must outlive it.
class Dumper {
 public:
  Dumper(const Bytes& file, DumpSink& sink) : f_(file), image_(file), sink_(sink) {}

  // The file's own index, by the driver's search.
  std::vector<std::uint32_t> index() { return image_.index_sequences(1u << 16).offsets; }

  // Offsets in forms must point at whole 8-byte chunk headers inside the file, since the length is
  // read straight from there. Both checks on a chosen sequence come before the first enter, so a
  // refused request leaves the sink untouched.
  void file(const std::vector<std::uint32_t>& forms, const DumpOptions& o) {
    DumpNode root;
    root.kind = "file";
    root.comment = num(f_.size()) + " bytes";
    root.fields.push_back(field("size", f_.size()));
    if (o.sequence) {
      if (*o.sequence >= forms.size()) throw FormatError("no sequence " + num(*o.sequence) + " in the file", 0);
      const std::uint32_t at = forms[*o.sequence];
      // Added up in 64 bits, because a length near the 32-bit maximum would wrap round to a small
      // end and pass the check below.
      const std::uint64_t end = std::uint64_t{at} + 8 + be32(f_.data() + at + 4);
      if (end > f_.size()) throw FormatError("the FORM of sequence " + num(*o.sequence) + " runs past the end of the file", at);
      sequence_of_[at] = *o.sequence;
      sink_.enter(root);
      chunk(at, static_cast<std::uint32_t>(end), true);
      sink_.leave(root);
      return;
    }
    // With the numbers known beforehand, chunk() can tell a FORM that the driver's search finds
    // from one that merely looks like a sequence.
    for (std::uint32_t i = 0; i < forms.size(); ++i) sequence_of_[forms[i]] = i;
    sink_.enter(root);
    chunks(0, static_cast<std::uint32_t>(f_.size()), true);
    sink_.leave(root);
  }

 private:
  const Bytes& f_;
  XmidImage image_;
  DumpSink& sink_;
  std::map<std::uint32_t, std::uint32_t> sequence_of_;  // FORM offset -> sequence number

  // Labels of the FORM being dumped: EVNT offset -> label name, and the
  // identifiers of the marked places there.
  std::map<std::uint32_t, std::string> labels_;
  std::map<std::uint32_t, std::string> marker_ids_;
  std::uint32_t labelled_evnt_ = 0;  // the EVNT chunk the labels stand in (the FORM's first), 0: none

  std::uint32_t be(std::uint32_t at) const { return be32(f_.data() + at); }

  void leaf(const DumpNode& n) {
    sink_.enter(n);
    sink_.leave(n);
  }

  // An empty range writes nothing, so callers need not check for leftover bytes. The reason stands
  // on the first line only: 40 bytes make lines of 16, 16 and 8, and just the first has the
  // comment.
  void raw(std::uint32_t from, std::uint32_t to, const std::string& why) {
    for (std::uint32_t at = from; at < to; at += kRawPerLine) {
      const std::uint32_t n = std::min<std::uint32_t>(kRawPerLine, to - at);
      DumpNode r;
      r.kind = "raw";
      r.offset = at;
      r.statement = "raw";
      for (std::uint32_t i = 0; i < n; ++i) r.statement += " " + hex2(f_[at + i]);
      if (at == from) r.comment = why;
      r.fields.push_back(field("bytes", n));
      leaf(r);
    }
  }

  // FORMs and CATs open inside one another (the walk recurses once a level).
  std::uint32_t depth_ = 0;

  // The chunks in [from, to); what does not form a chunk there is raw data.
  void chunks(std::uint32_t from, std::uint32_t to, bool top) {
    if (depth_ >= kMaxDumpDepth)
      return raw(from, to,
                 "containers nested more than " + num(kMaxDumpDepth) + " deep: the rest is shown as bytes");
    ++depth_;
    // Lowers the depth on every way out of the function, including the early returns below and an
    // exception from the sink.
    struct Leave {
      std::uint32_t& d;
      ~Leave() { --d; }
    } leave{depth_};
    std::uint32_t at = from;
    while (at < to) {
      // at never passes to, so the subtraction cannot wrap, and the test guarantees that the id
      // and the length can be read.
      if (to - at < 8) return raw(at, to, "not a chunk: fewer than 8 bytes left");
      // In 32 bits a length of 0xFFFFFFF8 at offset 0 would give the end 0 and loop for ever. In
      // 64 bits the end is at least 8 past at, so each round moves forward.
      const std::uint64_t end = std::uint64_t{at} + 8 + be(at + 4);
      if (end > to) return raw(at, to, "not a chunk: its length " + num(be(at + 4)) + " runs past " + num(to));
      chunk(at, static_cast<std::uint32_t>(end), top);
      at = static_cast<std::uint32_t>(end);
    }
  }

  // A node that contains others: entered, filled by `children`, left.
  template <class Children>
  void block(const DumpNode& n, Children&& children) {
    sink_.enter(n);
    children();
    sink_.leave(n);
  }

  // Tries the specific forms first and falls back to a plain `chunk` with raw data when the
  // content does not fit one, for example a FORM shorter than its type. The range must already be
  // checked against the file. No `length=` is written, as the closing statement works the length
  // out from the same bytes.
  void chunk(std::uint32_t at, std::uint32_t end, bool top) {
    DumpNode n;
    n.offset = at;
    const std::uint8_t* p = f_.data() + at;
    const std::uint32_t length = end - at - 8;
    const auto id = id_token(p);
    n.fields.push_back(id ? field("id", std::string(p, p + 4)) : field("id", byte_list(p, 4)));
    n.fields.push_back(field("offset", at));
    n.fields.push_back(field("length", length));
    n.comment = "at " + num(at) + ", length " + num(length);
    // Without a writable id there can be no opening statement, so the raw bytes begin at the
    // header instead of after it, and the node itself prints only a comment.
    if (!id) {
      n.kind = "chunk";
      return block(n, [&] { raw(at, end, "a chunk whose id cannot be written as text"); });
    }
    const bool form = id_is(p, "FORM"), cat = id_is(p, "CAT ");
    if ((form || cat) && length >= 4 && id_token(p + 8)) {
      const std::string type(p + 8, p + 12);
      n.kind = form ? "form" : "cat";
      n.statement = (form ? "form " : "cat ") + *id_token(p + 8);
      n.closing = form ? "endform" : "endcat";
      n.fields.push_back(field("type", type));
      const bool xmid = type == "XMID";
      // Labels belong to the innermost FORM, of any type; outside every FORM
      // (in a CAT, at the top) marked places are written as offsets.
      const auto outer_labels = std::move(labels_);
      const auto outer_ids = std::move(marker_ids_);
      const std::uint32_t outer_evnt = labelled_evnt_;
      // A map that has been moved from may still hold anything, so the clear is what really starts
      // the inner FORM with no labels of the outer one.
      labels_.clear();
      marker_ids_.clear();
      labelled_evnt_ = 0;
      // Must come before the children are written: a `marker` needs to know its label's name, and
      // the RBRN may stand before the EVNT.
      if (form) place_labels(at + 12, end);
      if (form && xmid) {
        const auto s = sequence_of_.find(at);
        if (s != sequence_of_.end()) {
          n.comment += ": sequence " + num(s->second);
          n.fields.push_back(field("sequence", s->second));
        } else {
          n.comment += ": a sequence the driver does not find here";
        }
      } else if (top && !xmid) {
        n.comment += ": skipped by the driver";
      }
      block(n, [&] { chunks(at + 12, end, false); });
      // Gives the outer FORM its labels back for the chunks that follow the nested one.
      labels_ = outer_labels;
      marker_ids_ = outer_ids;
      labelled_evnt_ = outer_evnt;
      return;
    }
    // The `timb` statement derives both count and length from its pairs, so it is used only when
    // they agree: a count of 2 needs a length of 6. Other sizes are shown as a plain chunk.
    if (id_is(p, "TIMB") && length >= 2 && length == 2 + 2 * le16(p + 8)) {
      n.kind = "timb";
      n.statement = "timb";
      const std::uint32_t count = le16(p + 8);
      for (std::uint32_t i = 0; i < count; ++i)
        n.statement += " " + num(p[10 + 2 * i]) + " " + num(p[11 + 2 * i]);
      n.comment += ": " + num(count) + (count == 1 ? " patch" : " patches") + " (patch, bank)";
      n.fields.push_back(field("entries", count));
      return leaf(n);
    }
    if (id_is(p, "RBRN") && length >= 2) return rbrn(n, at, end);
    if (id_is(p, "EVNT")) {
      n.kind = "evnt";
      n.statement = "evnt";
      n.closing = "endevnt";
      return block(n, [&] { evnt(at, end); });
    }
    n.kind = "chunk";
    n.statement = "chunk " + *id;
    n.closing = "endchunk";
    if (!top) n.comment += ": not used by the driver";
    block(n, [&] { raw(at + 8, end, ""); });
  }

  // Labels for the marked places of the FORM's RBRN chunks that fall on an
  // event of its first EVNT chunk.
  void place_labels(std::uint32_t from, std::uint32_t to) {
    // Places and event starts are collected over the whole FORM and matched afterwards, so the
    // order of RBRN and EVNT does not matter. Chunks inside nested containers are not searched.
    std::set<std::uint32_t> events;  // EVNT offsets where an event starts
    std::vector<std::pair<std::uint16_t, std::uint32_t>> marks;
    bool evnt_seen = false;
    for (std::uint32_t at = from; to - at >= 8 && at < to;) {
      const std::uint64_t end = std::uint64_t{at} + 8 + be(at + 4);
      if (end > to) break;
      const std::uint8_t* p = f_.data() + at;
      if (id_is(p, "RBRN") && be(at + 4) >= 2) {
        const std::uint32_t count = le16(p + 8);
        // An entry counts only if all its 6 bytes lie in the chunk. With a length of 14 the third
        // entry would end at 28, past the chunk's end at 22, so two are read whatever the count
        // says.
        for (std::uint32_t i = 0; i < count && 10 + 6 * (i + 1) <= 8 + be(at + 4); ++i)
          marks.push_back({static_cast<std::uint16_t>(le16(p + 10 + 6 * i)), le32(p + 12 + 6 * i)});
      }
      if (id_is(p, "EVNT") && !evnt_seen) {
        evnt_seen = true;
        labelled_evnt_ = at;
        XmidEventAt e;
        for (std::uint32_t pos = at + 8; pos < end && image_.read_event(pos, static_cast<std::uint32_t>(end), e);
             pos += e.length) {
          // Interval bytes are events too, so a marked place may fall in the middle of a run of
          // waits.
          events.insert(pos - (at + 8));
          if (e.is_meta(meta::kEndOfTrack)) break;  // the dump writes the bytes after it as raw data
        }
      }
      at = static_cast<std::uint32_t>(end);
    }
    std::set<std::string> used;
    for (const auto& [id, offset] : marks) {
      // A place that is not the start of an event gets no label; rbrn() then writes its offset as
      // a number.
      if (!events.count(offset)) continue;
      // Several identifiers may share one place, which gets a single label named after the first;
      // the same identifier at another place has its offset added. The marks 1 at 0, 2 at 0 and 1
      // at 40 give the labels m1 and m1_40, with "1, 2" in the comment of m1.
      marker_ids_[offset] += (marker_ids_[offset].empty() ? "" : ", ") + num(id);
      if (labels_.count(offset)) continue;
      std::string name = "m" + num(id);
      if (used.count(name)) name += "_" + num(offset);
      used.insert(name);
      labels_[offset] = name;
    }
  }

  void rbrn(DumpNode& n, std::uint32_t at, std::uint32_t end) {
    const std::uint8_t* p = f_.data() + at;
    const std::uint32_t count = le16(p + 8);
    // The caller has checked that the length is at least 2, so the subtraction cannot wrap.
    const std::uint32_t fit = (end - at - 10) / 6;
    const std::uint32_t written = std::min(count, fit);
    n.kind = "rbrn";
    // The assembler counts the `marker` statements, so a count larger than the chunk has room for
    // must be stated: 5 with room for 3 gives `rbrn count=5` and three markers. A count that is
    // too small needs no option, as the surplus bytes follow as `raw`.
    n.statement = written == count ? "rbrn" : "rbrn count=" + num(count);
    n.closing = "endrbrn";
    n.comment += ": " + num(count) + (count == 1 ? " marked place" : " marked places");
    n.fields.push_back(field("count", count));
    sink_.enter(n);
    for (std::uint32_t i = 0; i < written; ++i) {
      const std::uint32_t e = at + 10 + 6 * i;
      const std::uint32_t id = le16(f_.data() + e), offset = le32(f_.data() + e + 2);
      DumpNode m;
      m.kind = "marker";
      m.offset = e;
      const auto label = labels_.find(offset);
      m.statement = "marker " + num(id) + " " + (label != labels_.end() ? "@" + label->second : num(offset));
      m.comment = "EVNT+" + num(offset) + (label != labels_.end() ? "" : ": not the start of an event");
      m.fields = {field("id", id), field("offset", offset)};
      leaf(m);
    }
    raw(at + 10 + 6 * written, end, "past the marker entries");
    sink_.leave(n);
  }

  // The events of the EVNT chunk at `at`.
  void evnt(std::uint32_t at, std::uint32_t end) {
    const std::uint32_t data = at + 8;
    std::uint64_t tick = 0;
    bool ended = false;
    std::uint32_t pos = data;
    std::vector<std::uint8_t> waits;  // a run of interval bytes not yet written
    std::uint32_t waits_at = 0;
    // Writes the collected run as one statement. tick already includes the run, so its start is
    // tick less the total. `wait` is used only if the assembler would make the same bytes from the
    // total: the bytes 5 5 wait 10 ticks, but `wait 10` would make a single byte, so they become
    // `interval 5 5`.
    auto flush_waits = [&]() {
      if (waits.empty()) return;
      std::uint64_t total = 0;
      for (std::uint8_t w : waits) total += w == 0 ? 1 : w;
      Bytes canonical;
      append_interval(canonical, total);
      DumpNode w;
      w.kind = "event";
      w.offset = waits_at;
      w.tick = tick - total;
      w.statement = canonical == waits ? "wait " + num(total) : "interval";
      if (canonical != waits)
        for (std::uint8_t b : waits) w.statement += " " + num(b);
      w.comment = place(waits_at - data, tick - total) + "  wait " + num(total) + " ticks (" + seconds(total) + ")";
      w.fields = {field("type", "wait"), field("ticks", total)};
      leaf(w);
      waits.clear();
    };
    while (pos < end) {
      // Labels stand in the first EVNT only, where the marked places point;
      // a later EVNT of the FORM has none, so no name is defined twice.
      const auto label = at == labelled_evnt_ ? labels_.find(pos - data) : labels_.end();
      if (label != labels_.end() && !ended) {
        // The run has to end here, or the label would be written before interval bytes that
        // precede it and would get a smaller offset when assembled.
        flush_waits();
        DumpNode l;
        l.kind = "label";
        l.offset = pos;
        l.tick = tick;
        l.statement = label->second + ":";
        l.comment = "marker " + marker_ids_[pos - data] + " at EVNT+" + num(pos - data);
        leaf(l);
      }
      XmidEventAt e;
      // Where an event cannot be read the start of the next one is unknown, so all that remains
      // goes out as raw bytes.
      if (!image_.read_event(pos, end, e)) {
        flush_waits();
        raw(pos, end, ended ? "after the end of track" : "an event that runs past the end of the chunk");
        return;
      }
      if (e.is_interval() && !ended) {
        if (waits.empty()) waits_at = pos;
        waits.push_back(e.status);
        tick += e.wait();
        pos += e.length;
        continue;
      }
      flush_waits();
      // The end of track was written by the round before. Whatever still follows it, interval
      // bytes included, is kept as raw so that the chunk assembles to its full length.
      if (ended) {
        raw(pos, end, "after the end of track: never read");
        return;
      }
      leaf(event(e, data, tick));
      if (e.is_meta(meta::kEndOfTrack)) ended = true;
      pos += e.length;
    }
    flush_waits();
  }

  std::string place(std::uint32_t offset, std::uint64_t tick) const {
    return "EVNT+" + num(offset) + "  tick " + num(tick) + "  " + seconds(tick);
  }

  // Builds the description and the statement separately. A statement is filled in only if the
  // assembler would write the same bytes from it; if it stays empty, the event becomes `raw` at
  // the end, while comment and fields still give the decoded values.
  DumpNode event(const XmidEventAt& e, std::uint32_t data, std::uint64_t tick) {
    DumpNode n;
    n.kind = "event";
    n.offset = e.offset;
    n.tick = tick;
    const std::uint8_t* p = f_.data() + e.offset;
    const std::uint8_t ch = e.status & 0x0F;
    const std::uint8_t kind = e.status & 0xF0;
    std::string what;
    std::string statement;
    // The assembler refuses data bytes above 127, so an event that has one cannot be written as a
    // channel statement.
    const bool data_ok = e.d1 < 0x80 && e.d2 < 0x80;
    auto chan = [&]() { return num(ch); };
    n.fields.push_back(field("offset", e.offset - data));
    if (e.is_note()) {
      n.fields.push_back(field("type", "note"));
      n.fields.push_back(field("channel", ch));
      n.fields.push_back(field("key", e.d1));
      n.fields.push_back(field("note", note_name(e.d1 & 0x7F)));
      n.fields.push_back(field("velocity", e.d2));
      n.fields.push_back(field("duration", e.duration));
      // The comment counts channels from 1, while the statement and the fields keep the index from
      // 0: status 93 is channel 4 in the comment and `note 3` in the statement.
      what = "note " + note_name(e.d1 & 0x7F) + " on channel " + num(ch + 1u) + ", velocity " + num(e.d2) + ", " +
             num(e.duration) + " ticks (" + seconds(note_ticks(e.duration)) + ")";
      if (kind == 0x80) what += "; status 0x8" + std::string(1, "0123456789ABCDEF"[ch]) + " is read as a note-on";
      // The assembler writes `note` with status 0x90 only, so a note with status 0x80 has to be
      // raw. The duration starts after the status, key and velocity, hence the 3.
      if (kind == 0x90 && data_ok && vlq_is(p + 3, e.length - 3, e.duration))
        statement = "note " + chan() + " " + num(e.d1) + " " + num(e.d2) + " " + num(e.duration);
    } else if (e.status < 0xF0) {
      n.fields.push_back(field("channel", ch));
      switch (kind) {
        case 0xA0:
          n.fields.push_back(field("type", "key pressure"));
          what = "key pressure " + note_name(e.d1 & 0x7F) + " " + num(e.d2);
          statement = "keypressure " + chan() + " " + num(e.d1) + " " + num(e.d2);
          break;
        case 0xB0:
          n.fields.push_back(field("type", "controller"));
          n.fields.push_back(field("controller", e.d1));
          n.fields.push_back(field("name", controller_name(e.d1)));
          n.fields.push_back(field("value", e.d2));
          what = is_sequencer_controller(e.d1) ? meaning(e.d1, e.d2) : controller_name(e.d1) + " " + num(e.d2);
          statement = "cc " + chan() + " " + num(e.d1) + " " + num(e.d2);
          break;
        case 0xC0:
          n.fields.push_back(field("type", "program"));
          n.fields.push_back(field("program", e.d1));
          what = "program " + num(e.d1);
          statement = "program " + chan() + " " + num(e.d1);
          break;
        case 0xD0:
          n.fields.push_back(field("type", "channel pressure"));
          what = "channel pressure " + num(e.d1);
          statement = "pressure " + chan() + " " + num(e.d1);
          break;
        default: {
          n.fields.push_back(field("type", "pitch bend"));
          // The first data byte holds the low 7 bits and the second the high 7, with 8192 as the
          // centre: 00 40 gives 64 * 128 - 8192 = 0.
          const int bend = ((e.d2 & 0x7F) << 7 | (e.d1 & 0x7F)) - 8192;
          n.fields.push_back({"bend", std::to_string(bend), true});
          what = "pitch bend " + std::to_string(bend);
          statement = "bend " + chan() + " " + num(e.d1) + " " + num(e.d2);
        }
      }
      what += " on channel " + num(ch + 1u);
      if (!data_ok) statement.clear();
    } else if (e.status == 0xFF) {
      n.fields.push_back(field("type", "meta"));
      n.fields.push_back(field("meta", e.d1));
      const std::uint8_t* d = f_.data() + e.data;
      // The length quantity lies between the two bytes of status and type and the data, so its
      // size is what is left of the event without those.
      const bool minimal = vlq_is(p + 2, e.length - 2 - e.data_length, e.data_length);
      if (e.d1 == meta::kEndOfTrack) {
        what = "end of track";
        if (e.data_length == 0 && minimal) statement = "end";
      } else if (e.d1 == meta::kTempo && e.data_length >= 3) {
        const std::uint32_t usec = be24(d);
        n.fields.push_back(field("usec_per_quarter", usec));
        char bpm[32];
        // A tempo of 0 is shown as 0.00 instead of dividing by zero; 500000 gives 120.00.
        std::snprintf(bpm, sizeof bpm, "%.2f", usec == 0 ? 0.0 : 60e6 / usec);
        what = "tempo " + num(usec) + " us a quarter (" + bpm + " quarters a minute)";
        if (e.data_length == 3 && minimal) statement = "tempo " + num(usec);
      } else if (e.d1 == meta::kTimeSignature && e.data_length >= 2) {
        n.fields.push_back(field("beats", d[0]));
        n.fields.push_back(field("beat_power", d[1]));
        // The second byte is a power of two, so 6 and 3 read as 6/8. Powers of 32 and more are
        // spelled out, as shifting a 64-bit value by 64 or more is undefined.
        what = "time signature " + num(d[0]) + "/" + (d[1] < 32 ? num(1ull << d[1]) : "2^" + num(d[1]));
        if (e.data_length == 4 && d[2] == 0x18 && d[3] == 0x08 && minimal)
          statement = "timesig " + num(d[0]) + " " + num(d[1]);
      } else {
        static const char* const kText[] = {"text", "copyright", "track name", "instrument", "lyric", "marker", "cue"};
        what = e.d1 >= 1 && e.d1 <= 7 ? std::string(kText[e.d1 - 1]) : "meta event " + num(e.d1);
        what += ", " + num(e.data_length) + " bytes: not interpreted";
      }
      // Covers every meta event that has no statement of its own or does not fit it. If the length
      // is not in its shortest form, even `meta` would change the bytes, and the event is left to
      // `raw`.
      if (statement.empty() && minimal)
        statement = "meta " + num(e.d1) + (e.data_length ? " " + byte_list(d, e.data_length) : "");
      n.fields.push_back(field("data", byte_list(d, e.data_length)));
    } else {
      n.fields.push_back(field("type", "system"));
      n.fields.push_back(field("status", e.status));
      what = "system event 0x" + hex2(e.status) + ", " + num(e.data_length) + " data bytes: skipped";
      if (e.status == 0xF0 && vlq_is(p + 1, e.length - 1 - e.data_length, e.data_length))
        statement = "sysex" + (e.data_length ? " " + byte_list(f_.data() + e.data, e.data_length) : "");
    }
    if (statement.empty()) {
      statement = "raw";
      for (std::uint32_t i = 0; i < e.length; ++i) statement += " " + hex2(p[i]);
    }
    n.statement = statement;
    n.comment = place(e.offset - data, tick) + "  " + what;
    return n;
  }

  static std::string meaning(std::uint8_t controller, std::uint8_t value) {
    // The switch-like controllers count as on from 64 to 127. A value of 128 or more, which a
    // damaged file may hold, is described as off.
    const bool on = value >= 64 && value < 128;
    switch (controller) {
      case cc::kLoopStart: return value == 0 ? "loop start, repeating without end" : "loop start, " + num(value) + " passes";
      case cc::kLoopEnd: return on ? "loop end" : "loop end, off: no effect";
      case cc::kLockRequest: return on ? "channel lock request: take a channel" : "channel lock request off: give the channel back";
      case cc::kLockProtect: return on ? "channel lock protection on" : "channel lock protection off";
      case cc::kVoiceProtect: return on ? "voice protection on" : "voice protection off";
      case cc::kIndirectPrefix: return "indirect prefix: the next controller takes byte " + num(value) + " of the indirect-value array";
      case cc::kBeatReset: return "beat reset: beat and bar counting restart";
      case cc::kTrigger: return "trigger: calls the trigger callback with " + num(value);
      default: return controller_name(controller) + " " + num(value);
    }
  }
};

// Builds the tree: each open node stands on the stack until it is left.
class TreeBuilder final : public DumpSink {
 public:
  void enter(const DumpNode& node) override { open_.push_back(node); }
  // The argument is ignored: the copy on the stack is the one that has gathered the children. It
  // moves into its parent, or becomes the root when nothing else is open, so root is complete only
  // after the outermost leave.
  void leave(const DumpNode&) override {
    DumpNode done = std::move(open_.back());
    open_.pop_back();
    if (open_.empty()) root = std::move(done);
    else open_.back().children.push_back(std::move(done));
  }
  DumpNode root;

 private:
  std::vector<DumpNode> open_;
};

}  // namespace

// Each enter pushes two depths, the node's own and that of its content, and each leave pops both,
// so the calls must come in matching pairs. The file node writes no line, which puts its chunks at
// the left margin.
void DumpTextWriter::enter(const DumpNode& n) {
  const int depth = depths_.empty() ? 0 : depths_.back();
  if (n.kind != "file") {
    std::string line(static_cast<std::size_t>(2 * depth), ' ');
    line += n.statement;
    if (!n.comment.empty()) {
      // Pads short statements so that the comments line up; a statement of 40 characters or more
      // is not cut, and its comment just follows it.
      if (line.size() < 40) line.resize(40, ' ');
      line += "  # " + n.comment;
    }
    line += '\n';
    out_ << line;
  }
  // What stands inside a node is one level deeper, except in the file and
  // under a label, and a node's closing line stands at its own depth.
  depths_.push_back(depth);
  depths_.push_back(n.kind == "file" || n.kind == "label" ? depth : depth + 1);
}

void DumpTextWriter::leave(const DumpNode& n) {
  // The depth for the content comes off first, which uncovers the node's own depth for its closing
  // line.
  depths_.pop_back();
  const int depth = depths_.back();
  depths_.pop_back();
  if (!n.closing.empty()) out_ << std::string(static_cast<std::size_t>(2 * depth), ' ') + n.closing + "\n";
}

void replay_dump(const DumpNode& n, DumpSink& sink) {
  // The sink gets each node without its children, as it would from the Dumper directly, so a
  // stored tree gives the same text as a dump written straight out.
  DumpNode head = n;
  head.children.clear();
  sink.enter(head);
  for (const DumpNode& c : n.children) replay_dump(c, sink);
  sink.leave(head);
}

void dump_xmid(const Bytes& file, const std::vector<std::uint32_t>& sequence_forms, const DumpOptions& options,
               DumpSink& sink) {
  Dumper(file, sink).file(sequence_forms, options);
}

void dump_xmid(const Bytes& file, const DumpOptions& options, DumpSink& sink) {
  // The same object first finds the sequences and then walks the file, so the numbers in the dump
  // are those of the driver's search.
  Dumper d(file, sink);
  d.file(d.index(), options);
}

DumpNode dump_xmid(const Bytes& file, const DumpOptions& options) {
  TreeBuilder tree;
  dump_xmid(file, options, tree);
  return std::move(tree.root);
}

std::string dump_text(const DumpNode& root) {
  std::ostringstream out;
  DumpTextWriter writer(out);
  replay_dump(root, writer);
  return out.str();
}

}  // namespace spkdrv::formats
