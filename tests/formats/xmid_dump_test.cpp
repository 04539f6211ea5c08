// The dump: assembling what it writes gives back the file byte for byte,
// for well-formed files of every chunk kind and for files whose bytes only
// `raw` can carry; and what it says about events, controllers and markers.
#include <gtest/gtest.h>

#include <sstream>

#include "formats/xmid_text.h"

namespace spkdrv::formats {
namespace {

// Checks that a dump can be assembled again without changing a byte. Sources are assembled into
// files, dumped to text and assembled once more, so the comparison is between bytes; the text
// itself may differ, for instance in label names. A second test looks for exact dump lines with
// their offsets, ticks and decoded meanings, and a third dumps one sequence out of a CAT.
Bytes round_trip(const Bytes& file) { return assemble(dump_text(dump_xmid(file))); }

TEST(Dump, AssemblesBackToTheSameBytes) {
  // The cases lean on spots where a tidier dump would lose bytes. In the marker case, offset 2
  // falls inside the 4-byte note, where no statement begins, and offset 9 is the first byte after
  // the end event (note 4, wait 2, end 3). In the case of unusual waits, two intervals of 16 must
  // not merge into one of 32. In the case of lengths that disagree, evnt length=4 claims one byte
  // more than the end event has, and the FORM's 40 reaches past the end of a 25-byte file.
  const struct {
    const char* name;
    const char* source;
  } cases[] = {
      {"a directory FORM, a CAT of two sequences, an unused chunk and a skipped CAT member",
       "form XDIR\n chunk INFO\n raw 02 00\n endchunk\nendform\n"
       "cat XMID\n form XMID\n timb 1 0 2 3\n evnt\n note 1 60 100 10\n wait 10\n end\n endevnt\n endform\n"
       " form ABCD\n raw 01\n endform\n"
       " form XMID\n chunk \"LIST\"\n raw 61 62 63\n endchunk\n evnt\n end\n endevnt\n endform\nendcat\n"},
      {"odd chunk lengths, no pad byte",
       "form XMID\n chunk ODD1\n raw 01 02 03\n endchunk\n evnt\n tempo 400000\n end\n endevnt\nendform\n"},
      {"markers on events, on the same event, between events and after the end",
       "form XMID\n rbrn\n marker 1 @a\n marker 2 @a\n marker 3 2\n marker 4 9\n marker 5 @b\n endrbrn\n"
       " evnt\n a:\n note 1 60 100 5\n wait 200\n b:\n end\n raw 10 20\n endevnt\nendform\n"},
      {"waits not written the usual way",
       "form XMID\n evnt\n interval 16 16\n interval 0\n interval 127 0\n wait 381\n end\n endevnt\nendform\n"},
      {"events only raw bytes can give",
       "form XMID\n evnt\n"
       " raw 81 3C 40 10\n"        // note with status 0x81
       " raw 91 BC 40 10\n"        // data byte with bit 7 set
       " raw 91 3C 40 80 10\n"     // duration in more bytes than needed
       " raw F3 01 7F\n"           // system event other than 0xF0
       " raw FF 01 80 02 61 62\n"  // meta length in more bytes than needed
       " raw FF 51 02 07 A1\n"     // short tempo
       " raw FF 58 04 04 02 30 08\n"
       " raw 91 3C 64 FF FF FF FF 00\n"  // duration with bits past 32, lost as the driver reads it
       " raw F0 84 80 00\n"              // SysEx length 65,536, read modulo 65,536 as 0
       " end\n endevnt\nendform\n"},
      {"every event statement",
       "form XMID\n evnt\n keypressure 2 60 7\n cc 3 116 0\n cc 3 117 127\n cc 3 119 42\n program 4 10\n"
       " pressure 5 9\n bend 6 0 64\n sysex 7E 09 F7\n sysex\n meta 6 \"verse 1\"\n meta 127 00 01\n"
       " timesig 6 3\n end\n endevnt\nendform\n"},
      {"a stream that runs off its chunk, and a RBRN with a count past its entries",
       "form XMID\n rbrn count=3\n marker 1 0\n endrbrn\n evnt\n note 1 60 100 10\n raw 91 3C\n endevnt\nendform\n"},
      {"lengths that disagree with the contents",
       "form XMID length=40\n evnt length=4\n end\n endevnt\nendform\nraw 00 00\n"},
      {"a TIMB whose count disagrees with its length, and a lower-case chunk id",
       "form XMID\n chunk TIMB\n raw 05 00 01 02\n endchunk\n chunk evnt\n raw FF 2F 00\n endchunk\n"
       " evnt\n end\n endevnt\nendform\n"},
      {"marked places outside every FORM, after one with labels",
       "cat XMID\n form XMID\n rbrn\n marker 1 @a\n endrbrn\n evnt\n a:\n end\n endevnt\n endform\n"
       " rbrn\n marker 1 0\n endrbrn\n form ABCD\n rbrn\n marker 2 0\n endrbrn\n endform\nendcat\n"
       "rbrn\n marker 3 0\nendrbrn\n"},
      {"bytes that are not chunks at all", "raw 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11\n"},
      {"a chunk id that is not text", "raw 01 02 03 04 00 00 00 01 FF\nform XMID\n evnt\n end\n endevnt\nendform\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The assembler stands on both sides here, so this shows that dump and assembler agree with
    // one another; the encodings themselves are pinned in the assembler's tests. The dump text is
    // printed on a mismatch, since it shows which statement changed.
    const Bytes file = assemble(c.source);
    EXPECT_EQ(round_trip(file), file) << dump_text(dump_xmid(file));
  }
}

TEST(Dump, StatementsDecodeEveryEvent) {
  // The offsets expected below add up from the sizes of these events: timesig 7, tempo 6, note 5
  // (duration 240 is 81 70) and wait 2 put the label at 20, then three controllers of 3 bytes and
  // a 4-byte note put the raw bytes at 33.
  const Bytes file = assemble(
      "form XMID\n timb 80 0\n rbrn\n marker 7 @here\n endrbrn\n evnt\n timesig 3 2\n tempo 600000\n"
      " note 1 69 100 240\n wait 130\n here:\n cc 1 116 3\n cc 1 115 5\n cc 1 7 90\n note 0 61 90 0\n raw 81 3C 40 10\n"
      " end\n endevnt\nendform\n");
  const std::string text = dump_text(dump_xmid(file));
  // Seconds follow from 120 ticks a second, so 240 ticks are 2.000 s and 130 ticks 1.083 s, even
  // with the tempo at 600000. A duration of 0 is shown as 0.008 s, the length of one tick.
  // Channels are printed one higher than in the statement, and the second operand of timesig is a
  // power of two, so 3 2 reads 3/4. The label 'here' comes back as m7 because the file stores the
  // marker's number and offset, not a name. Lines are searched for one by one, so column positions
  // matter but order doesn't.
  for (const char* line : {
           "form XMID                                 # at 0, length ",
           "  timb 80 0                               # at 12, length 4: 1 patch (patch, bank)",
           "    marker 7 @m7                          # EVNT+20",
           "    timesig 3 2                           # EVNT+0  tick 0  0.000 s  time signature 3/4",
           "    tempo 600000                          # EVNT+7  tick 0  0.000 s  tempo 600000 us a quarter (100.00 "
           "quarters a minute)",
           "    note 1 69 100 240                     # EVNT+13  tick 0  0.000 s  note A4 on channel 2, velocity 100, "
           "240 ticks (2.000 s)",
           "    wait 130                              # EVNT+18  tick 0  0.000 s  wait 130 ticks (1.083 s)",
           "    m7:                                   # marker 7 at EVNT+20",
           "    cc 1 116 3                            # EVNT+20  tick 130  1.083 s  loop start, 3 passes on channel 2",
           "    cc 1 115 5                            # EVNT+23  tick 130  1.083 s  indirect prefix: the next "
           "controller takes byte 5 of the indirect-value array on channel 2",
           "    cc 1 7 90                             # EVNT+26  tick 130  1.083 s  volume 90 on channel 2",
           "    note 0 61 90 0                        # EVNT+29  tick 130  1.083 s  note C#4 on channel 1, velocity "
           "90, 0 ticks (0.008 s)",
           "    raw 81 3C 40 10                       # EVNT+33  tick 130  1.083 s  note C4 on channel 2, velocity 64, "
           "16 ticks (0.133 s); status 0x81 is read as a note-on",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
}

TEST(Dump, OneSequenceAlone) {
  const Bytes file = assemble(
      "cat XMID\n form XMID\n evnt\n end\n endevnt\n endform\n form XMID\n evnt\n wait 5\n end\n endevnt\n endform\n"
      "endcat\n");
  DumpOptions o;
  // Sequences count from 0, so this picks the second FORM.
  o.sequence = 1;
  const Bytes second = assemble(dump_text(dump_xmid(file, o)));
  // The result is the bare FORM with no CAT around it. 12 covers the CAT's header and type, and 23
  // the first FORM: 12 for header and type, 8 for the EVNT header, 3 for the end event.
  EXPECT_EQ(second, Bytes(file.begin() + 12 + 23, file.end()));  // after the CAT header and the first FORM
  // Two sequences have indexes 0 and 1, so 2 is the first one out of range and must throw instead
  // of giving an empty dump.
  o.sequence = 2;
  EXPECT_THROW(dump_xmid(file, o), FormatError);
}

// The dump reaches its sink as it walks: each node arrives before its
// children, with none attached, and the text written that way is the text
// of the whole tree.
TEST(Dump, StreamsNodesBeforeTheirChildren) {
  const Bytes file = assemble(
      "cat XMID\n form XMID\n rbrn\n marker 1 @a\n endrbrn\n evnt\n a:\n note 1 60 100 5\n wait 3\n end\n endevnt\n"
      " endform\n chunk ODD1\n raw 01 02 03\n endchunk\nendcat\nraw 00 01\n");
  struct Recorder final : DumpSink {
    std::vector<std::string> open, order;
    bool attached = false;
    void enter(const DumpNode& n) override {
      attached = attached || !n.children.empty();
      open.push_back(n.kind);
      order.push_back(n.kind);
    }
    void leave(const DumpNode& n) override {
      EXPECT_EQ(open.back(), n.kind);
      open.pop_back();
      order.push_back("/" + n.kind);
    }
  } recorder;
  dump_xmid(file, {}, recorder);
  EXPECT_FALSE(recorder.attached);
  EXPECT_TRUE(recorder.open.empty());
  const std::vector<std::string> expected = {
      "file", "cat", "form", "rbrn", "marker", "/marker", "/rbrn", "evnt", "label", "/label", "event", "/event",
      "event", "/event", "event", "/event", "/evnt", "/form", "chunk", "raw", "/raw", "/chunk", "/cat", "raw", "/raw",
      "/file"};
  EXPECT_EQ(recorder.order, expected);

  std::ostringstream streamed;
  DumpTextWriter writer(streamed);
  dump_xmid(file, {}, writer);
  EXPECT_EQ(streamed.str(), dump_text(dump_xmid(file)));
  EXPECT_EQ(assemble(streamed.str()), file);
}

// Containers nested kMaxDumpDepth deep are all dumped as such; one more
// level is raw bytes. Either way the text assembles back to the file, and
// thousands of levels (fuzz/regressions/xmid_text) cost no deeper recursion.
TEST(Dump, NestingBeyondTheLimitIsRawBytes) {
  const auto nested = [](std::uint32_t depth) {
    Bytes inner;
    for (std::uint32_t i = 0; i < depth; ++i) {
      Bytes outer = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'N', 'E', 'S', 'T'};
      const auto length = static_cast<std::uint32_t>(4 + inner.size());
      for (std::size_t b = 0; b < 4; ++b) outer[4 + b] = static_cast<std::uint8_t>(length >> (24 - 8 * b));
      outer.insert(outer.end(), inner.begin(), inner.end());
      inner = std::move(outer);
    }
    return inner;
  };
  // The deepest container of the dump and whether raw bytes stand below it.
  const auto deepest = [](const DumpNode& root) {
    std::uint32_t depth = 0;
    bool raw = false;
    for (const DumpNode* n = &root; !n->children.empty(); n = &n->children.front()) {
      if (n->children.front().kind == "form") ++depth;
      raw = n->children.front().kind == "raw";
    }
    return std::pair{depth, raw};
  };
  for (const std::uint32_t depth : {kMaxDumpDepth, kMaxDumpDepth + 1, std::uint32_t{3000}}) {
    SCOPED_TRACE(depth);
    const Bytes file = nested(depth);
    const DumpNode root = dump_xmid(file);
    EXPECT_EQ(deepest(root), std::pair(kMaxDumpDepth, depth > kMaxDumpDepth));
    EXPECT_EQ(assemble(dump_text(root)), file);
  }
}

}  // namespace
}  // namespace spkdrv::formats
