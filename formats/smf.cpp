/*
 * Turns the bytes of a Standard MIDI File into an Smf and an Smf back into bytes. Reading goes
 * from read_smf to Reader::run, which checks the header and walks the chunks, handing each MTrk to
 * track(), which appends one SmfTrack of events with absolute ticks. Meta and SysEx payloads of
 * all tracks share one pool, and events refer to it by index, so an event means nothing without
 * its Smf. Departures from the rules that are tolerated are recorded in smf.lenient, the rest
 * throw. write_smf goes the other way, turning absolute ticks back into delta times.
 */
#include "formats/smf.h"

#include <string>

namespace spkdrv::formats {

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

// Serves a single run: events_ counts across all tracks and is not reset. It borrows the bytes,
// which must outlive the call to run().
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), size_(size) {}

  Smf run() {
    Smf smf;
    if (size_ < 14) fail("the file ends inside the 14-byte MThd header", size_);
    if (!id_is(p_, "MThd")) fail("not a Standard MIDI File: no \"MThd\" header", 0);
    const std::uint32_t header_length = be32(p_ + 4);
    if (header_length < 6) fail("MThd length " + num(header_length) + " is below 6", 4);
    // The subtraction cannot wrap, because at least 14 bytes are known to be there.
    if (header_length > size_ - 8) fail("MThd length " + num(header_length) + " runs past the end of the file", 4);
    smf.format = static_cast<std::uint16_t>(be16(p_ + 8));
    if (smf.format > 2) fail("format " + num(smf.format) + " is not 0, 1 or 2", 8);
    const std::uint32_t tracks = be16(p_ + 10);
    if (tracks == 0) fail("the header announces no tracks", 10);
    smf.division = division(be16(p_ + 12));

    // A header longer than 6 bytes is accepted and its extra bytes are skipped.
    std::size_t pos = 8 + std::size_t{header_length};
    while (smf.tracks.size() < tracks) {
      if (pos >= size_) {
        if (smf.tracks.empty()) fail("no MTrk chunk", pos);
        fail("the header announces " + num(tracks) + " tracks, the file holds " + num(smf.tracks.size()), pos);
      }
      if (size_ - pos < 8) fail("the file ends inside a chunk header", pos);
      std::size_t length = be32(p_ + pos + 4);
      // Comparing against the bytes left, instead of adding length to pos, keeps a huge length
      // from overflowing the sum.
      if (length > size_ - pos - 8) {
        // Only the last announced MTrk may overrun. With 3 tracks announced, that is the MTrk met
        // when 2 are already stored; an earlier track or another kind of chunk fails.
        if (!id_is(p_ + pos, "MTrk") || smf.tracks.size() + 1 != tracks)
          fail("chunk length " + num(length) + " runs past the end of the file", pos + 4);
        // The last track: its events end where the file does.
        smf.lenient.length_past_end = true;
        smf.lenient.length_offset = static_cast<std::uint32_t>(pos + 4);
        length = size_ - pos - 8;
      }
      // Chunks of other types are stepped over and do not count towards the announced tracks.
      if (id_is(p_ + pos, "MTrk")) track(smf, pos, pos + 8 + length);
      pos += 8 + length;
    }
    return smf;
  }

 private:
  const std::uint8_t* p_;
  std::size_t size_;
  std::size_t events_ = 0;

  [[noreturn]] static void fail(const std::string& message, std::size_t offset) {
    throw FormatError(message, offset);
  }

  SmfDivision division(std::uint32_t word) const {
    SmfDivision d;
    if ((word & 0x8000) == 0) {
      if (word == 0) fail("division 0: no ticks per quarter note", 12);
      d.ppqn = static_cast<std::uint16_t>(word);
      return d;
    }
    d.smpte = true;
    // For example, word 0xE728 has the high byte 231, giving 256 - 231 = 25 frames, and the low
    // byte gives 40 ticks a frame.
    d.frames = static_cast<std::uint8_t>(256 - (word >> 8));  // negative frame rate in the high byte
    d.ticks_per_frame = static_cast<std::uint8_t>(word);
    if (d.frames != 24 && d.frames != 25 && d.frames != 29 && d.frames != 30)
      fail("SMPTE division with " + num(d.frames) + " frames a second (24, 25, 29 or 30)", 12);
    if (d.ticks_per_frame == 0) fail("SMPTE division with 0 ticks a frame", 13);
    return d;
  }

  // A variable-length quantity of at most four bytes, inside [pos, end).
  std::uint32_t vlq(std::size_t& pos, std::size_t end) const {
    const std::size_t start = pos;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos >= end) fail("the track ends inside a variable-length quantity", start);
      const std::uint8_t b = p_[pos++];
      // Seven bits a byte, highest first: 0x81 0x48 gives 1 * 128 + 72 = 200. Four bytes hold at
      // most 0x0FFFFFFF, so v cannot overflow.
      v = v << 7 | (b & 0x7Fu);
      if ((b & 0x80) == 0) return v;
    }
    fail("variable-length quantity longer than four bytes", start);
  }

  void track(Smf& smf, std::size_t header, std::size_t end) {
    SmfTrack t;
    t.offset = static_cast<std::uint32_t>(header);
    std::size_t pos = header + 8;
    std::uint64_t tick = 0;
    // Local to the track, so running status never carries over from one track to the next. Zero
    // means none is set yet.
    std::uint8_t running = 0;
    bool after_data_event = false;  // a meta or SysEx event since the last channel message
    // Every event takes at least two bytes (its delta time and one more).
    t.events.reserve(std::min((end - std::min(pos, end)) / 2, kMaxSmfEvents + 1 - std::min(events_, kMaxSmfEvents)));
    while (pos < end) {
      const std::size_t at = pos;
      tick += vlq(pos, end);
      // The sum is kept in 64 bits so that passing the 32-bit range is seen here instead of
      // wrapping.
      if (tick > 0xFFFFFFFFu) fail("the track runs past tick 2^32", at);
      if (pos >= end) {
        // A length past the end of the file may leave a last delta time
        // without its event: nothing is lost.
        if (smf.lenient.length_past_end && end == size_) break;
        fail("the track ends after a delta time, without an event", at);
      }
      if (++events_ > kMaxSmfEvents) fail("more than " + num(kMaxSmfEvents) + " events", at);
      SmfEvent e;
      e.tick = static_cast<std::uint32_t>(tick);
      e.offset = static_cast<std::uint32_t>(pos);
      std::uint8_t status = p_[pos];
      // With running status, pos stays on this byte, which is then read below as the first data
      // byte of the message.
      if (status < 0x80) {
        if (running == 0) fail("data byte 0x" + hex(status) + " without a status byte (running status unset)", pos);
        if (after_data_event && smf.lenient.running_status_after_meta++ == 0)
          smf.lenient.first_running_status_offset = static_cast<std::uint32_t>(pos);
        status = running;
      } else {
        ++pos;
      }
      e.status = status;
      if (status < 0xF0) {
        running = status;
        after_data_event = false;
        const std::size_t n = channel_data_bytes(status);
        // This check must come before the data bytes are read; since n is at least 1, it covers
        // the read of d1 too.
        if (end - pos < n) fail("the track ends inside a channel message", e.offset);
        for (std::size_t i = 0; i < n; ++i)
          if (p_[pos + i] >= 0x80)
            fail("data byte 0x" + hex(p_[pos + i]) + " of a channel message has bit 7 set", pos + i);
        e.d1 = p_[pos];
        e.d2 = n == 2 ? p_[pos + 1] : 0;
        pos += n;
      } else if (status == 0xFF || status == 0xF0 || status == 0xF7) {
        after_data_event = true;  // the rules cancel running status here; players keep it
        if (status == 0xFF) {
          if (pos >= end) fail("the track ends inside a meta event", e.offset);
          e.d1 = p_[pos++];
        }
        const std::uint32_t length = vlq(pos, end);
        if (length > end - pos) fail("event data of " + num(length) + " bytes runs past the end of the track", e.offset);
        if (status == 0xFF && e.d1 == meta::kEndOfTrack) {
          t.end_tick = e.tick;
          // End-of-Track is not stored, so the count taken for it above is given back and the
          // limit applies to stored events only.
          --events_;
          smf.tracks.push_back(std::move(t));
          return;  // anything after End-of-Track is not part of the track
        }
        // An index, not a pointer, since the pool may reallocate as later events are added.
        e.data = static_cast<std::uint32_t>(smf.pool.size());
        e.size = length;
        smf.pool.insert(smf.pool.end(), p_ + pos, p_ + pos + length);
        pos += length;
      } else {
        fail("status byte 0x" + hex(status) + " cannot stand in a MIDI file", e.offset);
      }
      t.events.push_back(e);
    }
    t.end_tick = static_cast<std::uint32_t>(tick);  // no End-of-Track: the track ends with its last event
    ++smf.lenient.tracks_without_end;
    smf.tracks.push_back(std::move(t));
  }

  static std::string hex(std::uint8_t b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    return {kHex[b >> 4], kHex[b & 0xF]};
  }
};

}  // namespace

namespace {

// The length of the UTF-8 sequence at s[i] (its first byte taken), or 0
// when none starts there: no overlong forms, surrogates or code points past
// U+10FFFF.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
  // Starting at 0xC2 leaves out 0xC0 and 0xC1, which could only begin overlong forms. The narrowed
  // second-byte ranges below do the same for 0xE0 and 0xF0, and shut out surrogates after 0xED and
  // values past U+10FFFF after 0xF4.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
  else return 0;
  if (s.size() - i < n) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string midi_text(std::string_view raw) {
  bool utf8 = true;
  // One bad sequence makes the whole text Latin-1; the two readings are never mixed within a
  // string.
  for (std::size_t i = 0; i < raw.size() && utf8;) {
    const std::size_t n = utf8_length(raw, i);
    utf8 = n > 0;
    i += n;
  }
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // Bytes 0x80 to 0x9F are controls in Latin-1 only; in UTF-8 they are continuation bytes, and
    // dropping them would break characters.
    if (c < 0x20 || c == 0x7F || (!utf8 && c >= 0x80 && c < 0xA0)) continue;  // control characters
    if (utf8 || c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 values equal their code points, so two bytes are enough: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Expects a channel status, 0x80 to 0xEF; program change (0xC0) and channel pressure (0xD0) are
// the kinds with one data byte.
std::size_t channel_data_bytes(std::uint8_t status) {
  const std::uint8_t kind = status & 0xF0;
  return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

// t must name an existing track, and bytes must not point into pool, which may move while it
// grows. Calls for a track should come in tick order, because nothing here sorts the events.
void Smf::add_data_event(std::size_t t, std::uint32_t tick, std::uint8_t status, std::uint8_t type,
                         const std::uint8_t* bytes, std::size_t size) {
  SmfEvent e;
  e.tick = tick;
  e.status = status;
  e.d1 = type;
  e.data = static_cast<std::uint32_t>(pool.size());
  e.size = static_cast<std::uint32_t>(size);
  pool.insert(pool.end(), bytes, bytes + size);
  tracks[t].events.push_back(e);
}

Smf read_smf(const std::uint8_t* data, std::size_t size) { return Reader(data, size).run(); }

Bytes write_smf(const Smf& smf) {
  Bytes out{'M', 'T', 'h', 'd'};
  append_be32(out, 6);
  append_be16(out, smf.format);
  append_be16(out, static_cast<std::uint32_t>(smf.tracks.size()));
  const SmfDivision& d = smf.division;
  // The inverse of Reader::division: 25 frames and 40 ticks give 231 << 8 | 40 = 0xE728.
  append_be16(out, d.smpte ? static_cast<std::uint32_t>((256 - d.frames) << 8 | d.ticks_per_frame) : d.ppqn);
  for (const SmfTrack& t : smf.tracks) {
    const std::size_t header = out.size();
    out.insert(out.end(), {'M', 'T', 'r', 'k', 0, 0, 0, 0});
    std::uint32_t tick = 0;
    for (const SmfEvent& e : t.events) {
      // Ticks within a track must not decrease, or this unsigned difference wraps to a huge delta.
      append_vlq(out, e.tick - tick);
      tick = e.tick;
      out.push_back(e.status);
      if (e.is_channel()) {
        out.push_back(e.d1);
        if (channel_data_bytes(e.status) == 2) out.push_back(e.d2);
        continue;
      }
      if (e.status == 0xFF) out.push_back(e.d1);
      append_vlq(out, e.size);
      out.insert(out.end(), smf.data(e), smf.data(e) + e.size);
    }
    append_vlq(out, t.end_tick > tick ? t.end_tick - tick : 0);
    out.insert(out.end(), {0xFF, meta::kEndOfTrack, 0});
    // The length is known only now, so it replaces the four zero bytes written after MTrk. It
    // leaves out the 8 header bytes but includes the End-of-Track.
    put_be32(out, header + 4, static_cast<std::uint32_t>(out.size() - header - 8));
  }
  return out;
}

}  // namespace spkdrv::formats
