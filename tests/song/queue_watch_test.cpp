// The notes a full note queue cuts short or drops, as a watch on a real
// playback sees them, and as the roll marks them: a table of small songs
// whose losses are worked out by hand from the queue's rule (32 entries; a
// note finding them full ends the queued note that would end soonest among
// those the speaker does not sound, else among those it does when it would
// sound itself, else is dropped).
#include <gtest/gtest.h>

#include <algorithm>

#include "song/queue_watch.h"
#include "song/roll.h"
#include "song_builder.h"

namespace spkdrv::song {
namespace {

using test::SongBuilder;

constexpr std::uint64_t kEnough = 10'000;  // service calls
constexpr int kTune = 1, kHeld = 2;          // channel indexes: the speaker's, and one it does not sound
constexpr int kLoopStart = 116, kLoopEnd = 117;

// 64 held notes on channel 3, a new key every 30 ticks, all ending at tick
// 1920, under notes of 60 ticks on channel 2, one every 60. From tick 930
// every held note finds the queue full (31 held notes and one tune note)
// and ends a held note; each tune note takes the entry its predecessor
// leaves in the same tick.
std::vector<std::uint8_t> held_under_tune() {
  SongBuilder b;
  for (int i = 0; i < 64; ++i) {
    const auto tick = static_cast<std::uint64_t>(30 * i);
    b.note(tick, kHeld, 30 + i, 1920 - 30 * i);
    if (i % 2 == 0) b.note(tick, kTune, 60 + i / 2 % 12, 60);
  }
  return b.end(1920).build();
}

// 32 notes on the speaker's channel fill the queue in tick 0; a note on
// channel 3 is dropped, one on channel 2 ends the soonest of them (key 79),
// and another on channel 3 is dropped. In a loop, each pass loses as many.
std::vector<std::uint8_t> full_of_sounding_notes(int passes) {
  SongBuilder b;
  if (passes > 0) b.controller(0, kTune, kLoopStart, passes);
  for (int i = 0; i < 32; ++i) b.note(0, kTune, 48 + i, 71 - i);
  b.note(0, kHeld, 96, 127).note(0, kTune, 97, 127).note(0, kHeld, 98, 10);
  if (passes > 0) b.controller(147, kTune, kLoopEnd, 127);
  return b.end(147).build();
}

// 32 notes fill the queue and all end in the tick in which 32 more come:
// the queue is full, yet every note plays its length.
std::vector<std::uint8_t> full_and_ending_in_time() {
  SongBuilder b;
  for (int i = 0; i < 32; ++i) b.note(0, i % 2 == 0 ? kTune : kHeld, 40 + i, 30);
  for (int i = 0; i < 32; ++i) b.note(30, i % 2 == 0 ? kTune : kHeld, 40 + i, 30);
  return b.end(90).build();
}

struct Counts {
  std::uint64_t cut = 0, dropped = 0;
};
Counts counts(const Playback& p) {
  Counts c;
  for (const QueueLoss& l : p.losses) ++(l.kind == QueueLoss::Kind::cut ? c.cut : c.dropped);
  return c;
}

TEST(QueueWatch, CountsTheNotesAFullQueueCutShortOrDropped) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> song;
    std::uint64_t cut, dropped;
  } cases[] = {
      {"held notes under a tune", held_under_tune(), 33, 0},
      {"a queue full of sounding notes", full_of_sounding_notes(0), 1, 2},
      {"the same in a loop of 2 passes", full_of_sounding_notes(2), 2, 4},
      {"a full queue whose notes end in time", full_and_ending_in_time(), 0, 0},
  };
  for (const auto& c : cases) {
    const Playback p = record_playback(c.song, 0, kSpeakerChannel, kEnough);
    ASSERT_TRUE(p.ended) << c.name;
    const Counts got = counts(p);
    EXPECT_EQ(got.cut, c.cut) << c.name;
    EXPECT_EQ(got.dropped, c.dropped) << c.name;
    const RollModel m = build_roll(p);
    EXPECT_EQ(m.queue_cut, c.cut) << c.name;
    EXPECT_EQ(m.queue_dropped, c.dropped) << c.name;
    EXPECT_EQ(m.queue.size(), c.cut + c.dropped) << c.name << ": every loss is marked";
  }
}

TEST(QueueWatch, TheRollMarksEachCutNoteWhereItEndedAndEachDroppedNoteWhereTheSongHasIt) {
  // The held notes make room, never the tune: each cut mark is on channel
  // 3, where one of the held notes from the 32nd on came (a note struck and
  // cut in one service call is drawn a call long).
  const RollModel held = build_roll(record_playback(held_under_tune(), 0, kSpeakerChannel, kEnough));
  std::vector<double> held_starts;
  for (const RollBar& b : held.bars)
    if (b.fate == NoteFate::other_channel) held_starts.push_back(b.start);
  std::sort(held_starts.begin(), held_starts.end());
  ASSERT_EQ(held_starts.size(), 64u);
  for (const RollQueueMark& q : held.queue) {
    EXPECT_FALSE(q.dropped);
    EXPECT_EQ(q.channel, kHeld);
    const auto came = std::upper_bound(held_starts.begin(), held_starts.end(), q.end + 1e-9);
    ASSERT_GT(came - held_starts.begin(), 31) << q.end * kServiceHz;
    EXPECT_LE(q.end - *(came - 1), 1 / kServiceHz + 1e-9) << q.end * kServiceHz;
  }
  EXPECT_EQ(held.sounded, 32u) << "every tune note sounds";
  EXPECT_EQ(held.stolen + held.cut, 0u);

  const RollModel full = build_roll(record_playback(full_of_sounding_notes(0), 0, kSpeakerChannel, kEnough));
  std::vector<RollQueueMark> dropped, cut;
  for (const RollQueueMark& q : full.queue) (q.dropped ? dropped : cut).push_back(q);
  std::sort(dropped.begin(), dropped.end(), [](const auto& a, const auto& b) { return a.pitch < b.pitch; });
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].pitch, 96);
  EXPECT_DOUBLE_EQ(dropped[0].end - dropped[0].start, 127 / kServiceHz);
  EXPECT_EQ(dropped[1].pitch, 98);
  EXPECT_DOUBLE_EQ(dropped[1].end - dropped[1].start, 10 / kServiceHz);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].pitch, 79);
  EXPECT_EQ(cut[0].channel, kTune);

  // The picture says so: its title and legend, and a mark for each.
  RollStyle style;
  style.title = roll_counts(full);
  const DisplayList d = lay_out(full, style);
  std::vector<std::string> texts;
  for (const Primitive& p : d.items)
    if (const auto* t = std::get_if<Text>(&p)) texts.push_back(t->text);
  const auto has = [&texts](const std::string& s) {
    return std::any_of(texts.begin(), texts.end(), [&s](const std::string& t) { return t.find(s) != std::string::npos; });
  };
  EXPECT_TRUE(has("; 1 cut short, 2 dropped by a full note queue")) << style.title;
  EXPECT_TRUE(has("cut short by a full note queue"));
  EXPECT_TRUE(has("dropped by a full note queue"));
  const RollModel none = build_roll(record_playback(full_and_ending_in_time(), 0, kSpeakerChannel, kEnough));
  EXPECT_EQ(roll_counts(none).find("note queue"), std::string::npos) << roll_counts(none);
}

}  // namespace
}  // namespace spkdrv::song
