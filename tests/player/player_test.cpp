// The C API of libspkdrv from a caller's side: where a render ends (the
// song's own end, the loops and fade of an endless song, the limit), the
// transport, the event callbacks, bad arguments, and many players at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "formats/xmid_text.h"
#include "tests/song/song_builder.h"
#include "spkdrv/player.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Drives the player through its C API as a host program would and compares lengths, end reasons,
// samples and events with values worked out from the songs. Songs come from the example folder,
// the fuzz corpus or short XMID texts assembled in place. A test usually takes the default
// options, changes a few fields, opens a Player and renders it with render_all until a short read
// marks the end. Queries made before rendering give the planned length, and those made after it
// say why the song ended. The last test holds the C++ wrapper to the same samples as the C API.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The source folder is built in at compile time, so the tests do not depend on the working
// directory. A missing file gives an empty song, which shows later as a player that does not open.
Bytes example(const char* name) { return read_file(std::string(SPKDRV_SOURCE_DIR "/examples/") + name); }

Bytes assemble(const std::string& source) { return spkdrv::formats::assemble(source); }

// One note a second in a loop without end.
const char* const kForever =
    "form XMID\n evnt\n  cc 1 116 0\n  note 1 69 100 60\n  wait 120\n  cc 1 117 127\n  end\n endevnt\nendform\n";
// A second of intro, then a loop of 3 passes of half a second, then the end.
const char* const kCounted =
    "form XMID\n evnt\n  note 1 60 100 100\n  wait 120\n  cc 1 116 3\n  note 1 69 100 30\n  wait 60\n"
    "  cc 1 117 127\n  end\n endevnt\nendform\n";

// Owns one player for a scope. A failed open leaves p null and the reason in error, and the
// destructor may still run because close accepts null. Create it in place: a copy would close the
// same handle again.
struct Player {
  spkdrv_player* p = nullptr;
  std::string error;
  Player(const Bytes& song, const spkdrv_player_options* o) {
    char buf[256];
    p = spkdrv_player_open(song.data(), song.size(), o, buf, sizeof buf);
    error = buf;
  }
  ~Player() { spkdrv_player_close(p); }
};

// Tests start from these values and change single fields, so a result can be traced to the field
// that was changed.
spkdrv_player_options defaults() {
  spkdrv_player_options o;
  spkdrv_player_options_init(&o);
  return o;
}

// Renders to the end in pieces of `piece` frames.
std::vector<float> render_all(spkdrv_player* p, std::size_t piece = 1000) {
  std::vector<float> out, buf(piece);
  for (;;) {
    const std::size_t got = spkdrv_player_render_f32(p, buf.data(), piece);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    // Fewer frames than asked for, zero included, mean the end. A song of 72000 frames read by
    // 1000 gives 72 full reads and then an empty one. The extra render checks that the end is
    // final.
    if (got < piece) {
      EXPECT_EQ(spkdrv_player_render_f32(p, buf.data(), piece), 0u) << "samples after a short read";
      return out;
    }
  }
}

// Takes the loudest absolute sample from from up to but not including to. Positions past the end
// are ignored, and an empty range gives 0.
float peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
  float m = 0;
  for (std::size_t i = from; i < to && i < x.size(); ++i) m = std::max(m, std::fabs(x[i]));
  return m;
}

TEST(PlayerLength, AFiniteSongRendersToItsEndAsItsAnalysisSays) {
  struct Case {
    const char* what;
    Bytes song;
    int sequence, tempo;
    double seconds;  // at the tempo, to the end of the last service call
  };
  // The seconds scale with the tempo: 28.01 at 100 percent becomes about 75.70 at 37. The counted
  // loop has 120 ticks of intro and 3 passes of 60, 300 ticks or 2.5 seconds, and the last service
  // call takes it to about 2.51.
  const Case cases[] = {
      {"tune", example("tune.xmi"), 0, 100, 28.01},   {"tune fast", example("tune.xmi"), 0, 150, 18.68},
      {"tune slow", example("tune.xmi"), 0, 37, 75.70}, {"tunes 1", example("tunes.xmi"), 1, 100, 2.26},
      {"tunes 2", example("tunes.xmi"), 2, 73, 2.75},   {"counted loop", assemble(kCounted), 0, 100, 2.51},
      {"standard midi", read_file(SPKDRV_SOURCE_DIR "/fuzz/corpus/smf/song0.mid"), 0, 100, 5.24},
      {"standard midi, format 2", read_file(SPKDRV_SOURCE_DIR "/fuzz/corpus/smf/patterns.mid"), 1, 120, 4.33},
  };
  for (const Case& c : cases) {
    spkdrv_player_options o = defaults();
    o.sequence = c.sequence;
    o.tempo_percent = c.tempo;
    Player pl(c.song, &o);
    ASSERT_NE(pl.p, nullptr) << c.what << ": " << pl.error;
    EXPECT_EQ(spkdrv_player_endless(pl.p), 0) << c.what;
    // The plan is read before any rendering, so it is a forecast that the frames rendered below
    // must match exactly.
    const std::uint64_t planned = spkdrv_player_length_frames(pl.p);
    EXPECT_NEAR(spkdrv_player_length(pl.p), c.seconds, 0.01) << c.what;
    const std::vector<float> all = render_all(pl.p, 777);
    EXPECT_EQ(all.size(), planned) << c.what;
    EXPECT_EQ(spkdrv_player_end(pl.p), SPKDRV_END_SONG) << c.what;
    // The position is in seconds, here at the default rate of 48000 frames a second.
    EXPECT_NEAR(spkdrv_player_position(pl.p), static_cast<double>(planned) / 48000, 1e-9) << c.what;
  }
}

TEST(PlayerLength, AnEndlessSongPlaysItsLoopsThenFades) {
  const Bytes song = assemble(kForever);
  struct Case {
    int loops, fade_ms, tempo;
    double seconds;
  };
  for (const Case& c : {Case{2, 5000, 100, 7}, Case{1, 2000, 100, 3}, Case{3, 1000, 50, 7}}) {
    spkdrv_player_options o = defaults();
    o.loops = c.loops;
    o.fade_ms = c.fade_ms;
    o.tempo_percent = c.tempo;
    Player pl(song, &o);
    ASSERT_NE(pl.p, nullptr) << pl.error;
    EXPECT_EQ(spkdrv_player_endless(pl.p), 1);
    EXPECT_DOUBLE_EQ(spkdrv_player_length(pl.p), c.seconds);
    const std::vector<float> all = render_all(pl.p);
    EXPECT_EQ(all.size(), static_cast<std::size_t>(c.seconds * 48000)) << c.loops;
    EXPECT_EQ(spkdrv_player_end(pl.p), SPKDRV_END_LOOPS);
    // Loud before the fade, nearly silent in its last tenth.
    const std::size_t fade_from = all.size() - static_cast<std::size_t>(c.fade_ms * 48);
    const float before = peak(all, 0, fade_from);
    EXPECT_GT(before, 0.4f);
    EXPECT_LT(peak(all, all.size() - static_cast<std::size_t>(c.fade_ms * 48 / 10), all.size()), 0.03f * before);
  }
  // A loop that never waits goes round in every service call, its passes
  // taking no time: the fade is all of it, not the safety cap's half hour.
  spkdrv_player_options o = defaults();
  o.fade_ms = 2000;
  Player never(assemble("form XMID\n evnt\n  cc 1 116 0\n  note 1 60 100 1\n  cc 1 117 127\n  end\n endevnt\nendform\n"), &o);
  ASSERT_NE(never.p, nullptr) << never.error;
  EXPECT_EQ(spkdrv_player_endless(never.p), 1);
  EXPECT_DOUBLE_EQ(spkdrv_player_length(never.p), 2.0);
  EXPECT_EQ(render_all(never.p).size(), 2u * 48000);
  EXPECT_EQ(spkdrv_player_end(never.p), SPKDRV_END_LOOPS);
}

TEST(PlayerLength, LoopsZeroPlaysWithoutEndAndALimitCutsOrLengthens) {
  const Bytes song = assemble(kForever);
  spkdrv_player_options o = defaults();
  o.loops = 0;
  Player endless(song, &o);
  ASSERT_NE(endless.p, nullptr);
  EXPECT_EQ(spkdrv_player_length(endless.p), -1);
  std::vector<std::int16_t> buf(48000);
  for (int s = 0; s < 30; ++s) ASSERT_EQ(spkdrv_player_render_s16(endless.p, buf.data(), buf.size()), buf.size());
  EXPECT_EQ(spkdrv_player_end(endless.p), SPKDRV_END_PLAYING);

  o.limit_ms = 1500;
  Player limited(song, &o);
  ASSERT_NE(limited.p, nullptr);
  EXPECT_EQ(render_all(limited.p).size(), 72000u);
  EXPECT_EQ(spkdrv_player_end(limited.p), SPKDRV_END_LIMIT);

  // The cut comes at the last service call (1/120 s) that ends by the limit.
  for (const auto& [limit_ms, frames] : {std::pair{1508, 72000u}, std::pair{1509, 72400u}, std::pair{1, 400u}}) {
    o.limit_ms = limit_ms;
    Player rounded(song, &o);
    ASSERT_NE(rounded.p, nullptr);
    EXPECT_EQ(spkdrv_player_length_frames(rounded.p), frames) << limit_ms;
    EXPECT_EQ(render_all(rounded.p).size(), frames) << limit_ms;
  }

  // A limit past the loops: the endless song plays to the limit; a song
  // that ends first ends there.
  o.loops = 2;
  o.limit_ms = 20000;
  Player longer(song, &o);
  ASSERT_NE(longer.p, nullptr);
  EXPECT_EQ(render_all(longer.p).size(), 960000u);
  EXPECT_EQ(spkdrv_player_end(longer.p), SPKDRV_END_LIMIT);
  Player finite(example("tune.xmi"), &o);
  ASSERT_NE(finite.p, nullptr);
  EXPECT_NEAR(static_cast<double>(render_all(finite.p).size()) / 48000, 20.0, 0.001);
  o.limit_ms = 60000;
  Player whole(example("tune.xmi"), &o);
  ASSERT_NE(whole.p, nullptr);
  render_all(whole.p);
  EXPECT_EQ(spkdrv_player_end(whole.p), SPKDRV_END_SONG);
}

TEST(PlayerLength, ASongOfUnknownLengthEndsAtTheSafetyCap) {
  // The loop count comes from the host's indirect values (0: endless).
  const Bytes song = assemble(
      "form XMID\n evnt\n  cc 1 115 0\n  cc 1 116 3\n  note 1 69 100 60\n  wait 120\n  cc 1 117 127\n  end\n"
      " endevnt\nendform\n");
  spkdrv_player_options o = defaults();
  o.sample_rate = 8000;
  Player pl(song, &o);
  ASSERT_NE(pl.p, nullptr) << pl.error;
  EXPECT_EQ(spkdrv_player_endless(pl.p), 0) << "not known to be endless";
  // Unknown (0): the host's value may as well end it after one pass.
  EXPECT_EQ(spkdrv_player_length(pl.p), 0.0);
  EXPECT_EQ(spkdrv_player_length_frames(pl.p), 0u);
  std::vector<std::int16_t> buf(1 << 16);
  std::size_t total = 0;
  for (std::size_t got; (got = spkdrv_player_render_s16(pl.p, buf.data(), buf.size())) > 0;) total += got;
  EXPECT_EQ(total, (30u * 60 + 5) * 8000);
  EXPECT_EQ(spkdrv_player_end(pl.p), SPKDRV_END_SAFETY);

  // Under a limit too: the song may end before it.
  o.limit_ms = 1000;
  Player limited(song, &o);
  ASSERT_NE(limited.p, nullptr) << limited.error;
  EXPECT_EQ(spkdrv_player_length_frames(limited.p), 0u);
  EXPECT_EQ(render_all(limited.p).size(), 8000u);
}

// A tick may hold more of the driver's work than one service call reads
// (here a loop of notes that never waits, each note evicting another once
// the queue is full); the rest is read in the next call, so the song lasts
// longer than its ticks and its length is unknown (0) until it ends. The
// passes below the budget still give the exact length.
// A limit one service call before the song's end cuts it; a song that ends
// in the call the limit cuts at ends by itself, with its last samples.
TEST(PlayerLength, ASongEndingInTheCallOfTheLimitIsCutThere) {
  // 119 ticks of wait: the end of track is read in call 120, at 1 s.
  const Bytes song = assemble("form XMID\n evnt\n  note 2 69 100 200\n  wait 119\n  end\n endevnt\nendform\n");
  for (const auto& [limit_ms, end] : {std::pair{992, SPKDRV_END_LIMIT}, std::pair{1000, SPKDRV_END_SONG}}) {
    SCOPED_TRACE(limit_ms);
    spkdrv_player_options o = defaults();
    o.sample_rate = 8000;
    o.limit_ms = limit_ms;
    Player pl(song, &o);
    ASSERT_NE(pl.p, nullptr) << pl.error;
    const std::uint64_t predicted = spkdrv_player_length_frames(pl.p);
    EXPECT_NE(predicted, 0u);
    EXPECT_EQ(render_all(pl.p).size(), predicted);
    EXPECT_EQ(spkdrv_player_end(pl.p), end);
  }
}

TEST(PlayerLength, ATickOfMoreWorkThanAServiceCallReadsMakesTheLengthUnknown) {
  // Each pass: a note and a loop end, 7 units at the most; 146 passes stay
  // below the budget of 1024, 147 may not (they do not: the first notes find
  // the queue free), 248 go past it. The count is a raw byte, as a file may
  // hold it.
  std::size_t within_budget = 0;  // the frames of the same ticks, read in one call each
  for (const auto& [passes, spills] : {std::pair{100, false}, std::pair{146, false}, std::pair{147, false},
                                       std::pair{248, true}}) {
    SCOPED_TRACE(passes);
    char count[8];
    std::snprintf(count, sizeof count, "%02x", passes);
    const Bytes song = assemble(std::string("form XMID\n evnt\n  wait 10\n  raw b1 74 ") + count +
                                "\n  note 2 72 100 54\n  cc 2 117 127\n  wait 20\n  end\n endevnt\nendform\n");
    spkdrv_player_options o = defaults();
    o.sample_rate = 8000;
    Player pl(song, &o);
    ASSERT_NE(pl.p, nullptr) << pl.error;
    const std::uint64_t predicted = spkdrv_player_length_frames(pl.p);
    const std::size_t total = render_all(pl.p).size();
    EXPECT_EQ(spkdrv_player_end(pl.p), SPKDRV_END_SONG);
    if (passes * 7 + 1 < 1024) {
      EXPECT_EQ(predicted, total);
      within_budget = total;
      continue;
    }
    EXPECT_EQ(predicted, 0u);
    if (spills)
      EXPECT_GT(total, within_budget) << "the reading goes on in a later service call";
    else
      EXPECT_EQ(total, within_budget);
  }
}

// Each sequence of a CAT plays as its FORM alone: the player indexes the
// file once and attaches each sequence at the place the index found, also
// when the member is no FORM but a chunk of type XMID (found by number).
TEST(PlayerSequences, EachSequenceOfACatPlaysAsItsFormAlone) {
  const auto body = [](int key) {
    return "evnt\n note 1 " + std::to_string(key) + " 100 30\n wait 60\n end\nendevnt\n";
  };
  const Bytes cat = assemble("cat\nchunk FILL\nraw 00 00 00 00\nendchunk\nform\n" + body(60) +
                             "endform\nchunk LIST\nraw \"XMID\"\n" + body(64) + "endchunk\nform\n" + body(68) +
                             "endform\nendcat\n");
  ASSERT_EQ(spkdrv_sequence_count(cat.data(), cat.size()), 3);
  std::vector<std::vector<float>> played;
  for (std::int32_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    spkdrv_player_options o = defaults();
    o.sequence = n;
    const Player in_cat(cat, &o);
    ASSERT_NE(in_cat.p, nullptr) << in_cat.error;
    const Bytes alone = assemble("form\n" + body(60 + 4 * n) + "endform\n");
    const Player by_itself(alone, nullptr);
    ASSERT_NE(by_itself.p, nullptr) << by_itself.error;
    played.push_back(render_all(in_cat.p));
    EXPECT_EQ(played.back(), render_all(by_itself.p));
  }
  EXPECT_NE(played[0], played[1]);
  EXPECT_NE(played[1], played[2]);
}

// A note of velocity 0 strikes nothing: only the others count as sounded.
TEST(PlayerEvents, NotesSoundedCountsTheNotesThatStrike) {
  const Bytes song = assemble(
      "form\nevnt\n note 1 60 0 10\n wait 20\n note 1 62 1 10\n wait 20\n note 1 64 0 10\n wait 20\n"
      " note 1 65 127 10\n wait 20\n end\nendevnt\nendform\n");
  const Player pl(song, nullptr);
  ASSERT_NE(pl.p, nullptr) << pl.error;
  render_all(pl.p);
  EXPECT_EQ(spkdrv_player_notes_sounded(pl.p), 2u);
}

// A data byte after a meta event, read with the running status before it,
// and a track without End-of-Track.
const Bytes kBentMidi = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0, 0, 0, 12,
                         0, 0x90, 0x3c, 0x40, 0, 0xff, 1, 1, 't', 0x10, 0x3c, 0};

// The rules a Standard MIDI file bent as it was read, one line each and in
// the order `spkdrv render` prints them; an XMID file bends none.
TEST(PlayerSong, ReadWarningsAreTheRulesTheFileBent) {
  const Bytes& bent = kBentMidi;
  for (const std::int32_t channel : {0, SPKDRV_CHANNEL_TOP}) {
    spkdrv_player_options o = defaults();
    o.channel = channel;
    const Player pl(bent, &o);
    ASSERT_NE(pl.p, nullptr) << pl.error;
    ASSERT_EQ(spkdrv_player_warning_count(pl.p), 2);
    EXPECT_STREQ(spkdrv_player_warning(pl.p, 0),
                 "a data byte after a meta or SysEx event read with the running status before it "
                 "(1 time, first at byte 32)");
    EXPECT_STREQ(spkdrv_player_warning(pl.p, 1), "1 track ends without an End-of-Track (at its last event)");
    EXPECT_EQ(spkdrv_player_warning(pl.p, 2), nullptr);
    EXPECT_EQ(spkdrv_player_warning(pl.p, -1), nullptr);
  }
  const Player xmid(example("tune.xmi"), nullptr);
  ASSERT_NE(xmid.p, nullptr) << xmid.error;
  EXPECT_EQ(spkdrv_player_warning_count(xmid.p), 0);
  EXPECT_EQ(spkdrv_player_warning(xmid.p, 0), nullptr);
  EXPECT_EQ(spkdrv_player_warning_count(nullptr), -1);
  EXPECT_EQ(spkdrv_player_warning(nullptr, 0), nullptr);
}

// The notes a full note queue loses, counted alike at every tempo (a
// service call makes 0 to 10 ticks): the songs of the queue watch's own
// test (tests/song/queue_watch_test.cpp), whose losses are worked out there.
TEST(PlayerEvents, NotesCutShortOrDroppedByAFullQueueAreCountedAtAnyTempo) {
  using spkdrv::song::test::SongBuilder;
  SongBuilder held;  // 64 held notes on channel 3 under a tune on channel 2
  for (int i = 0; i < 64; ++i) {
    const auto tick = static_cast<std::uint64_t>(30 * i);
    held.note(tick, 2, 30 + i, 1920 - 30 * i);
    if (i % 2 == 0) held.note(tick, 1, 60 + i / 2 % 12, 60);
  }
  SongBuilder full;  // 32 sounding notes, then two notes of channel 3 and one of 2, in a loop of 2 passes
  full.controller(0, 1, 116, 2);
  for (int i = 0; i < 32; ++i) full.note(0, 1, 48 + i, 71 - i);
  full.note(0, 2, 96, 127).note(0, 1, 97, 127).note(0, 2, 98, 10).controller(147, 1, 117, 127);
  SongBuilder shorts;  // 32 long notes on channel 3, then a note of 2 ticks a tick: each ends the one before
  for (int i = 0; i < 32; ++i) shorts.note(0, 2, 40 + i, 600);
  for (int i = 0; i < 30; ++i) shorts.note(static_cast<std::uint64_t>(10 + i), 2, 80 + i % 4, 2);
  const struct {
    const char* name;
    Bytes song;
    std::uint64_t cut, dropped;
  } songs[] = {
      {"held", held.end(1920).build(), 33, 0},
      {"full", full.end(147).build(), 2, 4},
      // A long note makes room for the first, each after for the next: at
      // 3 and 10 ticks a call, notes queued and cut inside one call.
      {"shorts", shorts.end(600).build(), 30, 0},
      {"tune.xmi", example("tune.xmi"), 0, 0},
  };
  for (const auto& s : songs) {
    for (const std::int32_t tempo : {100, 37, 300, 1000}) {
      spkdrv_player_options o = defaults();
      o.channel = 2;
      o.tempo_percent = tempo;
      const Player pl(s.song, &o);
      ASSERT_NE(pl.p, nullptr) << pl.error;
      render_all(pl.p, 4096);
      EXPECT_EQ(spkdrv_player_notes_cut(pl.p), s.cut) << s.name << " at tempo " << tempo;
      EXPECT_EQ(spkdrv_player_notes_dropped(pl.p), s.dropped) << s.name << " at tempo " << tempo;
    }
  }
  EXPECT_EQ(spkdrv_player_notes_cut(nullptr), 0u);
  EXPECT_EQ(spkdrv_player_notes_dropped(nullptr), 0u);
}

TEST(PlayerSamples, SixteenBitIsTheFloatRenderScaledAndPieceSizesDoNotMatter) {
  const Bytes song = example("tune.xmi");
  // Null options mean the defaults, so the three players are set up alike and differ only in how
  // they are read.
  Player a(song, nullptr), b(song, nullptr), c(song, nullptr);
  const std::vector<float> whole = render_all(a.p, 1 << 20);
  // The floats must be equal to the bit, even when read one frame at a time, so no state may
  // depend on where a render call begins or ends.
  EXPECT_EQ(render_all(b.p, 1), whole);
  // Ten samples more than the song needs let the one call below run short, which proves that it
  // stopped at the end and not at the buffer.
  std::vector<std::int16_t> pcm(whole.size() + 10);
  ASSERT_EQ(spkdrv_player_render_s16(c.p, pcm.data(), pcm.size()), whole.size());
  // Rounded in single precision: within one step of the exact rounding.
  for (std::size_t i = 0; i < whole.size(); ++i)
    ASSERT_LE(std::fabs(pcm[i] - std::round(std::clamp(whole[i] * 32767.0, -32768.0, 32767.0))), 1.0) << "sample " << i;
}

TEST(PlayerTransport, HaltTempoVolumeAndMarkersActOnTheSong) {
  const Bytes song = example("tune.xmi");
  // The untouched length is measured once by a player that is closed again, and serves as the
  // yardstick for the changes below.
  const std::uint64_t full = [&] {
    Player pl(song, nullptr);
    return render_all(pl.p).size();
  }();
  std::vector<float> buf(4800);

  Player halted(song, nullptr);
  spkdrv_player_render_f32(halted.p, buf.data(), buf.size());
  ASSERT_EQ(spkdrv_player_halt(halted.p), 0);
  spkdrv_player_render_f32(halted.p, buf.data(), buf.size());  // the halt's own edge dies away
  // A halted player still fills the whole buffer, with near silence. A short read here would tell
  // the host that the song had ended.
  ASSERT_EQ(spkdrv_player_render_f32(halted.p, buf.data(), buf.size()), buf.size());
  EXPECT_LT(peak(std::vector<float>(buf), 0, buf.size()), 0.01f) << "sound while halted";
  ASSERT_EQ(spkdrv_player_continue(halted.p), 0);
  const std::size_t rest = render_all(halted.p).size();
  EXPECT_GT(rest, 0u);

  Player tempo(song, nullptr);
  // A ramp time of 0 makes the new tempo apply at once.
  ASSERT_EQ(spkdrv_player_set_tempo(tempo.p, 200, 0), 0);
  spkdrv_player_render_f32(tempo.p, buf.data(), buf.size());
  EXPECT_EQ(spkdrv_player_tempo(tempo.p), 200);
  // Twice the tempo should take about half the frames; six tenths leaves room for the tail and for
  // rounding.
  EXPECT_LT(render_all(tempo.p).size(), full * 6 / 10);

  // Slowed far past the planned length (and its safety margin), the song
  // still plays to its own end.
  spkdrv_player_options slow_options = defaults();
  slow_options.sample_rate = 8000;
  slow_options.sequence = 0;
  const Bytes short_song = example("tunes.xmi");
  Player slow(short_song, &slow_options);
  // At 1 percent, 2 seconds of music take about 200. The length planned at open is far shorter, so
  // it must not cut the song after the tempo has changed.
  ASSERT_EQ(spkdrv_player_set_tempo(slow.p, 1, 0), 0);
  std::vector<float> all = render_all(slow.p, 8000);
  EXPECT_EQ(spkdrv_player_end(slow.p), SPKDRV_END_SONG);
  EXPECT_GT(static_cast<double>(all.size()) / 8000, 150.0) << "2 s of music at 1 %";

  Player volume(song, nullptr);
  EXPECT_EQ(spkdrv_player_volume(volume.p), 100);
  ASSERT_EQ(spkdrv_player_set_volume(volume.p, 50, 1000), 0);
  // Twenty buffers of 4800 frames are 2 seconds, twice the length of the ramp, so the volume has
  // settled before it is read.
  for (int i = 0; i < 20; ++i) spkdrv_player_render_f32(volume.p, buf.data(), buf.size());
  EXPECT_EQ(spkdrv_player_volume(volume.p), 50) << "the ramp reaches its target";

  Player jump(song, nullptr);
  ASSERT_EQ(spkdrv_player_jump_to_marker(jump.p, 2), 0);
  EXPECT_LT(render_all(jump.p).size(), full) << "a jump to the second marker skips music";
}

TEST(PlayerLength, TheLengthFollowsTempoHaltsAndJumps) {
  struct Case {
    const char* what;
    Bytes song;
    double at;  // seconds rendered before the transport call
    void (*transport)(spkdrv_player*);
    double halt_for;  // seconds halted after it (0: none)
    std::uint64_t slack;  // frames the projection may miss the render by
  };
  const Case cases[] = {
      {"faster at the start", example("tune.xmi"), 0, [](spkdrv_player* p) { spkdrv_player_set_tempo(p, 200, 0); }, 0,
       400},
      {"slower midway", example("tune.xmi"), 5, [](spkdrv_player* p) { spkdrv_player_set_tempo(p, 50, 0); }, 0, 400},
      {"a ramp", example("tune.xmi"), 3, [](spkdrv_player* p) { spkdrv_player_set_tempo(p, 300, 2000); }, 0, 4000},
      {"halted", example("tune.xmi"), 5, [](spkdrv_player* p) { spkdrv_player_halt(p); }, 3, 0},
      {"jump", example("tune.xmi"), 2, [](spkdrv_player* p) { spkdrv_player_jump_to_marker(p, 2); }, 0, 400},
      {"endless, faster", assemble(kForever), 1, [](spkdrv_player* p) { spkdrv_player_set_tempo(p, 200, 0); }, 0, 400},
      {"endless, halted", assemble(kForever), 1, [](spkdrv_player* p) { spkdrv_player_halt(p); }, 2, 0},
  };
  for (const Case& c : cases) {
    Player pl(c.song, nullptr);
    ASSERT_NE(pl.p, nullptr) << c.what;
    const std::uint64_t planned = spkdrv_player_length_frames(pl.p);
    std::vector<float> buf(48000);
    std::uint64_t total = spkdrv_player_skip(pl.p, static_cast<std::size_t>(c.at * 48000));
    c.transport(pl.p);
    const std::uint64_t length = spkdrv_player_length_frames(pl.p);
    EXPECT_NEAR(spkdrv_player_length(pl.p), static_cast<double>(length) / 48000, 1e-9) << c.what;
    std::uint64_t halted = 0;
    if (c.halt_for > 0) {
      EXPECT_EQ(length, planned) << c.what << ": a halt moves the end, not the length";
      const double before = spkdrv_player_position(pl.p);
      halted = spkdrv_player_skip(pl.p, static_cast<std::size_t>(c.halt_for * 48000));
      total += halted;
      EXPECT_EQ(spkdrv_player_position(pl.p), before) << c.what << ": the clock stands still while halted";
      spkdrv_player_continue(pl.p);
      EXPECT_EQ(spkdrv_player_length_frames(pl.p), planned) << c.what;
    } else {
      EXPECT_NE(length, planned) << c.what;
    }
    for (std::size_t got; (got = spkdrv_player_render_f32(pl.p, buf.data(), buf.size())) > 0;) total += got;
    EXPECT_NEAR(static_cast<double>(total), static_cast<double>(length + halted), static_cast<double>(c.slack))
        << c.what << ": rendered " << total << ", length " << length << " + " << halted << " halted";
    EXPECT_NEAR(spkdrv_player_position(pl.p), static_cast<double>(total - halted) / 48000, 1e-9) << c.what;
  }
}

TEST(PlayerSeek, TheSamplesAfterASeekAreThoseOfAFullRenderThere) {
  struct Case {
    const char* what;
    Bytes song;
    std::uint32_t rate;
    int sequence, tempo_option, loops;
    double played;    // seconds rendered before the seek
    int tempo_set;    // set_tempo before the seek (0: none)
    double to;        // where to
  };
  const Case cases[] = {
      {"forward", example("tune.xmi"), 48000, 0, 100, 2, 0, 0, 10.0},
      {"between service calls", example("tune.xmi"), 48000, 0, 100, 2, 0, 0, 10.0049},
      {"back, after playing", example("tune.xmi"), 48000, 0, 100, 2, 20, 0, 3.5},
      {"to the start", example("tune.xmi"), 48000, 0, 100, 2, 12, 0, 0},
      {"a rate that is no multiple of 120", example("tune.xmi"), 44100, 0, 100, 2, 1, 0, 7.77},
      {"tempo of the options", example("tunes.xmi"), 48000, 2, 150, 2, 0, 0, 1.0},
      {"after a tempo change", example("tune.xmi"), 48000, 0, 100, 2, 4, 150, 9.0},
      {"into the second pass of a loop", assemble(kForever), 48000, 0, 100, 3, 0, 0, 1.5},
      {"into the fade", assemble(kForever), 48000, 0, 100, 2, 1, 0, 4.25},
  };
  for (const Case& c : cases) {
    spkdrv_player_options o = defaults();
    o.sample_rate = c.rate;
    o.sequence = c.sequence;
    o.tempo_percent = c.tempo_option;
    o.loops = c.loops;
    spkdrv_player_options full_options = o;
    if (c.tempo_set != 0) full_options.tempo_percent = c.tempo_set;
    Player full(c.song, &full_options), pl(c.song, &o);
    ASSERT_NE(pl.p, nullptr) << c.what << ": " << pl.error;
    const std::vector<float> whole = render_all(full.p);
    spkdrv_player_skip(pl.p, static_cast<std::size_t>(c.played * c.rate));
    if (c.tempo_set != 0) {
      ASSERT_EQ(spkdrv_player_set_tempo(pl.p, c.tempo_set, 0), SPKDRV_OK);
    }
    ASSERT_EQ(spkdrv_player_seek(pl.p, c.to), SPKDRV_OK) << c.what;
    // It lands on the service call at or before the time asked.
    const double at = spkdrv_player_position(pl.p);
    EXPECT_LE(at, c.to + 1e-9) << c.what;
    EXPECT_GT(at, c.to - 1.0 / 120) << c.what;
    EXPECT_NEAR(std::round(at * 120), at * 120, static_cast<double>(120) / c.rate) << c.what;
    const auto from = static_cast<std::size_t>(std::llround(at * c.rate));
    const std::vector<float> rest = render_all(pl.p, 999);
    ASSERT_EQ(rest.size(), whole.size() - from) << c.what;
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), whole.begin() + static_cast<std::ptrdiff_t>(from))) << c.what;
    EXPECT_EQ(spkdrv_player_end(pl.p), spkdrv_player_end(full.p)) << c.what;
  }
}

TEST(PlayerSeek, ASeekPastTheEndEndsAHaltedPlayerStaysHaltedAndBadTimesAreRefused) {
  const Bytes song = example("tunes.xmi");
  Player past(song, nullptr);
  ASSERT_EQ(spkdrv_player_seek(past.p, 100), SPKDRV_OK);
  EXPECT_NEAR(spkdrv_player_position(past.p), spkdrv_player_length(past.p), 1e-9);
  std::vector<float> buf(100);
  EXPECT_EQ(spkdrv_player_render_f32(past.p, buf.data(), buf.size()), 0u);
  EXPECT_EQ(spkdrv_player_result(past.p), SPKDRV_END_OF_SONG);

  Player halted(song, nullptr);
  spkdrv_player_halt(halted.p);
  ASSERT_EQ(spkdrv_player_seek(halted.p, 1), SPKDRV_OK);
  EXPECT_DOUBLE_EQ(spkdrv_player_position(halted.p), 1);
  spkdrv_player_skip(halted.p, 4800);
  EXPECT_DOUBLE_EQ(spkdrv_player_position(halted.p), 1) << "the clock stands still";
  spkdrv_player_continue(halted.p);
  spkdrv_player_skip(halted.p, 4800);
  EXPECT_DOUBLE_EQ(spkdrv_player_position(halted.p), 1.1);

  for (const double bad : {-0.001, std::nan(""), 1e12}) {
    EXPECT_EQ(spkdrv_player_seek(halted.p, bad), SPKDRV_ERROR_ARGUMENT) << bad;
    EXPECT_DOUBLE_EQ(spkdrv_player_position(halted.p), 1.1) << "a refused seek leaves the player";
  }
  EXPECT_EQ(spkdrv_player_seek(nullptr, 1), SPKDRV_ERROR_ARGUMENT);
}

// A second thread that calls into a player while a render is inside it is
// told so and changes nothing; the render's own callback may call in.
TEST(PlayerEvents, ACallWhileAnotherThreadIsInsideIsRefusedAsBusy) {
  const Bytes song = assemble("form XMID\n evnt\n  note 1 69 100 30\n  wait 600\n  end\n endevnt\nendform\n");
  Player pl(song, nullptr);
  ASSERT_NE(pl.p, nullptr);
  struct Shared {
    spkdrv_player* p;
    std::promise<void> inside, leave;
    std::shared_future<void> may_leave;
    spkdrv_result own_call = SPKDRV_ERROR_INTERNAL;
    bool first = true;
  } shared{pl.p, {}, {}, {}};
  shared.may_leave = shared.leave.get_future().share();
  spkdrv_player_set_speaker_callback(
      pl.p,
      [](void* u, const spkdrv_speaker_event*) {
        auto& sh = *static_cast<Shared*>(u);
        if (!sh.first) return;
        sh.first = false;
        sh.own_call = spkdrv_player_set_volume(sh.p, 50, 0);  // from inside: goes in
        sh.inside.set_value();
        sh.may_leave.wait();
      },
      &shared);
  std::thread render([&pl] {
    std::vector<float> buf(48000);
    spkdrv_player_render_f32(pl.p, buf.data(), buf.size());
  });
  shared.inside.get_future().wait();
  float one[16];
  EXPECT_EQ(spkdrv_player_set_tempo(pl.p, 50, 0), SPKDRV_ERROR_BUSY);
  EXPECT_EQ(spkdrv_player_render_f32(pl.p, one, 16), 0u);
  EXPECT_EQ(spkdrv_player_skip(pl.p, 16), 0u);
  EXPECT_EQ(spkdrv_player_seek(pl.p, 0), SPKDRV_ERROR_BUSY);
  shared.leave.set_value();
  render.join();
  EXPECT_EQ(shared.own_call, SPKDRV_OK);
  EXPECT_EQ(spkdrv_player_result(pl.p), SPKDRV_OK);  // the render's, not the refused calls'
  EXPECT_EQ(spkdrv_player_tempo(pl.p), 100);
  EXPECT_EQ(spkdrv_player_volume(pl.p), 50);
  // Once the render has left, the same calls go in.
  EXPECT_EQ(spkdrv_player_set_tempo(pl.p, 50, 0), SPKDRV_OK);
  EXPECT_EQ(spkdrv_player_render_f32(pl.p, one, 16), 16u);
}

TEST(PlayerEvents, SpeakerEventsFollowTheTimerAndTriggersReachTheCallback) {
  // Two notes an octave apart start 60 ticks apart, with one trigger of value 5 sent just before
  // the second. Both the trigger and the second note are therefore due at half a second.
  const Bytes song = assemble(
      "form XMID\n evnt\n  note 1 69 100 30\n  wait 60\n  cc 1 119 5\n  note 1 81 100 30\n  wait 60\n  end\n"
      " endevnt\nendform\n");
  Player pl(song, nullptr);
  ASSERT_NE(pl.p, nullptr);
  std::vector<spkdrv_speaker_event> events;
  std::vector<std::pair<int, double>> triggers;
  // The vectors are handed over as the user pointer and filled during rendering, so they must
  // outlive the last render.
  spkdrv_player_set_speaker_callback(
      pl.p, [](void* u, const spkdrv_speaker_event* e) { static_cast<std::vector<spkdrv_speaker_event>*>(u)->push_back(*e); },
      &events);
  spkdrv_player_set_trigger_callback(
      pl.p, [](void* u, int32_t v, double s) { static_cast<std::vector<std::pair<int, double>>*>(u)->push_back({v, s}); },
      &triggers);
  render_all(pl.p);
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_EQ(triggers[0].first, 5);
  // Events fall on service calls, 120 to the second, so the time may be off by up to one of them.
  EXPECT_NEAR(triggers[0].second, 0.5, 1.0 / 120);
  std::vector<spkdrv_speaker_event> on;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) {
      // Several events may carry the same clock value, but time must not run backwards.
      EXPECT_GE(events[i].clock, events[i - 1].clock);
    }
    // The clock counts periods of the PC timer's input, 1193181 a second, and the seconds must be
    // the same moment in another unit.
    EXPECT_NEAR(events[i].seconds, static_cast<double>(events[i].clock) / 1193181, 1e-9);
    // Only a change from closed to open counts as a note start. A report that comes while the
    // speaker is already open is not a new note.
    if (events[i].on != 0 && (i == 0 || events[i - 1].on == 0)) on.push_back(events[i]);
  }
  ASSERT_EQ(on.size(), 2u);
  // The divisor is a whole number, so the pitch is only close: 1193181 / 2712 is about 439.96 Hz.
  // The tolerance doubles with the octave, because a step of the divisor is wider at higher
  // pitches.
  EXPECT_NEAR(spkdrv_divisor_hz(on[0].divisor), 440.0, 0.5);
  EXPECT_NEAR(spkdrv_divisor_hz(on[1].divisor), 880.0, 1.0);
  EXPECT_NEAR(on[1].seconds, 0.5, 1.0 / 120);
  EXPECT_EQ(events.back().on, 0) << "the speaker ends closed";
}

// A Standard MIDI file whose one track declares more bytes than follow.
// Cut inside a note-on (a track that only runs past the end is read to it).
const Bytes kTruncatedTrack = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 0x60,
                               'M', 'T', 'r', 'k', 0, 0, 0, 0x40, 0x00, 0x90, 0x40};

TEST(PlayerArguments, EveryFailedOpenTellsItsResultAndMessage) {
  const Bytes tune = example("tune.xmi");
  const Bytes garbage = {'h', 'e', 'l', 'l', 'o', ',', ' ', 'n', 'o', 't', ' ', 'm', 'u', 's', 'i', 'c'};
  const Bytes form_only = {'F', 'O', 'R', 'M', 0, 0, 0, 4, 'X', 'D', 'I', 'R'};
  struct Case {
    const char* what;
    const Bytes* song;
    void (*change)(spkdrv_player_options&);
    spkdrv_result result;
    const char* message;
  };
  const Case cases[] = {
      {"garbage", &garbage, [](spkdrv_player_options&) {}, SPKDRV_ERROR_NOT_A_SONG, "not an XMID file"},
      {"damaged XMID", &form_only, [](spkdrv_player_options&) {}, SPKDRV_ERROR_MALFORMED, "XMID"},
      {"damaged MIDI", &kTruncatedTrack, [](spkdrv_player_options&) {}, SPKDRV_ERROR_MALFORMED, "at byte"},
      {"sequence", &tune, [](spkdrv_player_options& o) { o.sequence = 5; }, SPKDRV_ERROR_NO_SEQUENCE,
       "there is no sequence 5"},
      {"negative sequence", &tune, [](spkdrv_player_options& o) { o.sequence = -1; }, SPKDRV_ERROR_ARGUMENT, "sequence"},
      {"rate", &tune, [](spkdrv_player_options& o) { o.sample_rate = 7999; }, SPKDRV_ERROR_ARGUMENT, "sample rate"},
      {"channel", &tune, [](spkdrv_player_options& o) { o.channel = 17; }, SPKDRV_ERROR_ARGUMENT, "channel"},
      {"tempo", &tune, [](spkdrv_player_options& o) { o.tempo_percent = 0; }, SPKDRV_ERROR_ARGUMENT, "tempo"},
      {"loops", &tune, [](spkdrv_player_options& o) { o.loops = -1; }, SPKDRV_ERROR_ARGUMENT, "loops"},
      {"speaker", &tune, [](spkdrv_player_options& o) { o.speaker = 9; }, SPKDRV_ERROR_ARGUMENT, "speaker"},
      {"fade", &tune, [](spkdrv_player_options& o) { o.fade_ms = -5; }, SPKDRV_ERROR_ARGUMENT, "negative"},
  };
  for (const Case& c : cases) {
    spkdrv_player_options o = defaults();
    c.change(o);
    Player pl(*c.song, &o);
    EXPECT_EQ(pl.p, nullptr) << c.what;
    EXPECT_NE(pl.error.find(c.message), std::string::npos) << c.what << ": " << pl.error;
    spkdrv_status status;
    EXPECT_EQ(spkdrv_player_open_status(c.song->data(), c.song->size(), &o, &status), nullptr) << c.what;
    EXPECT_EQ(status.result, c.result) << c.what << ": " << status.message;
    EXPECT_EQ(status.message, pl.error) << c.what;
    EXPECT_EQ(status.offset >= 0, c.result == SPKDRV_ERROR_MALFORMED && c.song == &kTruncatedTrack) << c.what;
    // The count of sequences gives the same reason for the bytes.
    if (c.song != &tune) {
      EXPECT_EQ(spkdrv_sequence_count(c.song->data(), c.song->size()), c.result) << c.what;
    }
  }
  spkdrv_status status;
  spkdrv_player* good = spkdrv_player_open_status(tune.data(), tune.size(), nullptr, &status);
  EXPECT_NE(good, nullptr);
  EXPECT_EQ(status.result, SPKDRV_OK);
  EXPECT_STREQ(status.message, "");
  EXPECT_EQ(spkdrv_player_result(good), SPKDRV_OK);
  spkdrv_player_close(good);
  EXPECT_EQ(spkdrv_player_open_status(tune.data(), 0, nullptr, &status), nullptr);
  EXPECT_EQ(status.result, SPKDRV_ERROR_ARGUMENT);
  spkdrv_player* unreported = spkdrv_player_open_status(tune.data(), tune.size(), nullptr, nullptr);
  EXPECT_NE(unreported, nullptr) << "a NULL status is allowed";
  spkdrv_player_close(unreported);
}

TEST(PlayerArguments, TheSongLimitIsOneMessageAtItsEdge) {
  // A song padded to exactly the limit opens and plays; one byte more is
  // too large, with the message the header promises.
  const Bytes tune = example("tune.xmi");
  Bytes big(SPKDRV_MAX_SONG_BYTES + 1, 0);
  std::copy(tune.begin(), tune.end(), big.begin());
  spkdrv_status status;
  spkdrv_player* p = spkdrv_player_open_status(big.data(), big.size() - 1, nullptr, &status);
  EXPECT_NE(p, nullptr) << status.message;
  EXPECT_NEAR(spkdrv_player_length(p), 28.01, 0.01);
  spkdrv_player_close(p);
  EXPECT_EQ(spkdrv_player_open_status(big.data(), big.size(), nullptr, &status), nullptr);
  EXPECT_EQ(status.result, SPKDRV_ERROR_TOO_LARGE);
  EXPECT_STREQ(status.message, "the song is over 255 MiB (267386881 bytes)");
  EXPECT_EQ(spkdrv_sequence_count_status(big.data(), big.size(), &status), SPKDRV_ERROR_TOO_LARGE);
  EXPECT_STREQ(status.message, "the song is over 255 MiB (267386881 bytes)");
}

TEST(PlayerArguments, StructSizeReadsOlderStructsAndNewerOnesWhoseExtraBytesAreZero) {
  const Bytes tune = example("tune.xmi");
  constexpr std::uint32_t kFirst = offsetof(spkdrv_player_options, fade_ms);
  constexpr std::uint32_t kNow = sizeof(spkdrv_player_options);
  struct Case {
    std::uint32_t size;
    std::size_t nonzero;  // a byte set past the known fields; 0: none
    std::string refusal;  // empty: opens
  };
  const Case cases[] = {
      {kFirst, 0, ""},      {kFirst + 4, 0, ""},  {kNow, 0, ""},
      {kNow + 8, 0, ""},    {1024, 0, ""},        {kFirst - 4, 0, "less than the 24 bytes"},
      {kFirst + 2, 0, "inside a field"}, {kNow + 8, kNow + 5, "byte " + std::to_string(kNow + 5) + " is not zero"},
      {kNow + 1, kNow, "byte " + std::to_string(kNow) + " is not zero"}, {1025, 0, "over 1024 bytes"},
  };
  for (const Case& c : cases) {
    alignas(8) unsigned char raw[1100] = {};
    spkdrv_player_options o = defaults();
    o.limit_ms = 1000;  // seen only when struct_size reaches it
    std::memcpy(raw, &o, sizeof o);
    if (c.nonzero != 0) raw[c.nonzero] = 1;
    reinterpret_cast<spkdrv_player_options*>(raw)->struct_size = c.size;
    spkdrv_status status;
    spkdrv_player* p =
        spkdrv_player_open_status(tune.data(), tune.size(), reinterpret_cast<spkdrv_player_options*>(raw), &status);
    if (c.refusal.empty()) {
      ASSERT_NE(p, nullptr) << c.size << ": " << status.message;
      const bool has_limit = c.size > offsetof(spkdrv_player_options, limit_ms);
      EXPECT_NEAR(spkdrv_player_length(p), has_limit ? 1.0 : 28.01, 0.01) << c.size;
    } else {
      EXPECT_EQ(p, nullptr) << c.size;
      EXPECT_EQ(status.result, SPKDRV_ERROR_ARGUMENT) << c.size;
      EXPECT_NE(std::string(status.message).find(c.refusal), std::string::npos) << c.size << ": " << status.message;
    }
    spkdrv_player_close(p);
  }
}

// channels and top_line: a list's top line, one channel alone, and the
// settings that cannot go together.
TEST(PlayerArguments, ChannelListsAndTopLines) {
  const Bytes tune = example("tune.xmi");
  struct Case {
    std::int32_t channel;
    std::uint32_t channels;
    std::int32_t top_line;
    const char* said;  // in the reason, or in the refusal when `channel_now` is 0
    std::int32_t channel_now;
  } cases[] = {
      {0, 0b110, 1, "channel 2 plays the top line of channels 2, 3", 2},
      {0, 0b100, 0, "channel 3 plays: as asked", 3},
      {3, 0, 1, "top line of channel 3", 2},
      {0, 0, 0, "channel 2 plays the tune", 2},
      {0, 0b110, 0, "a list of channels plays only as its top line", 0},
      {0, 1u << 16, 1, "channels has bits past channel 16", 0},
      {3, 0b1, 1, "a channel and a list of channels are both given", 0},
  };
  for (const Case& c : cases) {
    spkdrv_player_options o = defaults();
    o.channel = c.channel;
    o.channels = c.channels;
    o.top_line = c.top_line;
    spkdrv_status status;
    spkdrv_player* p = spkdrv_player_open_status(tune.data(), tune.size(), &o, &status);
    if (c.channel_now == 0) {
      EXPECT_EQ(p, nullptr) << c.said;
      EXPECT_EQ(status.result, SPKDRV_ERROR_ARGUMENT) << c.said;
      EXPECT_NE(std::string(status.message).find(c.said), std::string::npos) << status.message;
    } else {
      ASSERT_NE(p, nullptr) << status.message;
      EXPECT_EQ(spkdrv_player_channel(p), c.channel_now) << c.said;
      EXPECT_NE(std::string(spkdrv_player_channel_reason(p)).find(c.said), std::string::npos)
          << spkdrv_player_channel_reason(p);
    }
    spkdrv_player_close(p);
  }
}

TEST(PlayerArguments, BadArgumentsGiveAnErrorResult) {
  const Bytes tune = example("tune.xmi");
  char err[8];
  EXPECT_EQ(spkdrv_player_open(nullptr, 10, nullptr, err, sizeof err), nullptr);
  EXPECT_EQ(spkdrv_player_open(tune.data(), 0, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(std::strlen(err), sizeof err - 1) << "a long message is cut to the buffer";

  // Every function takes a NULL player, and a player takes NULL buffers and 0 frames.
  float f[4];
  std::int16_t s[4];
  EXPECT_EQ(spkdrv_player_render_f32(nullptr, f, 4), 0u);
  EXPECT_EQ(spkdrv_player_render_s16(nullptr, s, 4), 0u);
  EXPECT_EQ(spkdrv_player_skip(nullptr, 4), 0u);
  EXPECT_EQ(spkdrv_player_result(nullptr), SPKDRV_ERROR_ARGUMENT);
  EXPECT_STRNE(spkdrv_player_message(nullptr), "");
  EXPECT_EQ(spkdrv_player_halt(nullptr), SPKDRV_ERROR_ARGUMENT);
  EXPECT_EQ(spkdrv_player_continue(nullptr), SPKDRV_ERROR_ARGUMENT);
  EXPECT_EQ(spkdrv_player_set_tempo(nullptr, 100, 0), SPKDRV_ERROR_ARGUMENT);
  EXPECT_EQ(spkdrv_player_tempo(nullptr), -1);
  EXPECT_EQ(spkdrv_player_set_volume(nullptr, 100, 0), SPKDRV_ERROR_ARGUMENT);
  EXPECT_EQ(spkdrv_player_volume(nullptr), -1);
  EXPECT_EQ(spkdrv_player_jump_to_marker(nullptr, 1), SPKDRV_ERROR_ARGUMENT);
  EXPECT_EQ(spkdrv_player_channel(nullptr), -1);
  EXPECT_STREQ(spkdrv_player_channel_reason(nullptr), "");
  EXPECT_EQ(spkdrv_player_length(nullptr), -1);
  EXPECT_EQ(spkdrv_player_endless(nullptr), -1);
  EXPECT_EQ(spkdrv_player_end(nullptr), -1);
  EXPECT_EQ(spkdrv_player_set_trigger_callback(nullptr, nullptr, nullptr), SPKDRV_ERROR_ARGUMENT);
  EXPECT_EQ(spkdrv_player_set_speaker_callback(nullptr, nullptr, nullptr), SPKDRV_ERROR_ARGUMENT);
  spkdrv_player_close(nullptr);
  spkdrv_player_options_init(nullptr);
  EXPECT_EQ(spkdrv_sequence_count(nullptr, 3), SPKDRV_ERROR_ARGUMENT);
  EXPECT_EQ(spkdrv_sequence_count(tune.data(), tune.size()), 1);
  const Bytes tunes = example("tunes.xmi");
  EXPECT_EQ(spkdrv_sequence_count(tunes.data(), tunes.size()), 3);
  const Bytes patterns = read_file(SPKDRV_SOURCE_DIR "/fuzz/corpus/smf/patterns.mid");
  EXPECT_EQ(spkdrv_sequence_count(patterns.data(), patterns.size()), 2) << "a Standard MIDI file of format 2";

  // Each call on a player leaves its result; a failed one does not spoil the next.
  Player pl(tune, nullptr);
  ASSERT_NE(pl.p, nullptr);
  EXPECT_EQ(spkdrv_player_render_f32(pl.p, nullptr, 4), 0u);
  EXPECT_EQ(spkdrv_player_result(pl.p), SPKDRV_ERROR_ARGUMENT);
  EXPECT_STRNE(spkdrv_player_message(pl.p), "");
  EXPECT_EQ(spkdrv_player_render_s16(pl.p, nullptr, 4), 0u);
  EXPECT_EQ(spkdrv_player_result(pl.p), SPKDRV_ERROR_ARGUMENT);
  EXPECT_EQ(spkdrv_player_render_f32(pl.p, f, 0), 0u);
  EXPECT_EQ(spkdrv_player_result(pl.p), SPKDRV_OK) << "0 frames of a song still playing";
  EXPECT_EQ(spkdrv_player_set_tempo(pl.p, 0, 0), SPKDRV_ERROR_ARGUMENT);
  EXPECT_NE(std::string(spkdrv_player_message(pl.p)).find("tempo"), std::string::npos);
  EXPECT_EQ(spkdrv_player_set_tempo(pl.p, 1000, 0), SPKDRV_OK) << "the edge of the range";
  EXPECT_STREQ(spkdrv_player_message(pl.p), "");
  EXPECT_EQ(spkdrv_player_set_tempo(pl.p, 1001, 0), SPKDRV_ERROR_ARGUMENT);
  EXPECT_EQ(spkdrv_player_set_tempo(pl.p, 100, 0), SPKDRV_OK);
  EXPECT_EQ(spkdrv_player_set_tempo(pl.p, 1, 0), SPKDRV_OK) << "the other edge";
  EXPECT_EQ(spkdrv_player_set_tempo(pl.p, 100, 0), SPKDRV_OK);
  EXPECT_EQ(spkdrv_player_set_volume(pl.p, -1, 0), SPKDRV_ERROR_ARGUMENT);
  EXPECT_EQ(spkdrv_player_set_volume(pl.p, 0, 0), SPKDRV_OK) << "silence is a volume";
  EXPECT_EQ(spkdrv_player_volume(pl.p), 0);
  EXPECT_EQ(spkdrv_player_set_volume(pl.p, 1000, 0), SPKDRV_OK);
  EXPECT_EQ(spkdrv_player_set_volume(pl.p, 1001, 0), SPKDRV_ERROR_ARGUMENT);
  EXPECT_EQ(spkdrv_player_set_volume(pl.p, 100, 0), SPKDRV_OK);
  EXPECT_EQ(spkdrv_player_jump_to_marker(pl.p, -1), SPKDRV_ERROR_ARGUMENT);
  EXPECT_EQ(spkdrv_player_position(pl.p), 0);
  EXPECT_EQ(spkdrv_player_render_f32(pl.p, f, 4), 4u) << "the player still works";
  EXPECT_EQ(spkdrv_player_result(pl.p), SPKDRV_OK);
}

TEST(PlayerArguments, RenderTellsTheEndOfTheSongFromAnError) {
  const Bytes song = example("tunes.xmi");
  for (int kind = 0; kind < 3; ++kind) {
    Player pl(song, nullptr);
    ASSERT_NE(pl.p, nullptr);
    const std::uint64_t total = spkdrv_player_length_frames(pl.p);
    std::vector<float> f(total);
    std::vector<std::int16_t> s(total);
    const auto take = [&](std::size_t n) {
      return kind == 0 ? spkdrv_player_render_f32(pl.p, f.data(), n)
                       : kind == 1 ? spkdrv_player_render_s16(pl.p, s.data(), n) : spkdrv_player_skip(pl.p, n);
    };
    // All but the last frame, then two asked for: one comes, and the end.
    ASSERT_EQ(take(total - 1), total - 1) << kind;
    EXPECT_EQ(spkdrv_player_result(pl.p), SPKDRV_OK) << kind;
    EXPECT_EQ(take(2), 1u) << kind;
    EXPECT_EQ(spkdrv_player_result(pl.p), SPKDRV_END_OF_SONG) << kind;
    EXPECT_EQ(take(2), 0u) << kind;
    EXPECT_EQ(spkdrv_player_result(pl.p), SPKDRV_END_OF_SONG) << kind;
    EXPECT_EQ(take(0), 0u) << kind;
    EXPECT_EQ(spkdrv_player_result(pl.p), SPKDRV_END_OF_SONG) << kind << ": 0 frames after the end";
  }
  for (int r = SPKDRV_ERROR_INTERNAL; r <= SPKDRV_END_OF_SONG; ++r) EXPECT_STRNE(spkdrv_result_text(r), "unknown result");
  EXPECT_STREQ(spkdrv_result_text(2), "unknown result");
}

TEST(PlayerVersion, TheHeadersAndTheLibraryAgreeOnTheVersion) {
  EXPECT_EQ(spkdrv_version_number(), SPKDRV_VERSION);
  EXPECT_STREQ(spkdrv_version(), SPKDRV_VERSION_STRING);
  EXPECT_EQ(std::to_string(SPKDRV_VERSION_MAJOR) + "." + std::to_string(SPKDRV_VERSION_MINOR) + "." +
                std::to_string(SPKDRV_VERSION_PATCH),
            spkdrv_version());
  EXPECT_TRUE(SPKDRV_VERSION_AT_LEAST(SPKDRV_VERSION_MAJOR, SPKDRV_VERSION_MINOR, SPKDRV_VERSION_PATCH));
  EXPECT_FALSE(SPKDRV_VERSION_AT_LEAST(SPKDRV_VERSION_MAJOR, SPKDRV_VERSION_MINOR, SPKDRV_VERSION_PATCH + 1));
  EXPECT_FALSE(SPKDRV_VERSION_AT_LEAST(SPKDRV_VERSION_MAJOR, SPKDRV_VERSION_MINOR + 1, 0));
  EXPECT_TRUE(SPKDRV_VERSION_AT_LEAST(0, 0, 0));
  EXPECT_EQ(SPKDRV_VERSION_NUMBER(1, 2, 3), 1002003);
}

TEST(PlayerArguments, NothingIsWrittenToStandardOutputOrError) {
  const Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 's', 'o', 'n', 'g', '!', '!', '!'};
  const Bytes endless = assemble(kForever);
  // Capture starts after the songs are built, so it covers the players alone. They live in the
  // block below and are closed before the text is collected, which puts closing under the check as
  // well.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    // This open and the one for sequence 9 both fail, which shows that errors go to the caller's
    // buffer alone.
    Player bad(garbage, nullptr);
    spkdrv_player_options o = defaults();
    o.sequence = 9;
    Player missing(example("tunes.xmi"), &o);
    o = defaults();
    o.channel = SPKDRV_CHANNEL_TOP;
    Player top(example("tune.xmi"), &o);
    Player loop(endless, nullptr);
    render_all(top.p);
    render_all(loop.p);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST(PlayerThreads, ManyPlayersAtOnceGiveTheSamplesOfOne) {
  const Bytes song = example("tune.xmi");
  const std::vector<float> one = [&] {
    Player pl(song, nullptr);
    return render_all(pl.p);
  }();
  constexpr int kThreads = 8;
  // The outer vector has its full size before the threads start. Each thread then writes its own
  // element, and nothing moves while others are writing.
  std::vector<std::vector<float>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Player pl(song, nullptr);
      // Each thread reads in a different size, 100, 137 and so on up to 359 frames, so the players
      // drift out of step while they share the process.
      got[static_cast<std::size_t>(t)] = render_all(pl.p, 100 + 37 * static_cast<std::size_t>(t));
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[static_cast<std::size_t>(t)], one) << "thread " << t;
}

}  // namespace

#include "spkdrv/player.hpp"

namespace {

TEST(PlayerWrapper, TheCppPlayerRendersAsTheCApiAndThrowsOnBadSongs) {
  const Bytes song = example("tunes.xmi");
  spkdrv_player_options o = spkdrv::Player::default_options();
  o.sequence = 2;
  spkdrv::Player player(song, o);
  Player c(song, &o);
  std::vector<float> a(200000), b(200000);
  const std::size_t n = player.render(std::span<float>(a));
  ASSERT_EQ(n, spkdrv_player_render_f32(c.p, b.data(), b.size()));
  EXPECT_EQ(a, b);
  EXPECT_EQ(player.end(), SPKDRV_END_SONG);
  EXPECT_TRUE(player.warnings().empty());
  EXPECT_EQ(spkdrv::Player(kBentMidi).warnings(),
            (std::vector<std::string>{"a data byte after a meta or SysEx event read with the running status before it "
                                      "(1 time, first at byte 32)",
                                      "1 track ends without an End-of-Track (at its last event)"}));
  try {
    spkdrv::Player bad(kTruncatedTrack);
    ADD_FAILURE() << "a damaged song opened";
  } catch (const spkdrv::Error& e) {
    EXPECT_EQ(e.code(), SPKDRV_ERROR_MALFORMED);
    EXPECT_GE(e.offset(), 0);
    EXPECT_NE(std::string(e.what()).find("at byte"), std::string::npos) << e.what();
  }
}

}  // namespace
