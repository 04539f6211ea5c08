// Small XMID file images built from named parts: the seeds of the fuzz
// corpus, the files the host-interface target and the soak always lend, and
// the malformed files of the bad-input table.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace spkdrv::fuzz {

using Bytes = std::vector<u8>;

Bytes be32(u32 v);
Bytes vlq(u32 v);
Bytes cat(std::initializer_list<Bytes> parts);

Bytes chunk(const char* id, const Bytes& data);
Bytes container(const char* id, const char* type, const Bytes& inner);

struct Marker {
  u16 id;
  u32 offset;  // from the first byte of the EVNT data
};
Bytes rbrn(const std::vector<Marker>& markers);
// A FORM XMID holding (optionally) TIMB and RBRN chunks, then EVNT.
Bytes form_xmid(const Bytes& events, const std::vector<Marker>& markers = {}, bool timb = false);

// Events.
Bytes note(u8 channel, u8 key, u8 velocity, u32 duration);
Bytes ctrl(u8 channel, u8 controller, u8 value);
Bytes program(u8 channel, u8 p);
Bytes bend(u8 channel, u8 lsb, u8 msb);
Bytes wait(u32 ticks);  // interval bytes adding up to ticks (at least one byte)
Bytes time_signature(u8 beats, u8 pow);
Bytes tempo(u32 us_per_quarter);
Bytes end_of_track();

struct Sample {
  std::string name;
  Bytes bytes;
};

// Well-formed files that between them reach every event kind, every
// sequencer controller, markers, locks and containers.
std::vector<Sample> well_formed_samples();

}  // namespace spkdrv::fuzz
