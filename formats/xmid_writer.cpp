/*
 * Builds XMID files in two steps. EventStream collects the events of one sequence while keeping
 * its current tick, so a caller moves the time forward first and then adds what happens at that
 * time. append_form then wraps the finished bytes in chunks, and write_xmid joins the forms. Chunk
 * lengths are patched in after the contents, so an inner chunk is closed before the one around it.
 */
#include "formats/xmid_writer.h"

#include "formats/smf.h"

namespace spkdrv::formats {

namespace {

// Opens a chunk; close_chunk fills its length.
std::size_t open_chunk(Bytes& out, const char (&id)[5]) {
  // Returns an index, not a pointer, because later appends may reallocate the buffer.
  const std::size_t at = out.size();
  out.insert(out.end(), id, id + 4);
  append_be32(out, 0);
  return at;
}
// The length leaves out the 8 header bytes: an INFO chunk opened at 12 with a 2-byte count ends at
// 22, and 22 - 12 - 8 = 2.
void close_chunk(Bytes& out, std::size_t at) { put_be32(out, at + 4, static_cast<std::uint32_t>(out.size() - at - 8)); }

void append_form(Bytes& out, const XmidSequence& s) {
  const std::size_t form = open_chunk(out, "FORM");
  out.insert(out.end(), {'X', 'M', 'I', 'D'});
  const std::size_t timb = open_chunk(out, "TIMB");
  append_le16(out, static_cast<std::uint32_t>(s.timbres.size()));
  for (const XmidTimbre& t : s.timbres) out.insert(out.end(), {t.patch, t.bank});
  close_chunk(out, timb);
  if (!s.markers.empty()) {
    const std::size_t rbrn = open_chunk(out, "RBRN");
    append_le16(out, static_cast<std::uint32_t>(s.markers.size()));
    for (const XmidMarker& m : s.markers) {
      // Marker fields are little-endian, unlike the big-endian chunk lengths.
      append_le16(out, m.id);
      append_le32(out, m.offset);
    }
    close_chunk(out, rbrn);
  }
  const std::size_t evnt = open_chunk(out, "EVNT");
  out.insert(out.end(), s.events.begin(), s.events.end());
  close_chunk(out, evnt);
  close_chunk(out, form);
}

}  // namespace

void append_interval(Bytes& out, std::uint64_t ticks) {
  // An exact multiple leaves no rest byte: 254 ticks give 7F 7F.
  for (; ticks >= kMaxIntervalByte; ticks -= kMaxIntervalByte) out.push_back(kMaxIntervalByte);
  if (ticks > 0) out.push_back(static_cast<std::uint8_t>(ticks));
}

void EventStream::wait_until(std::uint64_t tick) {
  // Interval bytes cannot go back in time, and the unsigned difference below would wrap, so an
  // earlier tick writes nothing.
  if (tick <= tick_) return;
  append_interval(bytes_, tick - tick_);
  tick_ = tick;
}

void EventStream::note(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity, std::uint32_t duration) {
  bytes_.insert(bytes_.end(), {static_cast<std::uint8_t>(0x90 | (channel & 0x0F)), key, velocity});
  // The duration travels with the note and does not move tick_; a later event still needs its own
  // wait.
  append_vlq(bytes_, duration);
}

void EventStream::channel(std::uint8_t status, std::uint8_t d1, std::uint8_t d2) {
  bytes_.push_back(status);
  bytes_.push_back(d1);
  if (channel_data_bytes(status) == 2) bytes_.push_back(d2);
}

void EventStream::meta(std::uint8_t type, const std::uint8_t* data, std::uint32_t size) {
  bytes_.insert(bytes_.end(), {0xFF, type});
  append_vlq(bytes_, size);
  bytes_.insert(bytes_.end(), data, data + size);
}

void EventStream::sysex(const std::uint8_t* data, std::uint32_t size) {
  bytes_.push_back(0xF0);
  append_vlq(bytes_, size);
  bytes_.insert(bytes_.end(), data, data + size);
}

void EventStream::end() { bytes_.insert(bytes_.end(), {0xFF, meta::kEndOfTrack, 0x00}); }

Bytes write_xmid_forms(const std::vector<Bytes>& forms) {
  if (forms.size() == 1) return forms[0];
  Bytes out;
  const std::size_t xdir = open_chunk(out, "FORM");
  out.insert(out.end(), {'X', 'D', 'I', 'R'});
  const std::size_t info = open_chunk(out, "INFO");
  append_le16(out, static_cast<std::uint32_t>(forms.size()));
  close_chunk(out, info);
  // Closed before CAT opens, so the two chunks stand side by side.
  close_chunk(out, xdir);
  const std::size_t cat = open_chunk(out, "CAT ");
  out.insert(out.end(), {'X', 'M', 'I', 'D'});
  for (const Bytes& f : forms) out.insert(out.end(), f.begin(), f.end());
  close_chunk(out, cat);
  return out;
}

Bytes write_xmid(const std::vector<XmidSequence>& sequences) {
  std::vector<Bytes> forms(sequences.size());
  for (std::size_t i = 0; i < sequences.size(); ++i) append_form(forms[i], sequences[i]);
  return write_xmid_forms(forms);
}

}  // namespace spkdrv::formats
