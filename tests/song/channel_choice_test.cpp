// The channel choice on small arrangements (a tune among chords, bass and
// drums wins wherever it is), names, and the top-line rewrite: what channel
// 2 then carries, what else stays, and where markers and loops land.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "formats/midi_to_xmid.h"
#include "formats/xmid_to_midi.h"
#include "song/channel_choice.h"
#include "song/sequence_events.h"
#include "song/speaker_line.h"
#include "song/top_line.h"
#include "song_builder.h"
#include "song/analysis.h"

namespace spkdrv::song {
namespace {

using test::SongBuilder;

constexpr int kBeat = 60;  // ticks of a quarter note at 120 a minute
constexpr int kBar = 4 * kBeat;
constexpr int kBars = 8;

// A stepwise tune in eighths and quarters around C5.
void add_tune(SongBuilder& b, int channel) {
  const int steps[] = {0, 2, 4, 5, 7, 5, 4, 2, 0, -1, 0, 2, 4, 2, 0, -3};
  std::uint64_t t = 0;
  for (int i = 0; t < kBars * kBar; ++i) {
    const int len = i % 4 == 3 ? kBeat : kBeat / 2;
    b.note(t, channel, 72 + steps[i % 16], len - 4);
    t += static_cast<std::uint64_t>(len);
  }
}

// A held triad each bar.
void add_chords(SongBuilder& b, int channel) {
  const int chords[4][3] = {{60, 64, 67}, {60, 65, 69}, {59, 62, 67}, {60, 64, 67}};
  for (int bar = 0; bar < kBars; ++bar)
    for (int key : chords[bar % 4]) b.note(static_cast<std::uint64_t>(bar * kBar), channel, key, kBar - 12);
}

// Roots and octaves on every beat.
void add_bass(SongBuilder& b, int channel) {
  for (int beat = 0; beat < kBars * 4; ++beat) b.note(static_cast<std::uint64_t>(beat * kBeat), channel, beat % 2 ? 48 : 36, kBeat - 6);
}

void add_drums(SongBuilder& b) {
  for (int i = 0; i < kBars * 8; ++i) b.note(static_cast<std::uint64_t>(i * kBeat / 2), 9, i % 2 ? 42 : (i % 4 ? 38 : 36), 10);
}

// Notes of a rewritten file by channel, as the driver's reader sees them.
std::vector<Note> notes_on(const Sequence& s, int channel) {
  std::vector<Note> out;
  for (const Note& n : s.notes)
    if (n.channel == channel) out.push_back(n);
  return out;
}

// Keys and ticks of notes, to compare lines.
std::vector<std::tuple<int, std::uint64_t, std::uint64_t>> shape(const std::vector<Note>& notes) {
  std::vector<std::tuple<int, std::uint64_t, std::uint64_t>> out;
  for (const Note& n : notes) out.emplace_back(n.key, n.start, n.end);
  return out;
}

TEST(ChannelChoice, TheTuneWinsOverChordsBassAndDrums) {
  struct Case {
    int tune, chords, bass;
  };
  for (const Case c : {Case{3, 1, 2}, Case{1, 0, 2}, Case{0, 4, 5}, Case{11, 1, 14}, Case{15, 2, 1}}) {
    SongBuilder b;
    add_chords(b, c.chords);
    add_bass(b, c.bass);
    add_drums(b);
    add_tune(b, c.tune);
    const ChannelChoice choice = choose_channel(b.build(), 0);
    EXPECT_EQ(choice.channel, c.tune) << choice.reason;
    EXPECT_EQ(choice.reason.rfind("channel " + std::to_string(c.tune + 1) + " plays the tune: one note at a time", 0), 0u)
        << choice.reason;
    EXPECT_EQ(choice.scores[9].notes, 0u) << "percussion is not scored";
    EXPECT_LT(choice.scores[static_cast<std::size_t>(c.chords)].monophony, 0.1);
  }
}

TEST(ChannelChoice, ATrackNameDecidesBetweenEqualLines) {
  for (const char* name : {"Melody", "Lead vocal"}) {
    SongBuilder b;
    b.meta(0, 0x03, "Strings");  // names the channel of the next channel event
    add_tune(b, 4);
    b.meta(0, 0x03, name);
    add_tune(b, 6);
    const ChannelChoice choice = choose_channel(b.build(), 0);
    EXPECT_EQ(choice.channel, 6) << choice.reason;
    EXPECT_EQ(choice.scores[6].name, name);
    EXPECT_EQ(choice.scores[4].name, "Strings");
    EXPECT_NE(choice.reason.find(std::string("named \"") + name + "\""), std::string::npos) << choice.reason;
  }
}

// A Standard MIDI File of format 1, one track per line, each line the same
// tune on its own channel under its own track name.
std::vector<std::uint8_t> named_tracks_midi(const std::vector<std::pair<int, std::string>>& lines) {
  std::vector<std::uint8_t> f{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, static_cast<std::uint8_t>(lines.size()), 0, 120};
  for (const auto& [channel, name] : lines) {
    std::vector<std::uint8_t> t{0, 0xFF, 0x03, static_cast<std::uint8_t>(name.size())};
    t.insert(t.end(), name.begin(), name.end());
    const int steps[] = {0, 2, 4, 5, 7, 5, 4, 2, 0, -1, 0, 2, 4, 2, 0, -3};
    for (int i = 0; i < 64; ++i) {
      const auto key = static_cast<std::uint8_t>(72 + steps[i % 16]);
      t.insert(t.end(), {0, static_cast<std::uint8_t>(0x90 | channel), key, 100, 50,
                         static_cast<std::uint8_t>(0x80 | channel), key, 0});
      t.insert(t.end(), {10, 0xFF, 0x01, 0});  // an empty text event as the rest
    }
    t.insert(t.end(), {0, 0xFF, 0x2F, 0});
    const auto n = static_cast<std::uint32_t>(t.size());
    f.insert(f.end(), {'M', 'T', 'r', 'k', static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                       static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    f.insert(f.end(), t.begin(), t.end());
  }
  return f;
}

// The names of a Standard MIDI File's tracks survive from-midi and to-midi,
// so the .mid, its XMID and the .mid written back choose alike.
TEST(ChannelChoice, TrackNamesSurviveConversionBothWays) {
  const std::vector<std::uint8_t> midi =
      named_tracks_midi({{2, "Bass doubling"}, {5, "Lead"}, {7, "Sp\xE5r 3  "}, {8, "Pad"}});
  const std::vector<std::uint8_t> xmid = formats::song_as_xmid(midi);
  const ChannelChoice from_xmid = choose_channel(xmid, 0);
  EXPECT_EQ(from_xmid.channel, 5) << from_xmid.reason;
  EXPECT_EQ(from_xmid.scores[2].name, "Bass doubling");
  EXPECT_EQ(from_xmid.scores[7].name, "Sp\xC3\xA5r 3");
  EXPECT_EQ(from_xmid.scores[0].name, "");
  const formats::Smf back = formats::xmid_to_smf(xmid, {});
  const std::vector<std::uint8_t> midi_again = formats::song_as_xmid(formats::write_smf(back));
  const ChannelChoice from_back = choose_channel(midi_again, 0);
  EXPECT_EQ(from_back.channel, 5) << from_back.reason;
  for (std::size_t c = 0; c < 16; ++c) EXPECT_EQ(from_back.scores[c].name, from_xmid.scores[c].name) << c;
  // Each name went back, as its bytes were, to the track of its channel.
  std::map<int, std::string> track_names;
  for (const formats::SmfTrack& t : back.tracks) {
    std::string name;
    int channel = -1;
    for (const formats::SmfEvent& e : t.events) {
      if (e.is_meta(formats::meta::kTrackName)) name.assign(back.data(e), back.data(e) + e.size);
      if (e.is_note_on()) channel = e.channel();
    }
    if (channel >= 0) track_names[channel] = name;
  }
  EXPECT_EQ(track_names, (std::map<int, std::string>{{2, "Bass doubling"}, {5, "Lead"}, {7, "Sp\xE5r 3  "}, {8, "Pad"}}));
}

// The stepwise tune of add_tune from `key` on, from bar `from` to bar `to`
// (its last note ending by then)
// (a tick later with `late`, as a second part playing with it does).
void add_line(SongBuilder& b, int channel, int key, int from = 0, int to = kBars, int late = 0) {
  const int steps[] = {0, 2, 4, 5, 7, 5, 4, 2, 0, -1, 0, 2, 4, 2, 0, -3, 5, 4, 2, 0, 7, 9, 7, 5};
  std::uint64_t t = static_cast<std::uint64_t>(from * kBar);
  for (int i = 0;; ++i) {
    const int len = i % 4 == 3 ? kBeat : kBeat / 2;
    if (t + static_cast<std::uint64_t>(len) > static_cast<std::uint64_t>(to * kBar)) break;
    b.note(t + static_cast<std::uint64_t>(late), channel, key + steps[i % 24], len - 4);
    t += static_cast<std::uint64_t>(len);
  }
}

// One fixture for each feature of the choice: the tune against a part that
// would win but for that feature.
TEST(ChannelChoice, EachFeatureTellsTheTuneFromAnother) {
  struct Case {
    const char* feature;
    void (*make)(SongBuilder&);
    int tune;  // channel index
  } cases[] = {
      {"doubling: a line in octaves over a single line as high",
       [](SongBuilder& b) {
         add_line(b, 3, 72);
         add_line(b, 4, 60, 0, kBars, 1);
         add_line(b, 6, 74);
         add_bass(b, 2);
       },
       3},
      {"pace: a moving line under a slow one, a bar a note",
       [](SongBuilder& b) {
         const int steps[] = {0, 2, 4, 5, 7, 5, 4, 2, 0, -1, 0, 2, 4, 2, 0, -3};
         for (int bar = 0; bar < 2 * kBars; ++bar)
           b.note(static_cast<std::uint64_t>(bar * kBar), 3, 76 + steps[bar % 16], kBar - 10);
         add_line(b, 5, 67, 0, 2 * kBars);
         add_bass(b, 2);
       },
       5},
      {"repetition: a tune under an eight-note figure played throughout",
       [](SongBuilder& b) {
         const int figure[] = {79, 81, 83, 84, 86, 84, 83, 81};
         for (int i = 0; i < kBars * 8; ++i)
           b.note(static_cast<std::uint64_t>(i * kBeat / 2), 3, figure[i % 8], kBeat / 2 - 4);
         add_line(b, 7, 67);
         add_bass(b, 2);
       },
       7},
      {"coverage: a tune through the song under a higher episode of two bars",
       [](SongBuilder& b) {
         add_line(b, 6, 84, 2, 4);
         add_line(b, 3, 67);
         add_chords(b, 1);
       },
       3},
      {"pace: a tune in eighths with chords on every other beat under a single line of a note and a third a second",
       [](SongBuilder& b) {
         const int steps[] = {0, 2, 4, 5, 7, 5, 4, 2, 0, -1, 0, 2, 4, 2, 0, -3};
         for (int i = 0; i * 3 * kBeat / 2 < 2 * kBars * kBar; ++i)
           b.note(static_cast<std::uint64_t>(i * 3 * kBeat / 2), 0, 74 + steps[i % 16], 3 * kBeat / 2 - 4);
         add_line(b, 1, 72, 0, 2 * kBars);
         for (int beat = 0; beat < 2 * kBars * 4; beat += 2)
           b.note(static_cast<std::uint64_t>(beat * kBeat), 1, 64 + beat % 3, kBeat / 2 - 4);
         add_bass(b, 2);
       },
       1},
      {"chords: a lead of two bars in sixteen over a part in chords all the time, its top line moving",
       [](SongBuilder& b) {
         const int steps[] = {0, 2, 4, 5, 7, 5, 4, 2, 0, -1, 0, 2, 4, 2, 0, -3, 5, 4, 2, 0, 7, 9, 7, 5};
         for (int i = 0; i < 2 * kBars * 8; ++i)
           for (int below : {0, 4, 7})
             b.note(static_cast<std::uint64_t>(i * kBeat / 2), 5, 79 + steps[i % 24] - below, kBeat / 2 - 4);
         add_line(b, 3, 72, 0, kBars / 8);
         add_line(b, 3, 72, kBars, kBars + kBars / 8);
         add_bass(b, 2);
       },
       3},
      {"register: a tune over the same line two octaves down",
       [](SongBuilder& b) {
         add_line(b, 4, 48);
         add_line(b, 5, 72);
       },
       5},
      {"register: a riff of triads, its top line the highest, over a line that moves below D3",
       [](SongBuilder& b) {
         const int tops[] = {66, 69, 64, 64};
         for (int beat = 0; beat < 2 * kBars * 4; beat += 2)
           for (int below : {0, 3, 7}) b.note(static_cast<std::uint64_t>(beat * kBeat), 6, tops[beat / 2 % 4] - below, 2 * kBeat - 6);
         add_line(b, 2, 43, 0, 2 * kBars);
       },
       6},
      {"programs: a lead synth over the same line as a bass program",
       [](SongBuilder& b) {
         b.program(0, 4, 33).program(0, 5, 80);
         add_line(b, 4, 64);
         add_line(b, 5, 64);
       },
       5},
  };
  for (const Case& c : cases) {
    SongBuilder b;
    c.make(b);
    const ChannelChoice choice = choose_channel(b.build(), 0);
    EXPECT_EQ(choice.channel, c.tune) << c.feature << "\n" << choice.reason << "\n" << score_table(choice);
  }
}

TEST(ChannelChoice, TheTuneIsFollowedWhereTheBestChannelRests) {
  // The tune on channel 4 and on channel 7 by turns (bars from, to), over
  // chords and bass all through: the speaker's line is the tune throughout.
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> first, second;
    std::size_t sections;
  } cases[] = {
      {"the second channel takes the second half", {{0, 8}}, {{8, 16}}, 2},
      {"the second channel answers in rests of two bars, across the 4 s sections of a fixed grid",
       {{0, 5}, {7, 11}, {13, 16}},
       {{5, 7}, {11, 13}},
       5},
  };
  for (const Case& c : cases) {
    SongBuilder b, tune;
    for (auto [from, to] : c.first) {
      add_line(b, 3, 72, from, to);
      add_line(tune, 1, 72, from, to);
    }
    for (auto [from, to] : c.second) {
      add_line(b, 6, 74, from, to);
      add_line(tune, 1, 74, from, to);
    }
    for (int bar = 0; bar < 16; ++bar)
      for (int key : {55, 60, 64}) b.note(static_cast<std::uint64_t>(bar * kBar), 1, key, kBar - 12);
    for (int beat = 0; beat < 64; ++beat) b.note(static_cast<std::uint64_t>(beat * kBeat), 2, beat % 2 ? 43 : 31, kBeat - 6);
    const std::vector<std::uint8_t> file = b.build();
    const ChannelChoice choice = choose_channel(file, 0);
    SCOPED_TRACE(c.what);
    ASSERT_EQ(choice.sections.size(), c.sections) << choice.reason;
    EXPECT_NE(choice.reason.find("follows channels 4, 7, phrase by phrase"), std::string::npos) << choice.reason;
    const SpeakerLine line = speaker_line(file, 0, {});
    ASSERT_FALSE(line.file.empty()) << line.reason;
    EXPECT_EQ(shape(notes_on(read_sequence(line.file, 0), 1)), shape(notes_on(read_sequence(tune.build(), 0), 1)));
  }
}

// A note of the channel that answers, held on where the tune's own channel
// plays again, ends there: it does not sound over the tune.
TEST(ChannelChoice, ANoteHeldOnByTheChannelThatAnswersEndsWhereTheTuneComesBack) {
  SongBuilder b;
  for (auto [from, to] : {std::pair{0, 5}, {7, 11}, {13, 16}}) add_line(b, 3, 72, from, to);
  add_line(b, 6, 74, 5, 7);
  add_line(b, 6, 74, 11, 12);
  b.note(12 * kBar, 6, 90, 3 * kBar);  // over the tune's return at bar 13
  add_bass(b, 2);
  const std::vector<std::uint8_t> file = b.build();
  const SpeakerLine line = speaker_line(file, 0, {});
  ASSERT_FALSE(line.file.empty()) << line.reason;
  const std::vector<Note> notes = notes_on(read_sequence(line.file, 0), 1);
  const auto held = std::find_if(notes.begin(), notes.end(), [](const Note& n) { return n.key == 90; });
  ASSERT_NE(held, notes.end()) << line.reason;
  EXPECT_EQ(held->start, 12u * kBar);
  EXPECT_EQ(held->end, 13u * kBar);
  const auto tune_back = std::find_if(notes.begin(), notes.end(), [](const Note& n) { return n.start == 13u * kBar; });
  ASSERT_NE(tune_back, notes.end());
  EXPECT_EQ(tune_back->key, 72);
}

// A lead of short notes (a sixth of each eighth: it sounds a sixth of the
// time) keeps the tune wherever it plays over a line that sounds
// throughout; that line takes the tune over only where the lead rests.
TEST(ChannelChoice, ALeadOfShortNotesKeepsTheTuneWhereItPlays) {
  SongBuilder b;
  b.meta(0, 0x03, "Lead");
  const int steps[] = {0, 2, 4, 5, 7, 5, 4, 2, 0, -1, 0, 2, 4, 2, 0, -3, 5, 4, 2, 0, 7, 9, 7, 5};
  const int rest_from = 8 * kBar, rest_to = 12 * kBar;
  std::vector<std::uint64_t> lead;
  for (int i = 0; i * kBeat / 2 < 16 * kBar; ++i) {
    const int t = i * kBeat / 2;
    if (t >= rest_from && t < rest_to) continue;
    b.note(static_cast<std::uint64_t>(t), 4, 72 + steps[i % 24], kBeat / 12);
    lead.push_back(static_cast<std::uint64_t>(t));
  }
  for (int beat = 0; beat < 16 * 4; ++beat) b.note(static_cast<std::uint64_t>(beat * kBeat), 7, 60 + steps[(beat + 5) % 24], kBeat - 6);
  add_bass(b, 2);
  const ChannelChoice choice = choose_channel(b.build(), 0);
  ASSERT_EQ(choice.channel, 4) << choice.reason << "\n" << score_table(choice);
  ASSERT_FALSE(choice.sections.empty()) << choice.reason;
  const auto owner = [&](std::uint64_t t) {
    for (const ChannelSection& sec : choice.sections)
      if (sec.start <= t && t < sec.end) return static_cast<int>(sec.channel);
    return -1;
  };
  for (std::uint64_t t : lead) EXPECT_EQ(owner(t), 4) << "lead note at " << t;
  EXPECT_EQ(owner((rest_from + rest_to) / 2), 7);
  EXPECT_EQ(choice.sections.front().start, 0u);
  for (std::size_t i = 1; i < choice.sections.size(); ++i) EXPECT_EQ(choice.sections[i].start, choice.sections[i - 1].end);
}

TEST(ChannelChoice, WithNoTuneTheTopLineOfTheMelodicChannelsPlays) {
  // A backing track: held chords, a walking bass named so, drums.
  SongBuilder b;
  b.meta(0, 0x20, std::string(1, '\x0E')).meta(0, 0x03, "Walk");
  for (int bar = 0; bar < kBars; ++bar)
    for (int key : {60, 64, 67}) b.note(static_cast<std::uint64_t>(bar * kBar), 15, key + bar % 2, kBar - 12);
  for (int beat = 0; beat < kBars * 4; ++beat) b.note(static_cast<std::uint64_t>(beat * kBeat), 14, 36 + beat % 5, kBeat - 6);
  add_drums(b);
  const std::vector<std::uint8_t> file = b.build();
  const ChannelChoice choice = choose_channel(file, 0);
  EXPECT_EQ(choice.melodic, 1u << 15) << choice.reason << "\n" << score_table(choice);
  EXPECT_EQ(choice.reason.rfind("no channel carries the tune for most of the song", 0), 0u) << choice.reason;
  const SpeakerLine line = speaker_line(file, 0, {});
  ASSERT_FALSE(line.file.empty());
  EXPECT_EQ(notes_on(read_sequence(line.file, 0), 1).size(), static_cast<std::size_t>(kBars));
  EXPECT_NE(line.reason.find("the top line of channel 16 plays"), std::string::npos) << line.reason;
  // A tune over the same backing is found.
  add_line(b, 4, 74);
  const ChannelChoice with_tune = choose_channel(b.build(), 0);
  EXPECT_EQ(with_tune.melodic, 0u) << with_tune.reason;
  EXPECT_EQ(with_tune.channel, 4) << with_tune.reason;
}

TEST(ChannelChoice, OnlyPercussionLeavesChannelTwo) {
  SongBuilder b;
  add_drums(b);
  const ChannelChoice choice = choose_channel(b.build(), 0);
  EXPECT_EQ(choice.channel, kSpeakerChannel);
  EXPECT_NE(choice.reason.find("percussion"), std::string::npos) << choice.reason;
}

TEST(ChannelChoice, UnusableInputIsAnError) {
  EXPECT_THROW(choose_channel(std::vector<std::uint8_t>{'R', 'I', 'F', 'F'}, 0), SongError);
  EXPECT_THROW(choose_channel(SongBuilder().note(0, 1, 60, 10).build(), 1), SongError);
}

// The chunks the driver takes are found past the analysis' listing of
// chunks, and a sequence past its listing of sequences.
TEST(SequenceEvents, ReadPastWhatTheAnalysisLists) {
  std::string form = "XMID";
  for (uint32_t i = 0; i <= song::kMaxListed; ++i) form += std::string("JUNK\0\0\0\0", 8);
  form += std::string("TIMB\0\0\0\x04\x01\0\x50\0", 12);
  form += std::string("EVNT\0\0\0\x07\x91\x3C\x64\x01\xFF\x2F\0", 15);
  auto be32 = [](std::size_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const std::string one = "FORM" + be32(form.size()) + form;
  const Sequence s = read_sequence(std::vector<std::uint8_t>(one.begin(), one.end()), 0);
  ASSERT_EQ(s.chunks_before_events.size(), 1u);
  EXPECT_EQ(std::string(s.chunks_before_events[0].begin(), s.chunks_before_events[0].begin() + 4), "TIMB");
  ASSERT_EQ(s.notes.size(), 1u);
  std::string cat = "XMID";
  for (uint32_t i = 0; i <= song::kMaxSequences; ++i) cat += one;
  const std::string file = "CAT " + be32(cat.size()) + cat;
  EXPECT_EQ(read_sequence(std::vector<std::uint8_t>(file.begin(), file.end()), song::kMaxSequences).notes.size(), 1u);
}


TEST(TopLine, ChordsOnlyBecomeTheirTopNotesOnChannelTwo) {
  // Chords on the speaker's own channel with a bend and an indirect
  // modulation of that channel, a bass below, drums, a marker at bar 3 and a
  // loop around bars 2-3 held by controllers of the speaker channel.
  SongBuilder b;
  b.bend(0, 1, 0, 32).controller(0, 1, 115, 3).controller(0, 1, 1, 0);
  add_bass(b, 2);
  add_drums(b);
  b.controller(kBar, 1, 116, 2);
  b.controller(3 * kBar - 1, 1, 117, 127);
  b.marker(7).note(2 * kBar, 5, 80, 0, 0);  // a silent note marks bar 3
  add_chords(b, 1);
  const std::vector<std::uint8_t> original = b.build();
  const TopLineFile top = top_line_file(original, 0);
  ASSERT_NO_THROW(song::analyse(top.file));
  const Sequence s = read_sequence(top.file, 0);
  const Sequence before = read_sequence(original, 0);

  const std::vector<Note> line = notes_on(s, 1);
  ASSERT_EQ(line.size(), static_cast<std::size_t>(kBars));
  const int tops[] = {67, 69, 67, 67};
  for (int bar = 0; bar < kBars; ++bar) {
    EXPECT_EQ(line[static_cast<std::size_t>(bar)].key, tops[bar % 4]) << "bar " << bar;
    EXPECT_EQ(line[static_cast<std::size_t>(bar)].start, static_cast<std::uint64_t>(bar * kBar));
    EXPECT_EQ(line[static_cast<std::size_t>(bar)].end, static_cast<std::uint64_t>(bar * kBar + kBar - 12));
  }
  EXPECT_EQ(top.notes, static_cast<std::uint32_t>(kBars));
  EXPECT_TRUE(notes_on(s, 2).empty()) << "the bass is folded into the top line";
  EXPECT_EQ(notes_on(s, 9).size(), notes_on(before, 9).size()) << "drums stay";
  EXPECT_EQ(s.end_tick, before.end_tick);

  // The speaker channel's bend and modulation (and its prefix) are gone;
  // its loop controllers stay at their ticks.
  std::vector<std::pair<std::uint64_t, int>> controllers;
  for (const Event& e : s.events) {
    EXPECT_NE(e.ev.kind, EventKind::pitch_bend);
    if (e.ev.kind == EventKind::controller) controllers.push_back({e.tick, e.ev.d1});
  }
  EXPECT_EQ(controllers, (std::vector<std::pair<std::uint64_t, int>>{{kBar, 116}, {3 * kBar - 1, 117}}));

  // The marker points at bar 3, where the top line's note of that bar is.
  ASSERT_EQ(s.markers.size(), 1u);
  EXPECT_EQ(s.markers[0].id, 7);
  const Event* marked = nullptr;
  for (const Event& e : s.events)
    if (e.offset == s.markers[0].offset) marked = &e;
  ASSERT_NE(marked, nullptr) << "the marker is at an event";
  EXPECT_EQ(marked->tick, static_cast<std::uint64_t>(2 * kBar));
  EXPECT_EQ(marked->ev.status, 0x91);
  EXPECT_EQ(marked->ev.d1, 67);
  EXPECT_NE(top.reason.find("channels 2, 3"), std::string::npos) << top.reason;
}

TEST(TopLine, ALowerNoteResumesOnlyWhenItWouldSoundLongEnough) {
  struct Case {
    int low_length;
    std::size_t segments;
  };
  // A high note of 30 ticks over a low one: what is left of the low note
  // after the high one sounds again only from the shortest resume on.
  for (const Case c : {Case{30 + static_cast<int>(kShortestResume) - 1, 1}, Case{30 + static_cast<int>(kShortestResume), 2},
                       Case{20, 1}}) {
    SongBuilder b;
    b.note(0, 3, 48, c.low_length).note(0, 4, 72, 30).end(60);
    const Sequence s = read_sequence(top_line_file(b.build(), 0).file, 0);
    const std::vector<Note> line = notes_on(s, 1);
    ASSERT_EQ(line.size(), c.segments) << "low note of " << c.low_length;
    EXPECT_EQ(line[0].key, 72);
    EXPECT_EQ(line[0].end, 30u);
    if (c.segments == 2) {
      EXPECT_EQ(line[1].key, 48);
      EXPECT_EQ(line[1].start, 30u);
      EXPECT_EQ(line[1].end, static_cast<std::uint64_t>(c.low_length));
    }
  }
}



TEST(SpeakerLine, TheDefaultPlaysTheTopLineOfItsChannelOnlyWhenItHasChords) {
  struct Case {
    int under;  // ticks of a note held under the tune's start, on its channel; 0: none
    bool top;
  };
  // The tune sounds about 1,750 ticks: 50 ticks of chords are 3 %, 150 are 9 %.
  for (const Case c : {Case{0, false}, Case{50, false}, Case{150, true}, Case{kBars * kBar, true}}) {
    SongBuilder b;
    add_bass(b, 1);
    add_tune(b, 3);
    if (c.under > 0) b.note(0, 3, 60, c.under);
    const std::vector<std::uint8_t> file = b.build();
    const SpeakerLine line = speaker_line(file, 0, {});
    SCOPED_TRACE(line.reason);
    EXPECT_EQ(line.file.empty(), !c.top) << "under " << c.under;
    EXPECT_EQ(line.reason.find("its top line plays") != std::string::npos, c.top);
    EXPECT_FALSE(line.scores.empty());
    if (!c.top) {
      EXPECT_EQ(line.channel, 3);
      continue;
    }
    EXPECT_EQ(line.channel, kSpeakerChannel);
    // The line is the tune itself: the note under it never comes up.
    SongBuilder tune_alone;
    add_tune(tune_alone, 3);
    EXPECT_EQ(shape(notes_on(read_sequence(line.file, 0), 1)), shape(notes_on(read_sequence(tune_alone.build(), 0), 3)));
    EXPECT_TRUE(notes_on(read_sequence(line.file, 0), 3).empty());
  }
}

TEST(SpeakerLine, ChannelsAsAskedAndTheirTopLines) {
  SongBuilder b;
  add_chords(b, 0);
  add_bass(b, 1);
  add_drums(b);
  add_tune(b, 4);
  const std::vector<std::uint8_t> file = b.build();
  const Sequence original = read_sequence(file, 0);
  struct Case {
    ChannelRequest request;
    int channel;            // swapped onto channel 2, when no file is written
    const char* reason;
    std::vector<int> lined; // channels whose notes make the top line
  } cases[] = {
      {channel_request(5, 0, false), 4, "channel 5 plays: as asked", {}},
      {channel_request(1, 0, true), -1, "top line of channel 1 (8 notes): as asked (--channel 1:top)", {0}},
      {channel_request(0, 0b10001, true), -1, "top line of channels 1, 5", {0, 4}},
      {channel_request(0, 0b10, true), -1, "top line of channel 2 (", {1}},
      {channel_request(-1, 0, false), -1, "top line of channels 1, 2, 5", {0, 1, 4}},
  };
  for (const Case& c : cases) {
    const SpeakerLine line = speaker_line(file, 0, c.request);
    SCOPED_TRACE(line.reason);
    EXPECT_NE(line.reason.find(c.reason), std::string::npos);
    if (c.channel >= 0) {
      EXPECT_TRUE(line.file.empty());
      EXPECT_EQ(line.channel, c.channel);
      continue;
    }
    ASSERT_FALSE(line.file.empty());
    const Sequence s = read_sequence(line.file, 0);
    std::uint16_t bits = 0;
    for (int ch : c.lined) bits = static_cast<std::uint16_t>(bits | 1u << ch);
    const auto top = top_line(original.notes, [bits](const Note& n) { return (bits >> n.channel & 1) != 0; });
    EXPECT_EQ(notes_on(s, 1).size(), top.size());
    // Channels outside the line keep their notes; channel 2's own notes go
    // when it is not in the line.
    for (int ch : {0, 2, 4, 9}) {
      const bool in_line = (bits >> ch & 1) != 0;
      EXPECT_EQ(notes_on(s, ch).size(), in_line ? 0u : notes_on(original, ch).size()) << "channel " << ch + 1;
    }
  }
}

TEST(SpeakerLine, TheSpeakerFileHasTheLineOnChannelTwoAndPlaysAsItIs) {
  // The tune on channel 5, named through a channel prefix, the bass on
  // channel 2, a marker at bar 3.
  SongBuilder b;
  b.meta(0, 0x20, std::string(1, '\x04')).meta(0, 0x03, "Lead");
  add_bass(b, 1);
  add_tune(b, 4);
  b.marker(3).note(2 * kBar, 6, 80, 0, 0);
  const std::vector<std::uint8_t> file = b.build();
  const Sequence before = read_sequence(file, 0);
  const SpeakerLine line = speaker_line(file, 0, {});
  ASSERT_TRUE(line.file.empty()) << line.reason;
  ASSERT_EQ(line.channel, 4) << line.reason;
  const std::vector<std::uint8_t> speaker = speaker_file(file, 0, line);
  ASSERT_NO_THROW(song::analyse(speaker));
  const Sequence s = read_sequence(speaker, 0);
  EXPECT_EQ(shape(notes_on(s, 1)), shape(notes_on(before, 4)));
  EXPECT_EQ(shape(notes_on(s, 4)), shape(notes_on(before, 1)));
  ASSERT_EQ(s.markers.size(), 1u);
  EXPECT_EQ(s.markers[0].tick, before.markers[0].tick);
  const ChannelChoice choice = choose_channel(speaker, 0);
  EXPECT_EQ(choice.scores[1].name, std::string(kSpeakerLineName) + " / Lead");
  const SpeakerLine again = speaker_line(speaker, 0, {});
  EXPECT_TRUE(again.file.empty());
  EXPECT_EQ(again.channel, kSpeakerChannel);
  EXPECT_NE(again.reason.find("written for the speaker"), std::string::npos) << again.reason;

  // A top line: its file, named, and played as it is.
  SongBuilder chords;
  add_chords(chords, 6);
  const SpeakerLine top = speaker_line(chords.build(), 0, {});
  ASSERT_FALSE(top.file.empty()) << top.reason;
  const std::vector<std::uint8_t> top_file = speaker_file(chords.build(), 0, top);
  EXPECT_EQ(shape(notes_on(read_sequence(top_file, 0), 1)), shape(notes_on(read_sequence(top.file, 0), 1)));
  EXPECT_NE(speaker_line(top_file, 0, {}).reason.find("written for the speaker"), std::string::npos);
}

}  // namespace
}  // namespace spkdrv::song
