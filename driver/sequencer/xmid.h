// XMID file layout as the driver reads it in place: IFF chunk headers with
// big-endian lengths, FORM and CAT containers of type "XMID", the chunks of
// one sequence, the RBRN marker table and the encoding of EVNT events.
//
// The host never says how large a file image is, so every walk here is
// bounded: by the container lengths, by 32-bit address wrap, and by the
// platform, which refuses any read outside the block the host lent.
#pragma once

#include "platform/platform.h"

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

struct XmidEvent {
  EventKind kind = EventKind::interval;
  u8 status = 0;
  u8 d1 = 0;           // key, controller, program, meta type, or the interval
  u8 d2 = 0;           // velocity, value, bend MSB
  u32 duration = 0;    // note: ticks, gathered in 32 bits
  u32 data_length = 0; // sysex (mod 65,536) and meta
  HostAddr data = 0;   // sysex and meta: first data byte
  u32 length = 0;      // total length in bytes
};

// The one place that knows the length of every event. Decodes the event at
// pos; false when it does not lie wholly inside [pos, end) or cannot be read.
bool xmid_read_event(Memory& mem, HostAddr pos, HostAddr end, XmidEvent& ev);

// Marker table of an RBRN chunk: 16-bit count at offset 8, then 6-byte
// entries of a 16-bit identifier and a 32-bit offset into the EVNT data.
constexpr u32 kRbrnCount = 8;
constexpr u32 kRbrnEntries = 10;
constexpr u32 kRbrnEntrySize = 6;

bool id_is(const u8 (&id)[4], const char* four);

}  // namespace spkdrv
