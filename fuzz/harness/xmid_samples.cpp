/*
 * Builds XMID images in memory from the inside out: small helpers return the bytes of single
 * events, cat joins them, and chunk and container wrap the result with an identifier and a length.
 * Builders share no state and return new vectors, so an inner part is complete before the
 * enclosing length is taken from its size. Arguments are not range checked: callers keep channels
 * within 0 to 15 and data bytes below 128. The sample list at the end combines these parts into
 * whole files, whose order other code depends on.
 */
#include "harness/xmid_samples.h"

#include "sequencer/meta_events.h"
#include "synth/midi.h"

namespace spkdrv::fuzz {

// Chunk lengths are stored high byte first, unlike the marker fields in rbrn, which are low byte
// first.
Bytes be32(u32 v) { return {lo8(v >> 24), lo8(v >> 16), lo8(v >> 8), lo8(v)}; }

// Seven bits per byte, highest group first, with the top bit set on all but the last byte. 500 = 3
// * 128 + 116 becomes 0x83 0x74, and 0 still gives one byte.
Bytes vlq(u32 v) {
  Bytes out{lo8(v & 0x7F)};
  for (v >>= 7; v != 0; v >>= 7) out.insert(out.begin(), lo8(0x80 | (v & 0x7F)));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length leaves out the eight header bytes, and no pad byte follows data of odd length. id
// must have at least four characters.
Bytes chunk(const char* id, const Bytes& data) {
  return cat({Bytes(id, id + 4), be32(static_cast<u32>(data.size())), data});
}

// The type counts as data, so the stored length is that of inner plus 4.
Bytes container(const char* id, const char* type, const Bytes& inner) {
  return chunk(id, cat({Bytes(type, type + 4), inner}));
}

// A two-byte count, then six bytes per marker: two for the id and four for the offset, so three
// markers take 20 bytes.
Bytes rbrn(const std::vector<Marker>& markers) {
  const u32 count = static_cast<u32>(markers.size());
  Bytes data{lo8(count), lo8(count >> 8)};
  for (const Marker& m : markers) {
    const Bytes e{lo8(m.id), lo8(m.id >> 8), lo8(m.offset), lo8(m.offset >> 8), lo8(m.offset >> 16), lo8(m.offset >> 24)};
    data.insert(data.end(), e.begin(), e.end());
  }
  return chunk("RBRN", data);
}

// TIMB and RBRN go ahead of EVNT; without markers the RBRN chunk is left out altogether, not
// written with a count of 0.
Bytes form_xmid(const Bytes& events, const std::vector<Marker>& markers, bool timb) {
  Bytes inner;
  if (timb) inner = chunk("TIMB", {2, 0, 68, 0, 48, 0});
  if (!markers.empty()) inner = cat({inner, rbrn(markers)});
  return container("FORM", "XMID", cat({inner, chunk("EVNT", events)}));
}

// The duration travels with the note, so no separate note-off is needed. note(1, 60, 100, 500)
// gives 0x91 0x3C 0x64 0x83 0x74.
Bytes note(u8 channel, u8 key, u8 velocity, u32 duration) {
  return cat({{lo8(0x90 | channel), key, velocity}, vlq(duration)});
}
Bytes ctrl(u8 channel, u8 controller, u8 value) { return {lo8(0xB0 | channel), controller, value}; }
Bytes program(u8 channel, u8 p) { return {lo8(0xC0 | channel), p}; }
Bytes bend(u8 channel, u8 lsb, u8 msb) { return {lo8(0xE0 | channel), lsb, msb}; }

// An interval byte must stay below 0x80, or it would read as a status byte, so longer waits are
// split: 300 becomes 127, 127, 46. A wait of 0 still writes one zero byte.
Bytes wait(u32 ticks) {
  Bytes out;
  while (ticks > 127) {
    out.push_back(127);
    ticks -= 127;
  }
  out.push_back(lo8(ticks));
  return out;
}

// The lower number of the signature is 2 to the power pow: (4, 2) is 4/4 and (3, 3) is 3/8.
Bytes time_signature(u8 beats, u8 pow) { return {midi::kMeta, meta::kTimeSignature, 0x04, beats, pow, 24, 8}; }
// Microseconds per quarter note in 24 bits, so higher bits are dropped; 500000 is stored as 0x07
// 0xA1 0x20.
Bytes tempo(u32 us) { return {midi::kMeta, meta::kTempo, 0x03, lo8(us >> 16), lo8(us >> 8), lo8(us)}; }
Bytes end_of_track() { return {midi::kMeta, meta::kEndOfTrack, 0x00}; }

namespace {

// Four notes a bar, walking through the eight keys and starting over every second bar. Each note
// sounds for 50 of its 60 ticks, leaving a gap of 10 before the next.
Bytes melody(u8 channel, u32 bars) {
  Bytes out = cat({time_signature(4, 2), tempo(500000), program(channel, 68), ctrl(channel, 7, 100)});
  const u8 keys[8] = {60, 62, 64, 65, 67, 69, 71, 72};
  for (u32 b = 0; b < bars; ++b)
    for (u32 i = 0; i < 4; ++i) out = cat({out, note(channel, keys[(b * 4 + i) % 8], 100, 50), wait(60)});
  return out;
}

}  // namespace

// make_seeds.cpp picks samples by position (loops is 1, markers 2, locks 3, collection 6), so new
// ones belong at the end.
std::vector<Sample> well_formed_samples() {
  std::vector<Sample> out;

  out.push_back({"melody", form_xmid(cat({melody(1, 2), end_of_track()}), {}, true)});

  // Nested loops, an indirect loop count, triggers and a beat reset.
  out.push_back({"loops", form_xmid(cat({time_signature(3, 3), ctrl(1, 116, 3), note(1, 64, 90, 20), wait(30),
                                         ctrl(1, 116, 2), ctrl(1, 119, 7), note(1, 67, 90, 10), wait(15),
                                         ctrl(1, 117, 127), ctrl(1, 115, 2), ctrl(1, 116, 0), note(1, 69, 90, 5),
                                         wait(10), ctrl(1, 115, 3), ctrl(1, 117, 0), ctrl(1, 117, 127),
                                         ctrl(1, 118, 0), ctrl(1, 119, 200), ctrl(1, 117, 127), wait(5),
                                         end_of_track()}))});

  // Markers, one of them pointing past the end of the events.
  {
    const Bytes a = cat({note(1, 60, 100, 30), wait(40)});
    const Bytes b = cat({note(1, 72, 100, 30), wait(40)});
    const Bytes ev = cat({a, b, ctrl(1, 116, 0), note(1, 48, 80, 10), wait(20), ctrl(1, 117, 127), end_of_track()});
    // The size of a is 5 (a four-byte note and one interval byte), so marker 2 lands exactly on
    // the first event of b. Offset 0xFFFF is far beyond this short event data, and id 0x103 needs
    // both id bytes.
    out.push_back({"markers", form_xmid(ev, {{1, 0}, {2, static_cast<u32>(a.size())}, {0x103, 0}, {9, 0xFFFF}})});
  }

  // Locks, protections, sustain, bends, programs on other channels too.
  out.push_back({"locks", form_xmid(cat({ctrl(15, 110, 127), ctrl(15, 111, 127), ctrl(1, 112, 127),
                                         ctrl(1, 64, 127), note(15, 60, 100, 40), note(1, 62, 100, 40),
                                         bend(1, 0, 96), program(3, 20), ctrl(3, 7, 90), wait(20),
                                         ctrl(1, 64, 0), bend(15, 127, 127), ctrl(1, 121, 0), wait(30),
                                         ctrl(15, 110, 0), ctrl(15, 111, 0), ctrl(1, 123, 0), ctrl(1, 1, 90),
                                         note(1, 64, 100, 200), wait(100), end_of_track()}))});

  // More notes than the queue holds, some outlasting the end of track.
  {
    Bytes ev;
    // No interval separates these notes, so all 40 fall on the same tick. Durations run from 10 to
    // 10 + 39 * 7 = 283 ticks, while the track ends after 102.
    for (u8 i = 0; i < 40; ++i) ev = cat({ev, note(static_cast<u8>(i % 3), static_cast<u8>(40 + i), 90, 10 + i * 7u)});
    ev = cat({ev, wait(100), note(1, 70, 90, 1000), wait(2), end_of_track()});
    out.push_back({"crowd", form_xmid(ev)});
  }

  // Every other event kind: key and channel pressure, system events,
  // unknown meta events, an odd-length chunk, a note of 0 ticks.
  out.push_back({"kinds", container("FORM", "XMID",
                                    cat({chunk("JUNK", {1, 2, 3}),
                                         chunk("EVNT", cat({{0xA1, 60, 20}, {0xD1, 30}, {0xF0, 0x03, 1, 2, 3},
                                                            {0xFF, 0x01, 0x05, 'h', 'e', 'l', 'l', 'o'},
                                                            note(1, 60, 100, 0), note(1, 61, 0, 2), {0x81, 62, 90, 0x10},
                                                            wait(0), wait(300), end_of_track()}))}))});

  // A collection: a FORM of another type ahead, a non-XMID chunk inside.
  out.push_back(
      {"collection",
       cat({container("FORM", "ABCD", {}),
            container("CAT ", "XMID",
                      cat({form_xmid(cat({note(1, 60, 100, 10), wait(20), end_of_track()})),
                           container("FORM", "MIDI", {0}),
                           form_xmid(cat({melody(1, 1), end_of_track()})),
                           form_xmid(cat({ctrl(1, 116, 0), note(1, 50, 90, 8), wait(10), ctrl(1, 117, 127),
                                          end_of_track()}))}))})});

  // An endless loop that never waits.
  out.push_back({"spin", form_xmid(cat({ctrl(1, 116, 0), ctrl(1, 7, 80), ctrl(1, 117, 127), end_of_track()}))});

  return out;
}

}  // namespace spkdrv::fuzz
