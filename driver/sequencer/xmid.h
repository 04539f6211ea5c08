// XMID file layout as the driver reads it in place: IFF chunk headers with
// big-endian lengths, FORM and CAT containers of type "XMID", the chunks of
// one sequence, the RBRN marker table and the encoding of EVNT events.
//
// The host never says how large a file image is, so every walk here is
// bounded: by the container lengths, by 32-bit address wrap, and by the
// platform, which refuses any read outside the block the host lent.
#pragma once

#include "platform/platform.h"
#include "synth/midi.h"

namespace spkdrv {

using Memory = HostMemory<Platform>;

constexpr u32 kChunkHeader = 8;

struct XmidChunks {
  HostAddr timb = 0;
  HostAddr rbrn = 0;
  HostAddr evnt = 0;
};

// Address of the chunk header of FORM XMID number n, or 0.
SPKDRV_COLD HostAddr xmid_find_sequence(Memory& mem, HostAddr file, u32 n);

bool id_is(const u8 (&id)[4], const char* four);

namespace xmid_detail {
constexpr u32 kContainerType = 8;    // offset of a container's type
constexpr u32 kFirstContained = 12;  // offset of its first contained chunk

// a + b, or false when the sum does not fit in 32 bits.
inline bool add_addr(HostAddr a, u32 b, HostAddr& out) {
  HostAddr sum;
  if (__builtin_add_overflow(a, b, &sum)) return false;
  out = sum;
  return true;
}
}  // namespace xmid_detail

// The walk behind xmid_find_sequence: visit(address) is called for the
// sequences in their numbering order (0, 1, 2, ...) until it returns true;
// the address it returned true for, or 0 when the walk ends first. A host
// indexes a whole file in this one walk.
template <typename Visit>
HostAddr xmid_each_sequence(Memory& mem, HostAddr file, Visit&& visit) {
  using xmid_detail::add_addr;
  using xmid_detail::kContainerType;
  using xmid_detail::kFirstContained;
  HostAddr p = file;
  u8 id[4];
  u8 type[4];
  u32 length = 0;
  for (;;) {
    if (!mem.try_id(p, id) || !mem.try_be32(p + 4, length)) return 0;
    const bool form = id_is(id, "FORM");
    if (!form && !id_is(id, "CAT ")) return 0;
    if (!mem.try_id(p + kContainerType, type)) return 0;
    if (id_is(type, "XMID")) {
      if (form) return visit(p) ? p : 0;
      break;
    }
    // A container of another type ahead of the sequences is skipped whole.
    HostAddr next;
    if (!add_addr(p, kChunkHeader, next) || !add_addr(next, length, next)) return 0;
    p = next;
  }

  // CAT XMID: the contained chunks of type XMID, going on only while the
  // chunk after a skipped one still begins inside the CAT's data.
  i64 remaining = static_cast<i64>(as_i32(length - 5));
  HostAddr q = p + kFirstContained;
  for (;;) {
    if (!mem.try_id(q + kContainerType, type)) return 0;
    if (id_is(type, "XMID") && visit(q)) return q;
    u32 len = 0;
    if (!mem.try_be32(q + 4, len)) return 0;
    const u64 size = static_cast<u64>(kChunkHeader) + len;
    remaining -= static_cast<i64>(size);
    if (remaining < 0) return 0;
    HostAddr next;
    if (size > 0xFFFFFFFFull || !add_addr(q, static_cast<u32>(size), next)) return 0;
    q = next;
  }
}

// Scans the chunks of the FORM XMID at form, up to the first "EVNT" chunk and
// no further than the end of the FORM. False when no "EVNT" chunk lies there.
SPKDRV_COLD bool xmid_scan_chunks(Memory& mem, HostAddr form, XmidChunks& out);

// One past the last byte of the EVNT data of the chunk at evnt (saturated at
// the top of the address space). 0 when the header cannot be read.
HostAddr xmid_evnt_end(Memory& mem, HostAddr evnt);

enum class EventKind : u8 { interval, note, key_pressure, controller, program, channel_pressure, pitch_bend, sysex, meta };

// Filled in by xmid_read_event: kind, status, d1, d2 and length always, the
// other fields for the kinds they belong to.
struct XmidEvent {
  EventKind kind;
  u8 status;
  u8 d1;           // key, controller, program, meta type, or the interval
  u8 d2;           // velocity, value, bend MSB; 0 where the event has none
  u32 duration;    // note: ticks, gathered in 32 bits
  u32 data_length; // sysex (mod 65,536) and meta
  HostAddr data;   // sysex and meta: first data byte
  u32 length;      // total length in bytes
};

namespace xmid_detail {
// Variable-length quantity: 7 bits a byte, most significant group first,
// gathered in 32 bits (bits pushed out of the top are lost). False when it
// runs past end or cannot be read.
inline bool read_vlq(Memory& mem, HostAddr& pos, HostAddr end, u32& value) {
  // The first byte apart: most quantities end there.
  value = 0;
  u8 b;
  if (pos >= end || !mem.try_u8(pos, b)) return false;
  ++pos;
  value = b & 0x7Fu;
  while ((b & 0x80) != 0) {
    if (pos >= end || !mem.try_u8(pos, b)) return false;
    ++pos;
    value = (value << 7) | (b & 0x7Fu);
  }
  return true;
}

}  // namespace xmid_detail

// A channel event (status 0x80-0xEF) at pos, its status byte already read
// (status may also be just its class, the low four bits clear):
// its data bytes (d2 is 0 where the event has only one) and, for a note, its
// duration; next is one past the event. False when it does not lie wholly
// inside [pos, end) or cannot be read.
inline bool xmid_channel_event(Memory& mem, HostAddr pos, HostAddr end, u8 status, u8& d1, u8& d2, u32& duration,
                               HostAddr& next) {
  const u32 bytes = midi::message_bytes(status);
  d2 = 0;
  if (end - pos < bytes || !mem.try_u8(pos + 1, d1)) return false;
  if (bytes == 3 && !mem.try_u8(pos + 2, d2)) return false;
  next = pos + bytes;
  duration = 0;
  if (status < midi::kKeyPressure) return xmid_detail::read_vlq(mem, next, end, duration);
  return true;
}

// Kind of the event that begins with the byte status.
constexpr EventKind xmid_event_kind(u8 status) {
  if (status < midi::kStatusBit) return EventKind::interval;
  switch (midi::status_class(status)) {
    case midi::kNoteOff:
    case midi::kNoteOn: return EventKind::note;
    case midi::kKeyPressure: return EventKind::key_pressure;
    case midi::kControlChange: return EventKind::controller;
    case midi::kProgramChange: return EventKind::program;
    case midi::kChannelPressure: return EventKind::channel_pressure;
    case midi::kPitchBend: return EventKind::pitch_bend;
    default: return status < midi::kMeta ? EventKind::sysex : EventKind::meta;
  }
}

// A system event (status 0xF0-0xFF) at pos, its status byte already read:
// kind, d1 (a meta event's type), data, data_length and length. False when
// it does not lie wholly inside [pos, end) or cannot be read.
inline bool xmid_system_event(Memory& mem, HostAddr pos, HostAddr end, u8 status, XmidEvent& ev) {
  HostAddr at = pos + 1;
  ev.status = status;
  ev.d1 = 0;
  ev.d2 = 0;
  if (status < midi::kMeta) {
    ev.kind = EventKind::sysex;
    u32 length = 0;
    if (!xmid_detail::read_vlq(mem, at, end, length)) return false;
    ev.data_length = length & 0xFFFFu;  // a system event's length is gathered in 16 bits
  } else {
    ev.kind = EventKind::meta;
    if (at >= end || !mem.try_u8(at, ev.d1)) return false;
    ++at;
    if (!xmid_detail::read_vlq(mem, at, end, ev.data_length)) return false;
  }
  ev.data = at;
  if (end - at < ev.data_length) return false;
  ev.length = at + ev.data_length - pos;
  return true;
}

// The one place that knows the length of every event (through the two
// readers above). Decodes the event at pos; false when it does not lie
// wholly inside [pos, end) or cannot be read.
inline bool xmid_read_event(Memory& mem, HostAddr pos, HostAddr end, XmidEvent& ev) {
  if (pos >= end) return false;
  u8 status;
  if (!mem.try_u8(pos, status)) return false;
  if (status >= midi::kSystem) return xmid_system_event(mem, pos, end, status, ev);
  ev.status = status;
  ev.kind = xmid_event_kind(status);
  ev.d1 = status;
  ev.d2 = 0;
  HostAddr next = pos + 1;
  if (status >= midi::kStatusBit && !xmid_channel_event(mem, pos, end, status, ev.d1, ev.d2, ev.duration, next))
    return false;
  ev.length = next - pos;
  return true;
}

// Marker table of an RBRN chunk: 16-bit count at offset 8, then 6-byte
// entries of a 16-bit identifier and a 32-bit offset into the EVNT data.
constexpr u32 kRbrnCount = 8;
constexpr u32 kRbrnEntries = 10;
constexpr u32 kRbrnEntrySize = 6;

}  // namespace spkdrv
