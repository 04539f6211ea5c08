// The piano roll from a real playback of small songs: which notes the
// speaker sounded, which a newer note stole, which were cut short or never
// reached the speaker's channel (drum hits apart); the beat clock's lines; markers and loops;
// the top line of a chords-only song as the speaker plays it; and the layout
// staying inside its picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "song/roll.h"
#include "song/top_line.h"
#include "song_builder.h"

namespace spkdrv::song {
namespace {

using test::SongBuilder;

constexpr std::uint64_t kEnough = 10'000;  // service calls

std::vector<RollBar> bars_of(const RollModel& m, NoteFate fate) {
  std::vector<RollBar> out;
  for (const RollBar& b : m.bars)
    if (b.fate == fate) out.push_back(b);
  std::sort(out.begin(), out.end(), [](const RollBar& a, const RollBar& b) { return a.start < b.start; });
  return out;
}

double at(std::uint64_t tick) { return static_cast<double>(tick) / kServiceHz; }

TEST(Roll, SoundedStolenCutAndOtherChannelNotes) {
  SongBuilder b;
  b.note(0, 1, 60, 60);     // stolen at 30 by the next note
  b.note(30, 1, 64, 60);    // sounds 30-90
  b.note(40, 3, 50, 20);    // another channel: never sounds
  b.note(50, 9, 36, 10);    // a drum hit: counted, not drawn
  b.note(120, 1, 67, 30);   // sounds whole
  b.note(180, 1, 72, 60);   // all notes off at 200 silences it: cut short
  b.controller(200, 1, 123, 0);
  b.end(260);
  const RollModel m = build_roll(record_playback(b.build(), 0, kSpeakerChannel, kEnough));
  EXPECT_EQ(m.sounded, 2u);
  EXPECT_EQ(m.stolen, 1u);
  EXPECT_EQ(m.cut, 1u);
  EXPECT_EQ(m.other_channel, 1u);
  EXPECT_EQ(m.percussion, 1u);

  struct Expected {
    double start, end;
    int key;
  };
  const auto check = [](const std::vector<RollBar>& got, std::vector<Expected> want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].start, want[i].start) << what << " " << i;
      EXPECT_DOUBLE_EQ(got[i].end, want[i].end) << what << " " << i;
      // Sounded bars sit at the pitch of the divisor, within a few cents.
      EXPECT_NEAR(got[i].pitch, want[i].key, 0.05) << what << " " << i;
    }
  };
  check(bars_of(m, NoteFate::sounded), {{at(0), at(30), 60}, {at(30), at(90), 64}, {at(120), at(150), 67}, {at(180), at(200), 72}},
        "sounded");
  check(bars_of(m, NoteFate::stolen), {{at(30), at(60), 60}}, "stolen");
  check(bars_of(m, NoteFate::cut), {{at(200), at(240), 72}}, "cut");
  check(bars_of(m, NoteFate::other_channel), {{at(40), at(60), 50}}, "other channel");

  // A window shows the parts inside it.
  const RollModel w = build_roll(record_playback(b.build(), 0, kSpeakerChannel, kEnough), at(45), at(130));
  EXPECT_DOUBLE_EQ(bars_of(w, NoteFate::sounded).front().start, at(45));
  EXPECT_DOUBLE_EQ(bars_of(w, NoteFate::sounded).back().end, at(130));
  EXPECT_EQ(bars_of(w, NoteFate::cut).size(), 0u);
}

TEST(Roll, TheSwappedChannelSoundsAndChannelTwoGoesSilent) {
  SongBuilder b;
  b.note(0, 1, 60, 30).note(0, 4, 72, 30).end(40);
  const RollModel m = build_roll(record_playback(b.build(), 0, 4, kEnough));
  ASSERT_EQ(bars_of(m, NoteFate::sounded).size(), 1u);
  EXPECT_NEAR(bars_of(m, NoteFate::sounded)[0].pitch, 72, 0.05);
  ASSERT_EQ(bars_of(m, NoteFate::other_channel).size(), 1u);
  EXPECT_EQ(bars_of(m, NoteFate::other_channel)[0].pitch, 60);
}

TEST(Roll, BeatAndBarLinesFollowTheBeatClock) {
  struct Case {
    int beats, power;
    std::vector<std::pair<std::uint64_t, bool>> lines;  // call, bar line
  };
  // From the tick of the time signature: 4/4 beats 61, 121, 181 ticks on and
  // the next bar at 241; 3/8 beats every 30 ticks (31, 61), the bar at 91.
  const std::vector<Case> cases = {
      {4, 2, {{10, true}, {71, false}, {131, false}, {191, false}, {251, true}}},
      {3, 3, {{10, true}, {41, false}, {71, false}, {101, true}}},
  };
  for (const Case& c : cases) {
    SongBuilder b;
    b.time_signature(10, c.beats, c.power).note(10, 1, 60, 5).end(c.lines.back().first + 1);
    const RollModel m = build_roll(record_playback(b.build(), 0, kSpeakerChannel, kEnough));
    ASSERT_GE(m.lines.size(), c.lines.size()) << c.beats << "/" << (1 << c.power);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_DOUBLE_EQ(m.lines[i].time, at(c.lines[i].first)) << c.beats << "/" << (1 << c.power) << " line " << i;
      EXPECT_EQ(m.lines[i].bar, c.lines[i].second) << c.beats << "/" << (1 << c.power) << " line " << i;
    }
    EXPECT_EQ(m.lines.front().bar_number, 1u);
    EXPECT_EQ(m.lines[c.lines.size() - 1].bar_number, 2u);
  }
}

TEST(Roll, MarkersAndLoopsAreLabelledWhereThePlaybackPassesThem) {
  SongBuilder b;
  b.controller(0, 1, 116, 2);               // a loop of two passes
  b.marker(1).note(20, 1, 60, 10);          // inside it: passed on both passes
  b.controller(59, 1, 117, 127);
  b.marker(2).note(100, 1, 64, 10);
  b.end(120);
  const RollModel m = build_roll(record_playback(b.build(), 0, kSpeakerChannel, kEnough));
  std::vector<std::pair<double, std::string>> labels;
  for (const RollLabel& l : m.labels) labels.push_back({l.time, l.text});
  const std::vector<std::pair<double, std::string>> want = {
      {at(0), "loop \u00d72"}, {at(20), "marker 1"}, {at(59), "repeat"}, {at(79), "marker 1"}, {at(159), "marker 2"}};
  EXPECT_EQ(labels, want);
  // Each marker once, at its first pass: where a jump to it goes.
  std::vector<std::pair<std::uint32_t, double>> markers;
  for (const RollMarker& k : m.markers) markers.push_back({k.id, k.time});
  const std::vector<std::pair<std::uint32_t, double>> first = {{1, at(20)}, {2, at(159)}};
  EXPECT_EQ(markers, first);
}

TEST(Roll, ChordsOnlySoundTheirTopLineUnderTop) {
  SongBuilder b;
  const int chords[3][3] = {{60, 64, 67}, {62, 65, 69}, {59, 62, 67}};
  for (int i = 0; i < 3; ++i)
    for (int key : chords[i]) b.note(static_cast<std::uint64_t>(i * 60), 5, key, 50);
  b.end(180);
  const std::vector<std::uint8_t> song = b.build();
  // Played as the file has it, nothing on channel 2 sounds.
  EXPECT_EQ(build_roll(record_playback(song, 0, kSpeakerChannel, kEnough)).sounded, 0u);
  const RollModel m = build_roll(record_playback(top_line_file(song, 0).file, 0, kSpeakerChannel, kEnough));
  const std::vector<RollBar> sounded = bars_of(m, NoteFate::sounded);
  ASSERT_EQ(sounded.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(sounded[static_cast<std::size_t>(i)].pitch, chords[i][2], 0.05);
    EXPECT_DOUBLE_EQ(sounded[static_cast<std::size_t>(i)].end - sounded[static_cast<std::size_t>(i)].start, at(50));
  }
  EXPECT_EQ(m.other_channel, 0u);

  // Drawn with the arrangement it came from, every chord note lies under it.
  RollRequest request;
  request.top_line = true;
  request.arrangement = &song;
  const Roll roll = make_roll(top_line_file(song, 0).file, request);
  EXPECT_EQ(roll.model.under_top, 9u);
  EXPECT_EQ(bars_of(roll.model, NoteFate::under_top).size(), 9u);
  EXPECT_EQ(bars_of(roll.model, NoteFate::sounded).size(), 3u);
  EXPECT_NE(roll.picture.items.size(), 0u);
}

TEST(Roll, TheLayoutKeepsEveryPrimitiveInsideThePicture) {
  SongBuilder b;
  b.time_signature(0, 4, 2);
  for (int i = 0; i < 40; ++i) b.note(static_cast<std::uint64_t>(i * 15), i % 3 == 0 ? 2 : 1, 40 + (i * 7) % 50, 20);
  b.marker(3).controller(300, 1, 116, 0).controller(400, 1, 117, 127).end(600);
  const RollModel m = build_roll(record_playback(b.build(), 0, kSpeakerChannel, 1000), 0.5, 7);
  for (double width : {200.0, 777.0, 3000.0}) {
    const DisplayList d = lay_out(m, {width, "title"});
    EXPECT_EQ(d.width, width);
    const auto inside = [&d](double x, double y) { return x >= 0 && x <= d.width && y >= 0 && y <= d.height; };
    for (const Primitive& p : d.items) {
      if (const auto* r = std::get_if<Rect>(&p)) {
        EXPECT_TRUE(inside(r->x, r->y) && inside(r->x + r->w, r->y + r->h)) << "rect at " << r->x << "," << r->y;
      } else if (const auto* l = std::get_if<Line>(&p)) {
        EXPECT_TRUE(inside(l->x1, l->y1) && inside(l->x2, l->y2)) << "line at " << l->x1 << "," << l->y1;
      } else if (const auto* t = std::get_if<Text>(&p)) {
        EXPECT_TRUE(inside(t->x, t->y)) << t->text;
      }
    }
    // The time axis says where each mark's line is drawn (the page's playhead follows it).
    const TimeAxis& a = d.time_axis;
    ASSERT_FALSE(m.labels.empty());
    for (const RollLabel& l : m.labels) {
      const double x = a.x0 + (l.time - a.from) / (a.to - a.from) * (a.x1 - a.x0);
      EXPECT_TRUE(std::any_of(d.items.begin(), d.items.end(), [x](const Primitive& p) {
        const auto* line = std::get_if<Line>(&p);
        return line != nullptr && line->dash > 0 && std::abs(line->x1 - x) < 1e-6;
      })) << l.text << " at " << x;
    }
    const nlohmann::json j = nlohmann::json::parse(to_json(d));
    EXPECT_EQ(j["width"], width);
    EXPECT_EQ(j["items"].size(), d.items.size());
    EXPECT_EQ(j["time_axis"]["x1"], a.x1);
    EXPECT_EQ(j["time_axis"]["to"], a.to);
  }
}

// The rectangles of note bars in a picture (the legend's keys are 14 x 9).
std::size_t note_rects(const DisplayList& d, std::uint8_t red) {
  return static_cast<std::size_t>(std::count_if(d.items.begin(), d.items.end(), [red](const Primitive& p) {
    const auto* r = std::get_if<Rect>(&p);
    return r != nullptr && r->fill.r == red && r->w != 14;
  }));
}

// Bars of one row under one pixel of each other are drawn as one; a pixel
// or more apart they stay apart.
TEST(Roll, BarsUnderOnePixelOfEachOtherAreDrawnAsOne) {
  SongBuilder b;
  for (int i = 0; i < 60; ++i) b.note(static_cast<std::uint64_t>(i), 3, 50, 1);  // one a call, on a silent channel
  for (int i = 0; i < 6; ++i) b.note(static_cast<std::uint64_t>(100 + 20 * i), 3, 55, 1);
  b.end(240);
  const RollModel m = build_roll(record_playback(b.build(), 0, kSpeakerChannel, kEnough));
  ASSERT_EQ(bars_of(m, NoteFate::other_channel).size(), 66u);
  // 2 s across 200 - 60 px: a call is 0.58 px, 20 calls 11.7 px.
  const DisplayList d = lay_out(m, {200, ""});
  EXPECT_EQ(note_rects(d, 158), 1u + 6u);
}

// A loop that never waits strikes hundreds of notes a call: the playback
// stops at its recording limit and says so, and the picture stays small.
TEST(Roll, AnEndlessLoopThatNeverWaitsIsBounded) {
  // FORM XMID, EVNT: loop start (endless), note 60 of one tick, loop end, end.
  const std::vector<std::uint8_t> loop = {
      'F', 'O', 'R', 'M', 0, 0, 0, 0x19, 'X', 'M', 'I', 'D', 'E', 'V', 'N', 'T', 0, 0, 0, 0x0D,
      0xB1, 0x74, 0x00, 0x91, 0x3C, 0x64, 0x01, 0xB1, 0x75, 0x7F, 0xFF, 0x2F, 0x00};
  RollRequest r;
  r.what = "loop.xmi";
  const Roll roll = make_roll(loop, r);
  EXPECT_TRUE(roll.model.limited);
  EXPECT_GT(roll.model.to, 1.0);
  EXPECT_LT(roll.model.to, kEndlessShown);
  EXPECT_NE(roll_counts(roll.model).find("stopped at " + clock_text(roll.model.to)), std::string::npos);
  EXPECT_LT(roll.picture.items.size(), 1000u);
  // The accepted side: a song that waits plays its window whole.
  SongBuilder b;
  b.note(0, 1, 60, 60).end(120);
  EXPECT_FALSE(make_roll(b.build(), {}).model.limited);
}

}  // namespace
}  // namespace spkdrv::song
