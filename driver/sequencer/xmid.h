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
  value = 0;
  for (;;) {
    if (pos >= end) return false;
    u8 b;
    if (!mem.try_u8(pos, b)) return false;
    ++pos;
    value = (value << 7) | (b & 0x7Fu);
    if ((b & 0x80) == 0) return true;
  }
}

}  // namespace xmid_detail

// The one place that knows the length of every event. Decodes the event at
// pos; false when it does not lie wholly inside [pos, end) or cannot be read.
// In the header so that the interpreter's loop reads events without a call.
inline bool xmid_read_event(Memory& mem, HostAddr pos, HostAddr end, XmidEvent& ev) {
  if (pos >= end) return false;
  u8 status;
  if (!mem.try_u8(pos, status)) return false;
  ev.status = status;
  ev.d1 = 0;
  ev.d2 = 0;
  HostAddr at = pos + 1;
  auto data_byte = [&](u8& b) {
    if (at >= end || !mem.try_u8(at, b)) return false;
    ++at;
    return true;
  };

  if (status < midi::kStatusBit) {
    ev.kind = EventKind::interval;
    ev.d1 = status;
  } else if (status < midi::kKeyPressure) {  // note-on or note-off: key, velocity, duration
    ev.kind = EventKind::note;
    if (!data_byte(ev.d1) || !data_byte(ev.d2) || !xmid_detail::read_vlq(mem, at, end, ev.duration)) return false;
  } else if (status < midi::kSystem) {
    switch (midi::status_class(status)) {
      case midi::kKeyPressure: ev.kind = EventKind::key_pressure; break;
      case midi::kControlChange: ev.kind = EventKind::controller; break;
      case midi::kProgramChange: ev.kind = EventKind::program; break;
      case midi::kChannelPressure: ev.kind = EventKind::channel_pressure; break;
      default: ev.kind = EventKind::pitch_bend; break;
    }
    const bool one_byte = ev.kind == EventKind::program || ev.kind == EventKind::channel_pressure;
    if (!data_byte(ev.d1)) return false;
    if (!one_byte && !data_byte(ev.d2)) return false;
  } else if (status < midi::kMeta) {
    ev.kind = EventKind::sysex;
    u32 length = 0;
    if (!xmid_detail::read_vlq(mem, at, end, length)) return false;
    ev.data_length = length & 0xFFFFu;  // a system event's length is gathered in 16 bits
    ev.data = at;
    if (end - at < ev.data_length) return false;
    at += ev.data_length;
  } else {
    ev.kind = EventKind::meta;
    if (!data_byte(ev.d1)) return false;
    if (!xmid_detail::read_vlq(mem, at, end, ev.data_length)) return false;
    ev.data = at;
    if (end - at < ev.data_length) return false;
    at += ev.data_length;
  }
  ev.length = at - pos;
  return true;
}



// Marker table of an RBRN chunk: 16-bit count at offset 8, then 6-byte
// entries of a 16-bit identifier and a 32-bit offset into the EVNT data.
constexpr u32 kRbrnCount = 8;
constexpr u32 kRbrnEntries = 10;
constexpr u32 kRbrnEntrySize = 6;

bool id_is(const u8 (&id)[4], const char* four);

}  // namespace spkdrv
