// `spkdrv info`: malformed files give exit code 2 and a message naming the
// file and the fault; warnings for files the driver reads but plays oddly;
// golden reports for the bundled tune; the played lengths that the report
// gives agree with what the driver takes to play the examples.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../driver/fake_machine.h"
#include "formats/xmid_text.h"
#include "info.h"
#include "song/analysis.h"
#include "song/playback.h"
#include "song/sequence_events.h"
#include "frame/function_numbers.h"

namespace spkdrv::info {
using namespace song;
namespace {

namespace fs = std::filesystem;

// Checks the info report at two levels: through the command, by exit code and captured text, and
// through analyse() and its relatives, by the fields of the report. Most inputs are short text
// sources assembled into bytes, so the expected offsets can be added up by hand from chunk headers
// and event sizes. Files written here go to the test temp directory for the command to read back.
// The last tests compare with stored reports and with the driver itself running on a fake machine.
std::string write_temp(const std::string& name, const std::vector<uint8_t>& bytes) {
  const fs::path p = fs::path(::testing::TempDir()) / name;
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before the path is handed to the command.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
  return p.string();
}

std::vector<uint8_t> ascii(const std::string& s) { return {s.begin(), s.end()}; }

struct Outcome {
  int rc;
  std::string out, err;
};

// Calls the command in this process with string streams, so a test sees the exit code and can tell
// report text from error text.
Outcome run_on(const std::string& path, bool json = false) {
  std::ostringstream out, err;
  const int rc = run(path, json, out, err);
  return {rc, out.str(), err.str()};
}

struct Case {
  // Serves as the temp file's name as well as the label of a failure, so it must be unique in the
  // table and valid as a file name.
  const char* name;
  std::vector<uint8_t> bytes;
  const char* fault;  // after "spkdrv info: PATH: "
};

// The trailing underscore is needed because asm is a C++ keyword.
std::vector<uint8_t> asm_(const char* source) { return formats::assemble(source); }

TEST(InfoFaults, MalformedFilesExitTwoNamingFileAndFault) {
  // Offsets and lengths follow from the sizes: a FORM or CAT header with its type is 12 bytes, a
  // chunk header 8, an end of track 3. So a plain FORM holds 4 + 8 + 3 = 15 data bytes. In
  // evnt_without_end, a note of 4 bytes and a wait of 1 put the end of the chunk at EVNT+5. In
  // event_cut_short the final 0x81 has its top bit set, so the duration needs one more byte than
  // the chunk has.
  const Case cases[] = {
      {"empty", {}, "empty file"},
      {"one_byte", {'F'}, "truncated: 1 byte, shorter than the 12-byte header of a FORM or CAT"},
      {"eleven_bytes", {'F', 'O', 'R', 'M', 0, 0, 0, 4, 'X', 'M', 'I'}, "truncated: 11 bytes, shorter than the 12-byte header of a FORM or CAT"},
      {"garbage", ascii("this is plain text, not music\n"),
       "not an XMID file: it begins with \"this\", not \"FORM\" or \"CAT \""},
      {"lower_case_form", asm_("chunk form\nraw \"XMID\"\nevnt\nend\nendevnt\nendchunk"),
       "not an XMID file: it begins with \"form\", not \"FORM\" or \"CAT \""},
      {"binary_id", {0x00, 0xFF, 'A', '"', 0, 0, 0, 4, 'X', 'M', 'I', 'D'},
       "not an XMID file: it begins with \"\\x00\\xFFA\\x22\", not \"FORM\" or \"CAT \""},
      {"lower_case_type", asm_("form xmid\nevnt\nend\nendevnt\nendform"),
       "no FORM XMID or CAT XMID: the file ends after 1 container(s) of other types"},
      {"other_chunk_after_skipped", asm_("form AAAA\nendform\nchunk MThd\nraw 00 00 00 00\nendchunk"),
       "not an XMID file: the chunk at 12 is \"MThd\", not \"FORM\" or \"CAT \""},
      {"form_length_past_end", asm_("form length=1000\nevnt\nend\nendevnt\nendform"),
       "truncated: \"FORM\" at 0 declares 1000 data bytes, but only 15 follow"},
      {"evnt_length_past_end", asm_("form\nevnt length=0x10\nend\nendevnt\nendform"),
       "sequence 0: truncated: \"EVNT\" at 12 declares 16 data bytes, but only 3 follow"},
      {"cat_member_past_end", asm_("cat\nform length=99\nevnt\nend\nendevnt\nendform\nendcat"),
       "sequence 0: truncated: \"FORM\" at 12 declares 99 data bytes, but only 15 follow"},
      {"form_without_evnt", asm_("form\ntimb 1 0\nrbrn\nendrbrn\nendform"),
       "sequence 0: the FORM XMID at 0 has no EVNT chunk"},
      {"lower_case_evnt", asm_("form\nchunk evnt\nraw FF 2F 00\nendchunk\nendform"),
       "sequence 0: the FORM XMID at 0 has no EVNT chunk"},
      {"evnt_without_end", asm_("form\nevnt\nnote 1 60 100 10\nwait 10\nendevnt\nendform"),
       "sequence 0: the event stream reaches the end of its EVNT chunk (EVNT+5) without an end-of-track event"},
      {"event_cut_short", asm_("form\nevnt\nwait 3\nraw 91 3C 64 81\nendevnt\nendform"),
       "sequence 0: the event at EVNT+1 (status 0x91) runs past the end of its EVNT chunk"},
      {"meta_cut_short", asm_("form\nevnt\nraw FF 01 05 41 42\nendevnt\nendform"),
       "sequence 0: the event at EVNT+0 (status 0xFF) runs past the end of its EVNT chunk"},
      {"cat_without_form", asm_("cat\nchunk ABCD\nendchunk\nendcat"), "the CAT XMID at 0 holds no FORM XMID"},
      {"second_sequence_broken", asm_("cat\nform\nevnt\nend\nendevnt\nendform\nform\nevnt\nwait 1\nendevnt\nendform\nendcat"),
       "sequence 1: the event stream reaches the end of its EVNT chunk (EVNT+1) without an end-of-track event"},
  };
  for (const Case& c : cases) {
    const std::string path = write_temp(c.name, c.bytes);
    const Outcome r = run_on(path);
    EXPECT_EQ(r.rc, 2) << c.name;
    // The whole message is compared, path and newline included, and nothing may reach the normal
    // output: a fault in the second sequence must not leave a half-printed report of the first.
    EXPECT_EQ(r.err, "spkdrv info: " + path + ": " + c.fault + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST(InfoFaults, MissingFileAndDirectory) {
  const std::string missing = (fs::path(::testing::TempDir()) / "no_such_file.xmi").string();
  Outcome r = run_on(missing);
  EXPECT_EQ(r.rc, 2);
  // The reason is the system's own error text, so this expectation holds on platforms that word it
  // this way.
  EXPECT_EQ(r.err, "spkdrv info: " + missing + ": No such file or directory\n");
  r = run_on(::testing::TempDir());
  EXPECT_EQ(r.rc, 2);
  EXPECT_NE(r.err.find(": is a directory"), std::string::npos) << r.err;
}

// Files the driver reads, with what the report warns about.
TEST(InfoWarnings, PlayableButOdd) {
  const struct {
    const char* name;
    const char* source;
    std::vector<std::string> warnings;
  } cases[] = {
      {"busiest_channel",
       "form\nevnt\nnote 3 60 1 1\nnote 3 62 1 1\nnote 9 36 1 1\nnote 9 36 1 1\nnote 9 36 1 1\nnote 0 1 1 1\nend\n"
       "endevnt\nendform",
       {"no notes on channel 2 (index 1), the only channel the speaker sounds; the busiest channel is channel 4 "
        "(index 3) with 2 notes (render swaps the channel it chooses onto channel 2)"}},
      {"percussion_only", "form\nevnt\nnote 9 36 1 1\nend\nendevnt\nendform",
       {"no notes on channel 2 (index 1), the only channel the speaker sounds; its notes are all on channel 10 "
        "(index 9), the percussion channel"}},
      {"no_notes", "form\nevnt\nend\nendevnt\nendform",
       {"no notes on channel 2 (index 1), the only channel the speaker sounds"}},
      {"chunks_after_evnt",
       "form\nevnt\nnote 1 60 1 1\nend\nendevnt\nrbrn\nmarker 1 0\nendrbrn\ntimb\nendform",
       {"\"RBRN\" at 27 follows the first EVNT chunk, so the driver does not see it",
        "\"TIMB\" at 43 follows the first EVNT chunk, so the driver does not see it"}},
      {"bad_markers",
       "form\nrbrn count=3\nmarker 1 @in\nmarker 2 1\nendrbrn\nevnt\nnote 1 60 1 1\nin:\nend\nraw 01\nendevnt\nendform",
       {"the RBRN chunk lists 3 markers, more than its length of 14 holds",
        "marker 2 points at EVNT+1, which is not the start of an event before the end of track",
        // the third entry is read from the EVNT chunk header that follows
        "marker 22085 points at EVNT+21582, which is not the start of an event before the end of track"}},
      // Out of order, two at one event, one past the end of track.
      {"markers_out_of_order",
       "form\nrbrn\nmarker 1 @b\nmarker 2 @a\nmarker 3 @a\nmarker 4 9\nmarker 5 0\nendrbrn\nevnt\nwait 1\na:\n"
       "note 1 60 1 1\nb:\nend\nendevnt\nendform",
       {"marker 4 points at EVNT+9, which is not the start of an event before the end of track"}},
      {"odd_chunk_and_stray_bytes", "form\nchunk ABCD\nraw 01\nendchunk\nevnt\nnote 1 1 1 1\nend\nendevnt\nraw 00 00\nendform",
       {"2 stray bytes at the end of the FORM, too few for a chunk header"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileReport r = analyse(formats::assemble(c.source));
    ASSERT_EQ(r.sequences.size(), 1u);
    EXPECT_EQ(r.sequences[0].warnings.listed(), c.warnings);
  }
}

TEST(InfoReport, SkippedContainersAndSequencesOfACat) {
  const FileReport r = analyse(formats::assemble(R"(
form INFO
  raw 01 02 03
endform
cat
  form
    evnt
      end
    endevnt
  endform
  form OTHR
  endform
  form
    evnt
      cc 1 115 4
      cc 1 116 0
      wait 10
      cc 1 119 9
      cc 1 117 127
      end
    endevnt
  endform
endcat
)"));
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(r.skipped[0].id, "FORM INFO");
  EXPECT_EQ(r.container, "CAT ");
  ASSERT_EQ(r.sequences.size(), 2u);
  // The skipped FORM INFO takes 8 + 4 + 3 = 15 bytes, with no pad byte after its odd length, and
  // the CAT header 12.
  EXPECT_EQ(r.sequences[0].offset, 15u + 12u);
  const SequenceReport& s = r.sequences[1];
  // FORM OTHR does not count as a sequence, so this one has index 1. Its offset still includes
  // that form: 23 bytes for the first sequence and 12 for the empty OTHR.
  EXPECT_EQ(s.index, 1u);
  EXPECT_EQ(s.offset, 15u + 12u + 23u + 12u);
  ASSERT_EQ(s.indirect_prefixes.size(), 1u);
  EXPECT_EQ(s.indirect_prefixes[0].value, 4);
  ASSERT_EQ(s.loop_starts.size(), 1u);
  // The prefix, controller 115, makes the next loop start indirect and is used up by it, so the
  // trigger that comes later is direct.
  EXPECT_TRUE(s.loop_starts[0].indirect);
  ASSERT_EQ(s.triggers.size(), 1u);
  EXPECT_FALSE(s.triggers[0].indirect);
  EXPECT_EQ(s.triggers[0].tick, 10u);
  // Two controllers of 3 bytes and one interval byte come before the trigger.
  EXPECT_EQ(s.triggers[0].offset, 7u);
  // With the loop count supplied by the host, the file alone cannot give a length, so the note
  // explains why instead.
  EXPECT_FALSE(s.played_ticks.has_value());
  EXPECT_EQ(s.played_note, "the loop controller at EVNT+3 takes its value from the host's indirect values");
}

TEST(InfoReport, ListsABoundedNumberOfSequences) {
  std::string source = "cat\n";
  for (uint32_t i = 0; i < kMaxSequences + 6; ++i) source += "form\nevnt\nend\nendevnt\nendform\n";
  const std::vector<uint8_t> file = formats::assemble(source + "endcat\n");
  const FileReport r = analyse(file);
  EXPECT_EQ(r.sequences.size(), kMaxSequences);
  EXPECT_EQ(r.sequence_count, kMaxSequences + 6) << "the count is the real one, the list capped";
  EXPECT_FALSE(r.more_sequences);
  EXPECT_EQ(r.sequences.back().offset, 12 + 23 * (kMaxSequences - 1));
  // A player asks for one sequence, beyond those listed too.
  const FileReport last = analyse_sequence(file, kMaxSequences + 5);
  ASSERT_EQ(last.sequences.size(), 1u);
  EXPECT_EQ(last.sequences[0].index, kMaxSequences + 5);
  EXPECT_EQ(last.sequences[0].offset, 12 + 23 * (kMaxSequences + 5));
  for (const uint32_t n : {kMaxSequences + 6, UINT32_MAX}) {
    const FileReport past = analyse_sequence(file, n);
    EXPECT_TRUE(past.sequences.empty());
    EXPECT_EQ(past.sequence_count, kMaxSequences + 6);
  }
}

// The first line counts every sequence the driver finds; the listing stops
// at kMaxSequences, and says so only when it does.
TEST(InfoText, CountsEverySequenceAndCapsTheListing) {
  struct Row {
    uint32_t forms;
    const char* count;
    bool capped;
  };
  const Row rows[] = {
      {1, "with 1 sequence\n", false},
      {kMaxSequences, "with 1024 sequences\n", false},
      {kMaxSequences + 1, "with 1025 sequences\n", true},
      {3000, "with 3000 sequences\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.forms);
    std::string source = "cat\n";
    for (uint32_t i = 0; i < row.forms; ++i) source += "form\nevnt\nend\nendevnt\nendform\n";
    const std::string path = write_temp("count.xmi", formats::assemble(source + "endcat\n"));
    const Outcome text = run_on(path);
    ASSERT_EQ(text.rc, 0) << text.err;
    const std::string first = text.out.substr(0, text.out.find('\n') + 1);
    EXPECT_NE(first.find(std::string("CAT XMID ") + row.count), std::string::npos) << first;
    EXPECT_EQ(text.out.find("only the first 1024 sequences are listed\n") != std::string::npos, row.capped);
    EXPECT_EQ(text.out.find("\nsequence 1024: ") != std::string::npos, false);
    const Outcome json = run_on(path, true);
    ASSERT_EQ(json.rc, 0) << json.err;
    EXPECT_NE(json.out.find("\"sequence_count\": " + std::to_string(row.forms) + ","), std::string::npos);
    EXPECT_NE(json.out.find(std::string("\"more_sequences\": ") + (row.capped ? "true" : "false")), std::string::npos);
  }
}

// A player needs only its sequence to be sound.
TEST(InfoReport, OneSequenceIgnoresFaultsOfTheOthers) {
  const std::vector<uint8_t> file =
      formats::assemble("cat\nform\nevnt\nend\nendevnt\nendform\nform\nevnt\nwait 1\nendevnt\nendform\nendcat");
  EXPECT_EQ(analyse_sequence(file, 0).sequences.size(), 1u);
  EXPECT_THROW(analyse_sequence(file, 1), song::SongError);
  EXPECT_THROW(analyse(file), song::SongError);
}

// The index of one walk names the sequences that the driver's reader finds
// number by number.
TEST(InfoReport, SequenceIndexAgreesWithTheDriversSearch) {
  // No offsets are written down here, as the two searches are checked against each other. The CAT
  // of length 30 covers its type and the first FORM, 4 + 23 = 27 bytes, and so ends 3 bytes into
  // the second FORM.
  const char* const cases[] = {
      "form\nevnt\nend\nendevnt\nendform",
      "form AAAA\nendform\ncat XMID\nform\nevnt\nend\nendevnt\nendform\nendcat",
      // fillers, a chunk of type XMID that is no FORM, a member past the CAT's length
      "cat\nchunk FILL\nraw 4E 4F 4E 45\nendchunk\nchunk LIST\nraw \"XMID\"\nendchunk\nform\nevnt\nend\nendevnt\n"
      "endform\nendcat\nform\nevnt\nend\nendevnt\nendform",
      "cat length=30\nform\nevnt\nend\nendevnt\nendform\nform\nevnt\nend\nendevnt\nendform\nendcat",
      "cat\nform length=4000000000\nendform\nendcat",
      "cat\nendcat",
      "cat OTHR\nform\nevnt\nend\nendevnt\nendform\nendcat",
  };
  for (const char* source : cases) {
    SCOPED_TRACE(source);
    const std::vector<uint8_t> file = formats::assemble(source);
    test::FakeMachine fm;
    // The address must not be 0: the search returns 0 for not found, and a sequence at offset 0 of
    // the file would look the same.
    constexpr HostAddr kFile = 0x2000;
    fm.put(kFile, file);
    Platform platform(&fm.m);
    Memory mem(platform);
    const SequenceIndex all = index_sequences(file, 100);
    EXPECT_FALSE(all.more);
    // Runs one past the last offset on purpose, so that both searches must also agree on where the
    // sequences end.
    for (uint32_t n = 0; n <= all.offsets.size(); ++n) {
      const HostAddr found = xmid_find_sequence(mem, kFile, n);
      if (n < all.offsets.size()) EXPECT_EQ(found, kFile + all.offsets[n]) << "sequence " << n;
      else EXPECT_EQ(found, 0u) << "sequence " << n;
    }
    if (!all.offsets.empty()) {
      // With a limit of 1 the index must stop early, and may report more only when a second
      // sequence exists.
      const SequenceIndex one = index_sequences(file, 1);
      EXPECT_EQ(one.offsets.size(), 1u);
      EXPECT_EQ(one.more, all.offsets.size() > 1);
    }
  }
}

// Listings stop at kMaxListed entries and count the rest; the text says so.
TEST(InfoReport, ListingsAreBounded) {
  std::string source = "form\nevnt\n";
  // A tempo event takes 6 bytes and a controller 3, so round i starts at 9 * i and its trigger
  // lies at 9 * i + 6.
  for (uint32_t i = 0; i < kMaxListed + 5; ++i) source += "tempo 500000\ncc 1 119 1\n";
  const std::vector<uint8_t> file = formats::assemble(source + "end\nendevnt\nendform");
  const SequenceReport s = analyse(file).sequences.at(0);
  // size() gives the listed entries and total() all that were seen; omitted() is the difference,
  // here 5.
  EXPECT_EQ(s.tempos.size(), kMaxListed);
  EXPECT_EQ(s.tempos.total(), kMaxListed + 5u);
  EXPECT_EQ(s.triggers.omitted(), 5u);
  EXPECT_EQ(s.triggers.back().offset, (kMaxListed - 1) * 9 + 6);
  const Outcome r = run_on(write_temp("many_tempos.xmi", file));
  // The heading after the line ties it to its list: the tempos end where the loops begin, the
  // triggers where the indirect prefixes begin.
  EXPECT_NE(r.out.find("    ... and 5 more, not listed\n  loops: none\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    ... and 5 more, not listed\n  indirect prefixes:"), std::string::npos);
}

// A note lasts its duration, 0 acting as 1; the driver counts duration - 1
// down as a signed 32-bit value, so 2^31 + 1 is the longest (held as -2^31,
// the first tick wraps it to 2^31 - 1) and 2^31 + 2 and more end in the next
// tick. Each row is checked against the driver too: the song ends 3 ticks
// after the note starts, so the driver's note-off falls at the note's end
// or, for a longer note, at the end of track.
TEST(InfoReport, NotesEndWhereTheDriverEndsThem) {
  const struct {
    const char* duration;
    uint64_t end;
  } cases[] = {
      {"0", 1},          {"1", 1},          {"2", 2},          {"3", 3},          {"2147483647", 2147483647},
      {"2147483648", 2147483648}, {"2147483649", 2147483649}, {"2147483650", 1}, {"4294967295", 1},
  };
  constexpr uint64_t kEndOfTrack = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    const std::vector<uint8_t> file =
        formats::assemble(std::string("form\nevnt\nnote 1 60 100 ") + c.duration + "\nwait 3\nend\nendevnt\nendform");
    EXPECT_EQ(analyse(file).sequences.at(0).notes_end, c.end);
    EXPECT_EQ(song::read_sequence(file, 0).notes.at(0).end, c.end);
    const song::Playback played = song::record_playback(file, 0, 1, 100);
    ASSERT_TRUE(played.ended);
    std::optional<uint64_t> on, off;
    for (const song::PlaybackEntry& e : played.entries) {
      if (e.kind != song::PlaybackEntry::Kind::message || e.data1 != 60) continue;
      if (e.status == 0x91 && !on) on = e.call;
      if (e.status == 0x81 && !off) off = e.call;
    }
    ASSERT_TRUE(on && off);
    EXPECT_EQ(*off - *on, std::min(c.end, kEndOfTrack));
  }
}

// Each B0 74 FF is controller 116 with the value 255, a loop start of 255 passes. Nested four
// deep, the single wait would run 255 to the fourth power times, over four thousand million.
constexpr const char* kFourLoops =
    "raw B0 74 FF B0 74 FF B0 74 FF B0 74 FF\nwait 1\ncc 0 117 127\ncc 0 117 127\ncc 0 117 127\ncc 0 117 127\nend";

TEST(InfoReport, PlayedLengthFollowsLoops) {
  const struct {
    const char* body;
    // Empty when no length can be given; the note then says why. With a length the note is empty.
    std::optional<uint64_t> played;
    const char* note;
  } cases[] = {
      // Two passes of 10, nested three passes of 5 inside a loop of 2.
      {"cc 0 116 2\nwait 10\ncc 0 117 127\nend", 20, ""},
      {"cc 0 116 2\nwait 1\ncc 0 116 3\nwait 5\ncc 0 117 127\ncc 0 117 127\nend", 32, ""},
      // A loop end that is off, or without a loop, is passed over.
      {"cc 0 116 2\nwait 10\ncc 0 117 63\nend", 10, ""},
      {"wait 4\ncc 0 117 127\nraw 00\nend", 5, ""},
      {"cc 0 116 0\nwait 1\ncc 0 117 127\nend", std::nullopt,
       "endless: the loop that starts at EVNT+0 repeats without end"},
      // Four nested loops of 255 passes: far too many events to follow.
      {kFourLoops, std::nullopt, "not worked out: more than 1000000 events with loops followed"},
      // An indirect loop end, without a loop start.
      {"wait 2\ncc 0 115 1\ncc 0 117 127\nend", std::nullopt,
       "the loop controller at EVNT+4 takes its value from the host's indirect values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const FileReport r = analyse(formats::assemble(std::string("form\nevnt\n") + c.body + "\nendevnt\nendform"));
    EXPECT_EQ(r.sequences[0].played_ticks, c.played);
    EXPECT_EQ(r.sequences[0].played_note, c.note);
  }
}

// A stream without loop controllers plays as its one pass, however long:
// here more events than loops are followed for.
TEST(InfoReport, PlayedLengthOfALongStreamWithoutLoops) {
  // Just over the bound on followed events, so a length that came from stepping through the stream
  // would be refused here.
  const uint32_t events = kMaxPlayedEvents + 5;
  // The dots hold the places of the two chunk lengths, filled in below. The file is built by hand
  // since its size depends on the bound.
  std::vector<uint8_t> file = ascii("FORM....XMIDEVNT....");
  auto be32 = [&](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  // The FORM's data is its type (4), the EVNT header (8), the intervals and the 3 bytes of the end
  // of track.
  be32(4, 12 + events + 3);
  be32(16, events + 3);
  file.insert(file.end(), events, 0x01);  // intervals of one tick
  file.insert(file.end(), {0xFF, 0x2F, 0x00});
  const SequenceReport s = analyse(file).sequences.at(0);
  // Each interval byte counts as an event, and the end of track adds one more.
  EXPECT_EQ(s.events, events + 1);
  EXPECT_EQ(s.ticks, events);
  EXPECT_EQ(s.played_ticks, std::optional<uint64_t>(events)) << s.played_note;
}

// The loops of all the sequences of a file are followed for a bounded
// number of events in all.
TEST(InfoReport, PlayedLengthsOfAFileShareOneBound) {
  // The first limit is for one sequence, the second for the whole file. Each of the first three
  // sequences runs into its own 1000 and together they use up the 3000, so the fourth is refused
  // with the other message.
  const AnalysisLimits limits{1000, 3000};
  std::string source = "cat\n";
  for (int i = 0; i < 4; ++i) source += std::string("form\nevnt\n") + kFourLoops + "\nendevnt\nendform\n";
  const FileReport r = analyse(formats::assemble(source + "endcat"), limits);
  ASSERT_EQ(r.sequences.size(), 4u);
  EXPECT_EQ(r.sequences[2].played_note, "not worked out: more than 1000 events with loops followed");
  EXPECT_EQ(r.sequences[3].played_note,
            "not worked out: more than 3000 events with loops followed in the file's sequences");
}

// A song model keeps the report of the sequence it analysed last. Each
// sequence still gets its own, and a report cut short by a file's budget or
// by other limits is never handed out as the sequence's own; a file budget
// that holds a whole sequence's budget gives the sequence's own report.
TEST(InfoReport, KeptReportsAreTheSequencesOwn) {
  const std::vector<uint8_t> file = formats::assemble(
      "cat\nform\nevnt\ncc 0 116 3\nwait 2\ncc 0 117 127\nend\nendevnt\nendform\n"
      "form\nevnt\ncc 0 116 5\nwait 1\ncc 0 117 127\nend\nendevnt\nendform\nendcat");
  const SequenceReport own[2] = {Song(file).report(0), Song(file).report(1)};
  ASSERT_TRUE(own[0].played_ticks && own[1].played_ticks);
  ASSERT_NE(*own[0].played_ticks, *own[1].played_ticks);
  auto expect_own = [&](const SequenceReport& r, uint32_t n) {
    EXPECT_EQ(r.index, n);
    EXPECT_EQ(r.played_ticks, own[n].played_ticks) << r.played_note;
    EXPECT_EQ(r.played_note, own[n].played_note);
    EXPECT_EQ(r.ticks, own[n].ticks);
    EXPECT_EQ(r.events, own[n].events);
  };
  const Song song(file);
  for (const uint32_t n : {1u, 0u, 0u, 1u, 0u}) expect_own(song.report(n), n);

  const struct {
    const char* what;
    AnalysisLimits limits;
    std::optional<uint64_t> budget;
    bool cut;  // the report asked for is not the sequence's own
  } cases[] = {
      {"an empty file budget", {}, 0, true},
      {"a file budget one short of a sequence's", {}, kMaxPlayedEvents - 1, false},
      {"a file budget of a whole sequence's", {}, kMaxPlayedEvents, false},
      {"a limit of 2 events", {2, kMaxPlayedEventsPerFile}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const uint32_t n : {0u, 1u}) {
      uint64_t budget = c.budget.value_or(0);
      const SequenceReport r = song.report(n, c.limits, c.budget ? &budget : nullptr);
      EXPECT_EQ(!r.played_ticks.has_value(), c.cut) << r.played_note;
      expect_own(song.report(n), n);
    }
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that does not open is reported here but does not stop the test; the caller goes on with
  // an empty string.
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Run from the source tree, so that the report names examples/tune.xmi.
TEST(InfoGolden, TuneText) {
  // The path is printed in the report, so it must stay relative and spelled like this to match the
  // stored text.
  const Outcome r = run_on("examples/tune.xmi");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, read_file("tests/tools/golden/tune.info.txt"));
}

TEST(InfoGolden, TuneJson) {
  const Outcome r = run_on("examples/tune.xmi", true);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, read_file("tests/tools/golden/tune.info.json"));
}

// The driver, playing each example sequence at tempo 100, reads its end of
// track in the service call the report's played length names.
TEST(InfoReport, PlayedLengthMatchesTheDriver) {
  for (const char* file : {"examples/tune.xmi", "examples/tunes.xmi"}) {
    const std::string text = read_file(file);
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    const FileReport report = analyse(bytes);
    for (const SequenceReport& s : report.sequences) {
      SCOPED_TRACE(std::string(file) + " sequence " + std::to_string(s.index));
      // Must be an assertion, as the value is dereferenced below; an example whose length cannot
      // be worked out stops the test here.
      ASSERT_TRUE(s.played_ticks.has_value());
      // A fresh machine and driver for each sequence, so that nothing carries over and the attach
      // below yields the first handle, 0.
      test::FakeMachine fm;
      Driver d{Platform(&fm.m)};
      auto call = [&](u32 n, std::vector<u32> a) { return d.call(n, 0, a.data(), static_cast<u32>(a.size())); };
      // The two areas must not overlap: an example file may take up to 0x6000 bytes before it
      // would reach kState.
      constexpr HostAddr kFile = 0x2000, kState = 0x8000;
      fm.put(kFile, bytes);
      // The order matters: the driver is initialised, the sequence attached to get its handle,
      // then started, and after that each service call moves it on.
      call(fn::kDrvInit, {});
      const u32 h = call(fn::kSeqAttach, {kFile, s.index, kState, 0});
      ASSERT_EQ(h, 4 * 0u);
      call(fn::kSeqPlay, {h});
      uint64_t serves = 0;
      // The cap keeps a sequence that does not end from hanging the test; the comparison after the
      // loop then fails instead.
      while (call(fn::kSeqState, {h}) == 1 && serves < 100000) {
        call(fn::kDrvServe, {});
        ++serves;
      }
      // The first service call already handles the events at tick 0, so an end of track at tick n
      // is read in call n + 1: a length of 10 ticks takes 11 calls.
      EXPECT_EQ(serves, *s.played_ticks + 1);
    }
  }
}

}  // namespace
}  // namespace spkdrv::info
