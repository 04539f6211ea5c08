// One playback session, several listeners: the speaker's timeline that a
// player without sound of its own follows (the PC speaker device) is the one
// a render hears, call for call, and ends where the render ends.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/xmid_text.h"
#include "player/engine.h"

namespace spkdrv::player {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the file whole as binary. A file that cannot be opened gives empty bytes without an error
// here, so a wrong name shows up only later, in the engine or the checks.
Bytes example(const char* name) {
  std::ifstream in(std::string(SPKDRV_SOURCE_DIR "/examples/") + name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Timeline {
  std::vector<SpeakerEvent> events;
  // Static, so its address fits a plain callback; self is the Timeline given to set_speaker_tap,
  // which must stay alive while the engine runs.
  static void add(void* self, const SpeakerEvent& e) { static_cast<Timeline*>(self)->events.push_back(e); }
};

struct Heard {
  Timeline timeline;
  std::uint64_t calls = 0;
  End end = End::kPlaying;
  std::uint64_t notes = 0;
  std::uint64_t frames = 0;
};

Heard rendered(const Bytes& song, const Settings& s) {
  Engine e(song.data(), song.size(), s);
  Heard h;
  // Set before the first render, so that the timeline holds the events from the start on.
  e.set_speaker_tap(&Timeline::add, &h.timeline);
  std::vector<float> buf(4096);
  while (e.render(buf.data(), buf.size()) != 0) {
  }
  h.calls = e.calls();
  h.end = e.end();
  h.notes = e.notes_sounded();
  h.frames = e.frames_rendered();
  return h;
}

Heard silent(const Bytes& song, const Settings& s) {
  Engine e(song.data(), song.size(), s);
  Heard h;
  e.set_speaker_tap(&Timeline::add, &h.timeline);
  // Steps of 7 need not line up with the 4096-float buffers of rendered(), so equal results cannot
  // come from both runs pausing at the same places.
  while (e.run_silently(7) != 0) {
  }
  EXPECT_TRUE(e.finished());
  // Asked before the counters are read: a call still played after the end would also show in
  // h.calls.
  EXPECT_EQ(e.run_silently(1), 0u) << "calls after the end";
  h.calls = e.calls();
  h.end = e.end();
  h.notes = e.notes_sounded();
  h.frames = e.frames_rendered();
  return h;
}

TEST(PlayerSession, ASilentRunTellsTheSpeakerAsARenderHearsIt) {
  // Controller 116 with value 0 opens a loop without a count and 117 closes it, so only the loops
  // setting ends this song.
  const char* const forever =
      "form XMID\n evnt\n  cc 1 116 0\n  note 1 69 100 60\n  wait 120\n  cc 1 117 127\n  end\n endevnt\nendform\n";
  struct Case {
    const char* what;
    Bytes song;
    Settings settings;
    End end;
  };
  Settings tempo;
  tempo.tempo = 150;
  Settings limit;
  // Has to fall before the end of tune.xmi, or the case would end as kSong.
  limit.limit = 1.5;
  Settings loops;
  loops.loops = 2;
  loops.fade = 1;
  const Case cases[] = {
      {"a song that ends", example("tune.xmi"), Settings{}, End::kSong},
      {"at another tempo", example("tune.xmi"), tempo, End::kSong},
      {"cut by the limit", example("tune.xmi"), limit, End::kLimit},
      {"an endless loop, two passes and the fade", formats::assemble(forever), loops, End::kLoops},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Heard r = rendered(c.song, c.settings);
    const Heard q = silent(c.song, c.settings);
    // Each run is held to the expected end, so two runs wrong in the same way still fail.
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(q.end, c.end);
    EXPECT_EQ(q.calls, r.calls);
    EXPECT_EQ(q.notes, r.notes);
    EXPECT_EQ(q.frames, r.frames) << "the length a render to a pipe learns from a silent run";
    // Two empty timelines would compare equal and prove nothing.
    ASSERT_FALSE(r.timeline.events.empty());
    EXPECT_TRUE(q.timeline.events == r.timeline.events);
  }
}

TEST(PlayerSession, AnEngineThatRenderedCannotRunSilently) {
  const Bytes song = example("tune.xmi");
  Engine e(song.data(), song.size(), Settings{});
  float buf[64];
  // A full buffer shows that rendering has begun, the state in which the silent run must throw.
  ASSERT_EQ(e.render(buf, 64), 64u);
  EXPECT_THROW(e.run_silently(1), std::logic_error);
}

}  // namespace
}  // namespace spkdrv::player
