// Encodings of the XMID assembler: variable-length quantities, computed and
// overridden chunk lengths, odd chunks without pad, label offsets, the
// host-script form, and source errors with their line numbers.
#include <gtest/gtest.h>

#include <string>

#include "formats/xmid_text.h"

namespace spkdrv::formats {
namespace {

// append_vlq adds to the end of the buffer it is given, so each call starts from an empty one and
// the result holds this value's bytes alone.
Bytes vlq(uint32_t v) {
  Bytes out;
  append_vlq(out, v);
  return out;
}

// Each byte carries seven bits, and bit 7 is set on every byte but the last. 480 is 3 * 128 + 96,
// hence 83 60. The cases sit on both sides of the points where a byte is added; a full 32-bit
// value needs five bytes, the first holding only the top four bits (8F).
TEST(Vlq, FewestBytesMostSignificantFirst) {
  const struct {
    uint32_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {0x40, {0x40}},
      {0x7F, {0x7F}},
      {128, {0x81, 0x00}},
      {480, {0x83, 0x60}},
      {0x3FFF, {0xFF, 0x7F}},
      {0x4000, {0x81, 0x80, 0x00}},
      {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
      {0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) EXPECT_EQ(vlq(c.value), c.bytes) << c.value;
}

// Assembles an EVNT body and returns only its data bytes.
Bytes events(const std::string& body) {
  const Bytes all = assemble("evnt\n" + body + "\nendevnt\n");
  return Bytes(all.begin() + 8, all.end());
}

// A note's duration follows its three bytes as a variable-length quantity, so 128 becomes 81 00. A
// wait is instead a run of interval bytes that add up: 270 is 127 + 127 + 16, hence 7F 7F 10.
// `interval` writes its bytes as given, which is the only way here to get a 00.
TEST(Events, ByteEncodings) {
  const struct {
    const char* source;
    Bytes bytes;
  } cases[] = {
      {"note 1 60 100 128", {0x91, 0x3C, 0x64, 0x81, 0x00}},
      {"note 0 60 100 0x40", {0x90, 0x3C, 0x64, 0x40}},
      {"note 15 127 1 480", {0x9F, 0x7F, 0x01, 0x83, 0x60}},
      {"wait 1", {0x01}},
      {"wait 127", {0x7F}},
      {"wait 254", {0x7F, 0x7F}},
      {"wait 270", {0x7F, 0x7F, 0x10}},
      {"interval 16 0 127", {0x10, 0x00, 0x7F}},
      {"cc 2 116 2", {0xB2, 0x74, 0x02}},
      {"program 1 80", {0xC1, 0x50}},
      {"bend 1 0 64", {0xE1, 0x00, 0x40}},
      {"pressure 3 9", {0xD3, 0x09}},
      {"keypressure 4 60 7", {0xA4, 0x3C, 0x07}},
      {"tempo 500000", {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}},
      {"timesig 3 3", {0xFF, 0x58, 0x04, 0x03, 0x03, 0x18, 0x08}},
      {"sysex 01 02 03", {0xF0, 0x03, 0x01, 0x02, 0x03}},
      {"sysex", {0xF0, 0x00}},
      {"meta 1 \"hello\"", {0xFF, 0x01, 0x05, 'h', 'e', 'l', 'l', 'o'}},
      {"end", {0xFF, 0x2F, 0x00}},
      {"raw 00 ff 7f", {0x00, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) EXPECT_EQ(events(c.source), c.bytes) << c.source;
}

// 200 is 1 * 128 + 72, so the length takes the two bytes 81 48. With FF 7F before it, the data
// starts at index 4.
TEST(Events, LongMetaLengthIsAVlq) {
  std::string data;
  for (int i = 0; i < 200; ++i) data += " AA";
  const Bytes b = events("meta 0x7F" + data);
  ASSERT_EQ(b.size(), 2u + 2u + 200u);
  EXPECT_EQ(b[2], 0x81);
  EXPECT_EQ(b[3], 0x48);
}

// Each shifted byte is widened to unsigned first: promoted to int, a byte of 0x80 or more shifted
// by 24 would not fit. The caller must make sure that four bytes exist at `at`.
uint32_t be32_at(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

TEST(Chunks, ContainerLengthsCoverTypeAndContents) {
  const Bytes b = assemble(R"(
cat
  form
    evnt
      end
    endevnt
  endform
  form XMID
    chunk "ab d"
      raw 01 02 03     # odd length: no pad byte follows
    endchunk
    evnt
      note 1 60 1 1
      end
    endevnt
  endform
endcat
)");
  // CAT(8) XMID(4) | FORM(8) XMID(4) EVNT(8) 3 | FORM(8) XMID(4) "ab d"(8) 3 EVNT(8) 7
  ASSERT_EQ(b.size(), 12u + 23u + 38u);
  // The explicit count of 12 keeps the NULs of the length field in the string. The length 0x41 is
  // 65: 4 for the type, 23 and 38 for the two FORMs; the CAT's own 8-byte header is not counted.
  EXPECT_EQ(std::string(b.begin(), b.begin() + 12), std::string("CAT \0\0\0\x41XMID", 12));
  EXPECT_EQ(be32_at(b, 16), 15u);                        // first FORM: type + EVNT chunk
  // 30 is 4 for the type, 8 + 3 for the odd chunk and 8 + 7 for the EVNT.
  EXPECT_EQ(be32_at(b, 12 + 23 + 4), 30u);               // second FORM
  const size_t odd = 12 + 23 + 12;
  EXPECT_EQ(std::string(b.begin() + odd, b.begin() + odd + 4), "ab d");
  EXPECT_EQ(be32_at(b, odd + 4), 3u);
  // 8 header bytes and 3 data bytes put the next chunk at 11; a pad byte would move it to 12.
  EXPECT_EQ(std::string(b.begin() + odd + 11, b.begin() + odd + 15), "EVNT");  // right after the 3 bytes
}

// An override changes only the number written, not the contents: the TIMB says 1 but still holds
// its four bytes. In the same way `count=9` is written although no marker follows, while the RBRN
// length stays the computed 2.
TEST(Chunks, LengthOverrideAndOtherTypes) {
  const Bytes b = assemble("form AAAA length=0xFFFFFFF0\nendform\ntimb 1 2 length=1\nrbrn count=9\nendrbrn\n");
  EXPECT_EQ(b, (Bytes{'F', 'O', 'R', 'M', 0xFF, 0xFF, 0xFF, 0xF0, 'A', 'A', 'A', 'A',  //
                      'T', 'I', 'M', 'B', 0, 0, 0, 1, 1, 0, 1, 2,                      //
                      'R', 'B', 'R', 'N', 0, 0, 0, 2, 9, 0}));
}

// Label references must be resolved after the EVNT has been laid out, since the table stands
// before it. Identifiers (16 bits) and offsets (32 bits) are little-endian, unlike the big-endian
// chunk lengths.
TEST(Labels, MarkerOffsetsCountFromFirstEvntDataByte) {
  // The RBRN comes before the EVNT whose labels it names.
  const Bytes b = assemble(R"(
form
  rbrn
    marker 0x0102 @start
    marker 2 @later
    marker 3 0x11223344
  endrbrn
  evnt
  start:
    note 1 60 100 128
    wait 300
    label later:
    end
  endevnt
endform
)");
  const size_t rbrn = 12;
  EXPECT_EQ(std::string(b.begin() + rbrn, b.begin() + rbrn + 4), "RBRN");
  EXPECT_EQ(be32_at(b, rbrn + 4), 2u + 3u * 6u);
  // `later` is at 8: the note takes 5 bytes with its two-byte duration, and the wait of 300 takes
  // 3 (127 + 127 + 46).
  const Bytes table(b.begin() + rbrn + 8, b.begin() + rbrn + 8 + 20);
  EXPECT_EQ(table, (Bytes{3, 0,                                  //
                          0x02, 0x01, 0, 0, 0, 0,                // start: offset 0
                          2, 0, 8, 0, 0, 0,                      // after 5 + 3 bytes
                          3, 0, 0x44, 0x33, 0x22, 0x11}));
  // The RBRN takes 28 bytes, 8 of header and 20 of data.
  const size_t evnt = rbrn + 28;
  EXPECT_EQ(b[evnt + 8 + 8], 0xFF);  // the labelled byte
}

TEST(Labels, ScopedToTheirForm) {
  const char* source = R"(
form
  evnt
  a:
    end
  endevnt
endform
form
  rbrn
    marker 1 @a
  endrbrn
  evnt
    end
  endevnt
endform
)";
  try {
    assemble(source);
    FAIL() << "a label of another FORM was found";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.kind(), FormatError::Kind::kSource);
    EXPECT_EQ(e.line(), 10);
    EXPECT_STREQ(e.what(), "marker names the label 'a', which is not defined");
  }
}

TEST(Source, ContinuationsAndComments) {
  // The backslash inside the comment does not join lines, so `raw 04` is still read as a statement
  // of its own.
  EXPECT_EQ(events("raw 01 02 \\\n   03 # comment \\ here\nraw 04"), (Bytes{1, 2, 3, 4}));
}

TEST(Source, ErrorsNameTheLine) {
  const struct {
    std::string source;
    int line;
    std::string message;
  } cases[] = {
      {"evnt\nnote 16 60 100 1\nendevnt", 2, "channel index must be 0-15, got 16"},
      {"evnt\nnote 1 60 100\nendevnt", 2, "'note' takes 4 operands, got 3"},
      {"evnt\n\nnote 1 128 100 1\nendevnt", 3, "key must be 0-127, got 128"},
      {"evnt\ncc 1 x 1\nendevnt", 2, "controller must be a number, got 'x'"},
      {"evnt\nwait 0\nendevnt", 2, "wait needs at least 1 tick (an interval byte 00 waits one tick: use interval 0)"},
      {"evnt\ninterval 128\nendevnt", 2, "interval byte must be 0-127, got 128"},
      {"evnt\nraw 1 2\nendevnt", 2, "expected a byte of two hex digits, got '1'"},
      {"evnt\nfrob 1\nendevnt", 2, "unknown event 'frob'"},
      {"note 1 60 100 1", 1, "unknown statement 'note' outside evnt"},
      {"form\nevnt\nendform", 3, "'endform' but the open block is evnt from line 2"},
      {"form\nevnt\nendevnt", 1, "form opened here is never closed (endform)"},
      {"endcat", 1, "'endcat' without an open cat"},
      {"evnt\nform\n", 2, "a chunk cannot stand inside evnt"},
      {"chunk CAT\nendchunk", 1, "chunk id must be 4 characters, got 'CAT' (quote ids with blanks)"},
      {"evnt\na:\na:\nendevnt", 3, "label 'a' defined twice"},
      {"form size=3\nendform", 1, "unknown option 'size'"},
      {"rbrn\nmarker 70000 0\nendrbrn", 2, "marker identifier must be 0-65535, got 70000"},
      {"evnt\ntempo 0x1000000\nendevnt", 2, "tempo must be 0-16777215, got 0x1000000"},
      {"raw \"abc", 1, "unterminated quoted string"},
      {"raw 01 \\", 1, "line continuation at the end of the source"},
      // A token is shown short and escaped: no raw escape sequence, no NUL
      // that cuts the message, no megabyte token.
      {std::string("evnt\n\x1b[2Jx\0y 1\nendevnt", 23), 2, "unknown event '\\x1B[2Jx\\x00y'"},
      {"evnt\n" + std::string(1'000'000, 'q') + "\nendevnt", 2, "unknown event '" + std::string(40, 'q') + "...'"},
      // Nothing past the song limit is made: two of the longest waits are 68 MB.
      {"evnt\nwait 4294967295\nwait 4294967295\nendevnt", 3, "the file would be larger than the 64 MiB limit for a song"},
  };
  for (const auto& c : cases) {
    try {
      assemble(c.source);
      // A non-fatal failure lets the remaining cases run.
      ADD_FAILURE() << "accepted: " << c.source;
    } catch (const FormatError& e) {
      EXPECT_EQ(e.kind(), FormatError::Kind::kSource);
      // The source is cut for the failure text because one case holds a token of a million
      // characters.
      EXPECT_EQ(e.line(), c.line) << c.source.substr(0, 80);
      EXPECT_EQ(e.what(), c.message) << c.source.substr(0, 80);
    }
  }
  // The accepted side of the limit: one longest wait, 33.8 MB of interval bytes.
  EXPECT_EQ(assemble("evnt\nwait 4294967295\nendevnt").size(), 8 + (4294967295ull + 126) / 127);
}

TEST(HostScript, SixteenBytesALineWithContinuations) {
  Bytes b(17);
  // The cast wraps the 17th value, 0x100, to 00, the one byte that goes onto the continued line.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xF0 + i);
  EXPECT_EQ(host_script_bytes("F", b),
            "bytes F F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF \\\n  00\n");
  EXPECT_EQ(host_script_bytes("_x1", {0x0A}), "bytes _x1 0A\n");
  // A name may start with an underscore but not with a digit, and an empty byte list is refused.
  // Both are errors of the caller, thrown as std::invalid_argument and not as a FormatError with a
  // source line.
  EXPECT_THROW(host_script_bytes("1x", {0x0A}), std::invalid_argument);
  EXPECT_THROW(host_script_bytes("x", {}), std::invalid_argument);
}

}  // namespace
}  // namespace spkdrv::formats
