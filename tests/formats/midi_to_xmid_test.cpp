// Standard MIDI in: the reader's faults with their byte offsets, the events
// it accepts (running status, velocity-0 note-offs, SMPTE, RIFF MIDI), and
// the conversion rules, checked on the event bytes written and, for time,
// against the driver's own XMID reader (the analysis of `spkdrv info`).
#include <gtest/gtest.h>

#include <initializer_list>

#include "formats/detect.h"
#include "formats/midi_to_xmid.h"
#include "song/analysis.h"

namespace spkdrv::formats {
namespace {

// Builds Standard MIDI files byte by byte and checks them at two levels: read_smf for accepted
// events and for faults with their offsets, and the converter for the XMID it writes. The builders
// stack, from chunk and header up to smf, which closes its tracks with End-of-Track. For
// conversions, evnt_of runs the result through info::analyse to locate the event data, so the
// expected bytes need no knowledge of the chunks around them.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Taking the id as an array of five makes the compiler insist on a four-letter literal with its
// terminator. The length is big-endian and leaves out the 8 bytes before the body.
Bytes chunk(const char (&id)[5], const Bytes& body) {
  Bytes out(id, id + 4);
  append_be32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The result is 14 bytes, with format at offset 8, track count at 10 and division at 12; the fault
// tests below rely on these positions.
Bytes header(std::uint32_t format, std::uint32_t tracks, std::uint32_t division) {
  Bytes body;
  append_be16(body, format);
  append_be16(body, tracks);
  append_be16(body, division);
  return chunk("MThd", body);
}

// A file of the given tracks, each given as its event bytes and the delta
// time of its End-of-Track, which the builder adds.
Bytes smf(std::uint32_t format, std::uint32_t division, std::initializer_list<Bytes> tracks) {
  // The announced count is taken from the list and so agrees with the chunks that follow. Tests
  // that need a wrong count or a missing End-of-Track join header and chunk by hand.
  Bytes out = header(format, static_cast<std::uint32_t>(tracks.size()), division);
  for (const Bytes& t : tracks) {
    Bytes body = t;
    body.insert(body.end(), {0xFF, 0x2F, 0x00});
    const Bytes c = chunk("MTrk", body);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

// PPQN 60 at the default tempo: one MIDI tick is one driver tick.
constexpr std::uint32_t kPpqnOneToOne = 60;

// The EVNT data of sequence n of an XMID file.
Bytes evnt_of(const Bytes& xmid, std::uint32_t n = 0) {
  const auto report = song::analyse(xmid);
  const auto& s = report.sequences.at(n);
  for (const auto& c : s.chunks)
    if (c.id == "EVNT") return Bytes(xmid.begin() + c.offset + 8, xmid.begin() + c.offset + 8 + c.length);
  ADD_FAILURE() << "no EVNT chunk";
  return {};
}

Bytes convert_evnt(const Bytes& file, FromMidiOptions o = {}) {
  return evnt_of(midi_bytes_to_xmid(file.data(), file.size(), o).xmid);
}

TEST(SmfReader, MalformedFilesFailWithTheOffsetOfTheFault) {
  const Bytes good_track = {0x00, 0x90, 0x3C, 0x40, 0x00};
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
    std::uint64_t offset;
  } cases[] = {
      {"truncated header", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1}, "ends inside the 14-byte MThd header", 10},
      {"short MThd", cat({chunk("MThd", {0, 0, 0, 1}), Bytes(8)}), "MThd length 4 is below 6", 4},
      {"format 3", smf(3, 96, {good_track}), "format 3 is not 0, 1 or 2", 8},
      {"no tracks announced", header(0, 0, 96), "announces no tracks", 10},
      {"division 0", smf(0, 0, {good_track}), "division 0", 12},
      {"SMPTE 23 fps", smf(0, 0xE9'28, {good_track}), "SMPTE division with 23 frames", 12},
      {"no MTrk", header(1, 1, 96), "no MTrk chunk", 14},
      {"too few tracks", cat({header(1, 2, 96), chunk("MTrk", {0x00, 0xFF, 0x2F, 0x00})}),
       "announces 2 tracks, the file holds 1", 26},
      {"track length past the end, a track to follow",
       cat({header(1, 2, 96), Bytes{'M', 'T', 'r', 'k', 0, 0, 1, 0, 0x00, 0xFF, 0x2F, 0x00}}),
       "chunk length 256 runs past the end", 18},
      {"last track length past the end, an event cut",
       cat({header(0, 1, 96), Bytes{'M', 'T', 'r', 'k', 0, 0, 1, 0, 0x00, 0x90, 0x3C}}), "inside a channel message", 23},
      {"bad VLQ", smf(0, 96, {{0x81, 0x82, 0x83, 0x84, 0x05, 0x90, 0x3C, 0x40}}), "longer than four bytes", 22},
      {"VLQ cut by the track end", cat({header(0, 1, 96), chunk("MTrk", {0x00, 0x90, 0x3C, 0x40, 0x81})}),
       "ends inside a variable-length quantity", 26},
      {"running status unset", smf(0, 96, {{0x00, 0x3C, 0x40}}), "without a status byte", 23},
      {"data byte with bit 7", smf(0, 96, {{0x00, 0x90, 0x3C, 0xC0}}), "has bit 7 set", 25},
      {"system common byte", smf(0, 96, {{0x00, 0xF2, 0x00, 0x00}}), "0xF2 cannot stand in a MIDI file", 23},
      {"meta data past the track", smf(0, 96, {{0x00, 0xFF, 0x01, 0x10, 'a'}}), "runs past the end of the track", 23},
      {"channel message cut", cat({header(0, 1, 96), chunk("MTrk", {0x00, 0x90, 0x3C})}), "inside a channel message", 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_smf(c.bytes);
      ADD_FAILURE() << "no fault";
    } catch (const FormatError& e) {
      EXPECT_NE(e.message().find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(e.offset(), c.offset) << e.what();
    }
  }
}

TEST(SmfReader, EventCountIsBounded) {
  // Running-status notes of three bytes each, one more than the limit.
  Bytes track = {0x00, 0x90, 0x3C, 0x40};
  track.reserve(4 + 3 * kMaxSmfEvents);
  // With the first note this makes kMaxSmfEvents + 1 events. The status byte is given once and the
  // rest run on it, which keeps them at three bytes.
  for (std::size_t i = 0; i < kMaxSmfEvents; ++i) track.insert(track.end(), {0x00, 0x3C, 0x40});
  const Bytes file = smf(0, 96, {track});
  try {
    read_smf(file);
    ADD_FAILURE() << "no fault";
  } catch (const FormatError& e) {
    EXPECT_NE(e.message().find("more than 4000000 events"), std::string::npos) << e.what();
    // The track starts at 22 and its first note takes four bytes. Note i of the loop then starts
    // at 22 + 4 + 3 * i, and the one over the limit is the last, i = kMaxSmfEvents - 1. The offset
    // is that of its delta time.
    EXPECT_EQ(e.offset(), 22 + 4 + 3 * (kMaxSmfEvents - 1));
  }
}

TEST(SmfReader, RunningStatusAndVelocityZero) {
  const Smf s = read_smf(smf(0, 96,
                             {{0x00, 0x91, 0x3C, 0x40,  // note-on
                               0x10, 0x3C, 0x00,        // running status: velocity 0, a note-off
                               0x00, 0xFF, 0x06, 0x01, 'm',
                               0x00, 0x81, 0x3E, 0x00, 0x00}}));
  ASSERT_EQ(s.tracks.size(), 1u);
  const auto& ev = s.tracks[0].events;
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_TRUE(ev[0].is_note_on());
  EXPECT_TRUE(ev[1].is_note_off());
  EXPECT_EQ(ev[1].tick, 16u);
  EXPECT_TRUE(ev[2].is_meta(meta::kMarker));
  EXPECT_EQ(s.data(ev[2])[0], 'm');
  EXPECT_TRUE(ev[3].is_note_off());
  EXPECT_EQ(s.tracks[0].end_tick, 16u);
}

// What MIDI players accept though the rules do not: read, counted, and
// said as warnings; a file that keeps the rules has no warning.
TEST(SmfReader, RulesRealFilesBendAreReadAndCounted) {
  // Running status across a meta and a SysEx event; no End-of-Track; the
  // length of the only track 256 bytes past the end of the file.
  const Bytes track = {0x00, 0x91, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x01, 't', 0x10, 0x3C, 0x00,  // off at 16
                       0x00, 0xF0, 0x01, 0xF7, 0x04, 0x3E, 0x40, 0x04, 0x3E, 0x00};          // on at 20, off at 24
  Bytes file = cat({header(0, 1, kPpqnOneToOne), Bytes{'M', 'T', 'r', 'k', 0, 0, 1, static_cast<std::uint8_t>(track.size())}, track});
  const Smf s = read_smf(file);
  ASSERT_EQ(s.tracks.size(), 1u);
  const auto& ev = s.tracks[0].events;
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_TRUE(ev[2].is_note_off());
  EXPECT_EQ(ev[2].channel(), 1);
  EXPECT_TRUE(ev[4].is_note_on());
  EXPECT_EQ(ev[4].d1, 0x3E);
  EXPECT_EQ(s.tracks[0].end_tick, 24u);
  EXPECT_EQ(s.lenient.running_status_after_meta, 2u);
  EXPECT_EQ(s.lenient.first_running_status_offset, 32u);
  EXPECT_EQ(s.lenient.tracks_without_end, 1u);
  EXPECT_TRUE(s.lenient.length_past_end);
  EXPECT_EQ(s.lenient.length_offset, 18u);
  const auto warnings = leniency_warnings(s.lenient);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "a data byte after a meta or SysEx event read with the running status before it (2 times, first at byte 32)");
  EXPECT_EQ(warnings[1], "1 track ends without an End-of-Track (at its last event)");
  EXPECT_EQ(warnings[2], "the last track's length (at byte 18) runs past the end of the file: read to the end");
  // The notes convert as if the rules were kept.
  EXPECT_EQ(convert_evnt(file), (Bytes{0x91, 0x3C, 0x40, 0x10, 0x10, 0xF0, 0x01, 0xF7, 0x04, 0x91, 0x3E, 0x40, 0x04,
                                       0x04, 0xFF, 0x2F, 0x00}));

  // A last delta time cut from its event by the end of the file is the end.
  file.push_back(0x05);
  EXPECT_EQ(read_smf(file).tracks[0].events.size(), 6u);
  // Kept rules: no warning.
  const Smf kept = read_smf(smf(0, 96, {{0x00, 0x91, 0x3C, 0x40, 0x10, 0x3C, 0x00, 0x00, 0xFF, 0x01, 0x01, 't', 0x00}}));
  EXPECT_TRUE(leniency_warnings(kept.lenient).empty());
}

TEST(SmfText, NamesAreUtf8OrLatin1Trimmed) {
  const struct {
    std::string raw, text;
  } cases[] = {
      {"Sp\xE5r 3", "Sp\xC3\xA5r 3"},              // Latin-1 å
      {"Sp\xC3\xA5r 3", "Sp\xC3\xA5r 3"},          // UTF-8 kept
      {"Lead  \x00 ", "Lead"},                     // trailing blanks and NUL
      {"  Piano\tR", "  PianoR"},                  // control characters dropped, leading blanks kept
      {"\xC0\x80x", "\xC3\x80x"},          // an overlong form is no UTF-8: Latin-1 (C1 control dropped)
      {"\xF0\x9F\x8E\xB5 tune", "\xF0\x9F\x8E\xB5 tune"},  // a four-byte sequence
      {"caf\xE9\xC3", "caf\xC3\xA9\xC3\x83"},      // cut UTF-8: Latin-1
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(midi_text(c.raw), c.text) << c.raw;
}

TEST(SongDetection, FormatIsToldFromTheBytes) {
  // A track with nothing but its End-of-Track: 26 bytes in all, small enough for the single length
  // byte set in the data chunk below.
  const Bytes mid = smf(0, 96, {{0x00}});
  Bytes riff = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'R', 'M', 'I', 'D'};
  const Bytes list = {'L', 'I', 'S', 'T', 1, 0, 0, 0, 'x', 0};  // odd length, padded
  // The list chunk comes first so that the song is not at a fixed place: 12 bytes of RIFF header,
  // 10 of list with its pad byte and 8 of data header put it at 30. Ignoring the pad byte would
  // lose the data chunk.
  riff.insert(riff.end(), list.begin(), list.end());
  riff.insert(riff.end(), {'d', 'a', 't', 'a', static_cast<std::uint8_t>(mid.size()), 0, 0, 0});
  riff.insert(riff.end(), mid.begin(), mid.end());
  // The RIFF length leaves out its own first 8 bytes and can be set only once everything has been
  // added.
  put_le32(riff, 4, static_cast<std::uint32_t>(riff.size() - 8));
  // Detection looks at the leading ids and does not validate the rest: four bytes of CAT are
  // enough for XMID, and a FORM cut after six is still XMID. Three letters of MThd, or a RIFF file
  // of type WAVE, are unknown and begin at 0.
  struct Case {
    Bytes bytes;
    SongFormat format;
    std::size_t begin;
  } cases[] = {
      {mid, SongFormat::smf, 0},
      {riff, SongFormat::smf, 30},
      {Bytes{'F', 'O', 'R', 'M', 0, 0}, SongFormat::xmid, 0},
      {Bytes{'C', 'A', 'T', ' '}, SongFormat::xmid, 0},
      {Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, SongFormat::unknown, 0},
      {Bytes{'M', 'T', 'h'}, SongFormat::unknown, 0},
  };
  for (const Case& c : cases) {
    const DetectedSong d = detect_format(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(d.format, c.format);
    EXPECT_EQ(d.begin, c.begin);
  }
  // The RIFF file converts like the bare one; a fault in it is placed in the RIFF file.
  EXPECT_EQ(song_as_xmid(riff), song_as_xmid(mid));
  Bytes bad = riff;
  // The division is at offset 12 of the MIDI data, which begins at 30, so the fault is expected at
  // 42 and not at 12.
  bad[30 + 12] = bad[30 + 13] = 0;  // division 0
  try {
    song_as_xmid(bad);
    ADD_FAILURE() << "no fault";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.offset(), 42u) << e.what();
  }
  // Bytes of no song format are left for the XMID reader to judge.
  const Bytes text = {'#', ' ', 'h', 'i'};
  EXPECT_EQ(song_as_xmid(text), text);
}

// The event bytes that each rule of the conversion writes.
TEST(MidiToXmid, ConversionRules) {
  struct Case {
    const char* name;
    Bytes midi;
    Bytes evnt;
    bool keep = false;
  } cases[] = {
      {"waits split at 0x7F, closing rest kept",
       smf(0, kPpqnOneToOne, {{0x81, 0x00, 0x91, 0x3C, 0x40, 0x10, 0x81, 0x3C, 0x00, 0x82, 0x00}}),
       {0x7F, 0x01, 0x91, 0x3C, 0x40, 0x10, 0x7F, 0x7F, 0x12, 0xFF, 0x2F, 0x00}},
      {"velocity-0 note-off and running status",
       smf(0, kPpqnOneToOne, {{0x00, 0x91, 0x3C, 0x40, 0x05, 0x3C, 0x00, 0x00}}),
       {0x91, 0x3C, 0x40, 0x05, 0x05, 0xFF, 0x2F, 0x00}},
      {"a re-strike ends the earlier note; the note-off ends the newer; a surplus note-off dropped",
       smf(0, kPpqnOneToOne,
           {{0x00, 0x91, 0x3C, 0x40, 0x04, 0x91, 0x3C, 0x50, 0x06, 0x81, 0x3C, 0x00, 0x01, 0x81, 0x3C, 0x00, 0x01}}),
       {0x91, 0x3C, 0x40, 0x04, 0x04, 0x91, 0x3C, 0x50, 0x06, 0x08, 0xFF, 0x2F, 0x00}},
      {"struck twice in one tick: one note, the later",
       smf(0, kPpqnOneToOne, {{0x00, 0x91, 0x3C, 0x40, 0x00, 0x91, 0x3C, 0x50, 0x05, 0x81, 0x3C, 0x00, 0x00, 0x81, 0x3C, 0x00, 0x00}}),
       {0x91, 0x3C, 0x50, 0x05, 0x05, 0xFF, 0x2F, 0x00}},
      {"the same key on another channel is another voice",
       smf(0, kPpqnOneToOne, {{0x00, 0x91, 0x3C, 0x40, 0x04, 0x92, 0x3C, 0x50, 0x06, 0x81, 0x3C, 0x00, 0x02, 0x82, 0x3C, 0x00, 0x00}}),
       {0x91, 0x3C, 0x40, 0x0A, 0x04, 0x92, 0x3C, 0x50, 0x08, 0x08, 0xFF, 0x2F, 0x00}},
      {"note-off without note-on dropped",
       smf(0, kPpqnOneToOne, {{0x03, 0x81, 0x3C, 0x00, 0x00}}),
       {0x03, 0xFF, 0x2F, 0x00}},
      {"note sounding at the end lasts to the end",
       smf(0, kPpqnOneToOne, {{0x02, 0x91, 0x3C, 0x40, 0x07, 0xB1, 0x07, 0x64, 0x00}}),
       {0x02, 0x91, 0x3C, 0x40, 0x07, 0x07, 0xB1, 0x07, 0x64, 0xFF, 0x2F, 0x00}},
      {"zero-length note kept with duration 0",
       smf(0, kPpqnOneToOne, {{0x00, 0x99, 0x24, 0x60, 0x00, 0x89, 0x24, 0x00, 0x00}}),
       {0x99, 0x24, 0x60, 0x00, 0xFF, 0x2F, 0x00}},
      {"two tracks on one channel keep their own keys",
       smf(1, kPpqnOneToOne, {{0x00, 0x91, 0x3C, 0x40, 0x0A, 0x81, 0x3C, 0x00, 0x00},
                              {0x05, 0x91, 0x3E, 0x50, 0x14, 0x81, 0x3E, 0x00, 0x00}}),
       {0x91, 0x3C, 0x40, 0x0A, 0x05, 0x91, 0x3E, 0x50, 0x14, 0x14, 0xFF, 0x2F, 0x00}},
      {"two tracks on one channel share a key's voice, as a synthesizer does",
       smf(1, kPpqnOneToOne, {{0x00, 0x91, 0x3C, 0x40, 0x0A, 0x81, 0x3C, 0x00, 0x00},
                              {0x05, 0x91, 0x3C, 0x50, 0x14, 0x81, 0x3C, 0x00, 0x00}}),
       {0x91, 0x3C, 0x40, 0x05, 0x05, 0x91, 0x3C, 0x50, 0x05, 0x14, 0xFF, 0x2F, 0x00}},
      {"sequencer controllers dropped",
       smf(0, kPpqnOneToOne, {{0x00, 0xB1, 0x74, 0x02, 0x00, 0xB1, 0x0A, 0x40, 0x00, 0xB1, 0x77, 0x01,
                               0x00, 0xB1, 0x70, 0x7F, 0x00}}),
       {0xB1, 0x0A, 0x40, 0xFF, 0x2F, 0x00}},
      {"sequencer controllers kept on request",
       smf(0, kPpqnOneToOne, {{0x00, 0xB1, 0x74, 0x02, 0x00, 0xB1, 0x0A, 0x40, 0x00}}),
       {0xB1, 0x74, 0x02, 0xB1, 0x0A, 0x40, 0xFF, 0x2F, 0x00}, true},
      {"tempo, time signature and a name kept, text dropped",
       smf(0, kPpqnOneToOne, {{0x00, 0xFF, 0x03, 0x01, 'n', 0x00, 0xFF, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08,
                               0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x01, 0x01, 't', 0x00}}),
       {0xFF, 0x03, 0x01, 'n', 0xFF, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0xFF,
        0x2F, 0x00}},
      {"the names of a one-channel track follow a prefix of its channel",
       smf(1, kPpqnOneToOne, {{0x00, 0xFF, 0x03, 0x01, 'T', 0x00},
                              {0x00, 0xFF, 0x03, 0x01, 'L', 0x00, 0xFF, 0x04, 0x01, 'I', 0x00, 0x93, 0x3C, 0x40, 0x05,
                               0x83, 0x3C, 0x00, 0x00}}),
       {0xFF, 0x03, 0x01, 'T', 0xFF, 0x20, 0x01, 0x03, 0xFF, 0x03, 0x01, 'L', 0xFF, 0x20, 0x01, 0x03, 0xFF, 0x04, 0x01,
        'I', 0x93, 0x3C, 0x40, 0x05, 0x05, 0xFF, 0x2F, 0x00}},
      {"the name of a track of several channels has no prefix",
       smf(0, kPpqnOneToOne, {{0x00, 0xFF, 0x03, 0x01, 'S', 0x00, 0x93, 0x3C, 0x40, 0x00, 0x94, 0x3C, 0x40, 0x05,
                               0x83, 0x3C, 0x00, 0x00, 0x84, 0x3C, 0x00, 0x00}}),
       {0xFF, 0x03, 0x01, 'S', 0x93, 0x3C, 0x40, 0x05, 0x94, 0x3C, 0x40, 0x05, 0x05, 0xFF, 0x2F, 0x00}},
      {"a tempo change in another track times this track",
       smf(1, kPpqnOneToOne, {{0x0A, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x00},  // 1 s a quarter from tick 10
                              {0x14, 0x91, 0x3C, 0x40, 0x0A, 0x81, 0x3C, 0x00, 0x00}}),
       {0x0A, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x14, 0x91, 0x3C, 0x40, 0x14, 0x14, 0xFF, 0x2F, 0x00}},
      {"SMPTE 25 frames of 40 ticks: 1000 ticks a second, tempo ignored",
       smf(0, 0xE7'28, {{0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x87, 0x68, 0x91, 0x3C, 0x40, 0x83, 0x74,
                         0x81, 0x3C, 0x00, 0x00}}),
       {0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x78, 0x91, 0x3C, 0x40, 0x3C, 0x3C, 0xFF, 0x2F, 0x00}},
      {"SMPTE 29 is 29.97 (30000/1001) frames: 10,000 ticks of 40 a frame are 1,001 driver ticks",
       smf(0, 0xE3'28, {{0x00, 0x91, 0x3C, 0x40, 0xCE, 0x10, 0x81, 0x3C, 0x00, 0x00}}),
       {0x91, 0x3C, 0x40, 0x87, 0x69, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x70, 0xFF, 0x2F, 0x00}},
      {"SysEx kept, 0xF7 escape dropped",
       smf(0, kPpqnOneToOne, {{0x00, 0xF0, 0x03, 0x7E, 0x09, 0xF7, 0x00, 0xF7, 0x01, 0xF8, 0x00}}),
       {0xF0, 0x03, 0x7E, 0x09, 0xF7, 0xFF, 0x2F, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FromMidiOptions o;
    o.keep_sequencer_controllers = c.keep;
    EXPECT_EQ(convert_evnt(c.midi, o), c.evnt);
  }
}

TEST(MidiToXmid, PairingCounts) {
  // Struck again while sounding, twice at once, a surplus note-off, one
  // still sounding at the end.
  const Bytes file = smf(0, kPpqnOneToOne,
                         {{0x00, 0x91, 0x3C, 0x40, 0x04, 0x91, 0x3C, 0x50, 0x06, 0x81, 0x3C, 0x00, 0x01, 0x81, 0x3C, 0x00,
                           0x00, 0x92, 0x40, 0x40, 0x00, 0x92, 0x40, 0x40, 0x00, 0x92, 0x41, 0x40, 0x05, 0x82, 0x40, 0x00,
                           0x01}});
  const ConversionCounts c = midi_bytes_to_xmid(file.data(), file.size()).counts;
  EXPECT_EQ(c.notes, 4u);
  EXPECT_EQ(c.restruck, 1u);
  EXPECT_EQ(c.doubled, 1u);
  EXPECT_EQ(c.orphan_note_offs, 1u);
  EXPECT_EQ(c.closed_at_end, 1u);
  EXPECT_EQ(summary_text(c, {}),
            "1 sequence, 0:00.14, 4 notes; notes 1 ended by a new strike of their key, 1 struck twice at once (kept "
            "once), 1 ended at the end; dropped 1 note-off with no note sounding");
}

TEST(MidiToXmid, TimeIsRoundedOncePerEventWithoutDrift) {
  // 1000 notes a 1/192 s apart (PPQN 96 at 120 bpm): each step is 0.625
  // ticks, so rounding every step would make 1000 ticks; exact time is 625.
  Bytes track;
  for (int i = 0; i < 1000; ++i) track.insert(track.end(), {0x01, 0x91, 0x3C, 0x40, 0x00, 0x81, 0x3C, 0x00});
  track.push_back(0x00);
  const Bytes file = smf(0, 96, {track});
  const Conversion c = midi_bytes_to_xmid(file.data(), file.size());
  EXPECT_EQ(c.counts.ticks, 625u);
  EXPECT_EQ(c.counts.notes, 1000u);
  const auto report = song::analyse(c.xmid);
  EXPECT_EQ(report.sequences.at(0).ticks, 625u);
}

TEST(MidiToXmid, SequencesTimbresAndMarkers) {
  // Format 2: one sequence a track, each with its own tempo.
  const Bytes two = smf(2, kPpqnOneToOne,
                        {{0x00, 0xB0, 0x00, 0x01, 0x00, 0xC0, 0x05, 0x00, 0xC0, 0x05, 0x00, 0xC1, 0x07, 0x10, 0x90, 0x3C,
                          0x40, 0x00},
                         {0x00, 0xFF, 0x06, 0x01, 'A', 0x05, 0xFF, 0x06, 0x01, 'B', 0x05, 0x91, 0x3C, 0x40, 0x00}});
  const Conversion c = midi_bytes_to_xmid(two.data(), two.size());
  const auto report = song::analyse(c.xmid);
  ASSERT_EQ(report.sequences.size(), 2u);
  EXPECT_EQ(report.sequences[0].timb_entries, 2u);  // (5, bank 1) once, (7, bank 0)
  EXPECT_EQ(report.sequences[1].markers.size(), 2u);
  EXPECT_EQ(report.sequences[1].markers[1].offset, 5u);  // after the first marker event and a wait
  EXPECT_TRUE(report.sequences[1].markers[1].at_event);
  EXPECT_EQ(c.counts.sequences, 2u);
  EXPECT_EQ(c.counts.markers, 2u);

  // Several files: one CAT, in order, and the ticks of the longest.
  std::vector<Smf> files = {read_smf(smf(0, kPpqnOneToOne, {{0x20, 0x90, 0x3C, 0x40, 0x00}})),
                            read_smf(two)};
  const Conversion all = smf_to_xmid(files);
  const auto all_report = song::analyse(all.xmid);
  ASSERT_EQ(all_report.sequences.size(), 3u);
  EXPECT_EQ(all_report.sequences[0].ticks, 0x20u);
  EXPECT_EQ(all.counts.ticks, 0x20u);
}

TEST(MidiToXmid, SongsLongerThanADayAreRefused) {
  // PPQN 1 at 16.7 s a quarter, a delta of 2^28 - 1 ticks.
  const Bytes file =
      smf(0, 1, {{0x00, 0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 0x3C, 0x40, 0x00}});
  try {
    midi_bytes_to_xmid(file.data(), file.size());
    ADD_FAILURE() << "accepted";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.kind(), FormatError::Kind::kLimit);
    EXPECT_STREQ(e.what(), "the song lasts longer than 24 hours");
  }
}

}  // namespace
}  // namespace spkdrv::formats
