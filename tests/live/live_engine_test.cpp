// The live engine against the driver's own render of a file: the same
// phrase, played as messages at the samples of its service calls, gives the
// same samples (delayed by the engine's fixed latency), in blocks of any
// size; messages between service calls sound at their own sample; the
// channel rule, the host-side note priorities and the panic; and the raw
// MIDI parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/speaker_stream.h"
#include "formats/xmid_text.h"
#include "live/live_engine.h"
#include "live/midi_parser.h"
#include "player/engine.h"

namespace {

using spkdrv::live::LiveEngine;
using spkdrv::live::LiveSettings;
using spkdrv::live::MidiMessage;
using spkdrv::live::MidiParser;
using spkdrv::live::Priority;
using spkdrv::live::TimedMessage;

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint32_t kFramesPerCall = kRate / spkdrv::audio::kServiceHz;  // 400

struct Event {
  std::uint64_t frame;
  MidiMessage m;
};

// Renders `frames` samples, the events given at their frames, in blocks
// whose sizes cycle through `blocks`.
std::vector<float> play(LiveEngine& e, const std::vector<Event>& events, std::size_t frames,
                        const std::vector<std::size_t>& blocks) {
  std::vector<float> out(frames);
  std::size_t pos = 0, next = 0, b = 0;
  std::vector<TimedMessage> msgs;
  while (pos < frames) {
    const std::size_t n = std::min(blocks[b++ % blocks.size()], frames - pos);
    msgs.clear();
    for (; next < events.size() && events[next].frame < pos + n; ++next)
      msgs.push_back({static_cast<std::uint32_t>(events[next].frame - pos), events[next].m});
    e.render(out.data() + pos, n, msgs.data(), msgs.size());
    pos += n;
  }
  return out;
}

std::vector<float> play(const LiveSettings& s, const std::vector<Event>& events, std::size_t frames,
                        const std::vector<std::size_t>& blocks = {64}) {
  LiveEngine e(s);
  return play(e, events, frames, blocks);
}

// A phrase with a bend, modulation (so the vibrato of the service calls
// shows) and a rest, on the speaker's channel (index 1).
const char* const kPhrase =
    "form XMID\n evnt\n"
    "  note 1 60 100 30\n  wait 40\n"
    "  cc 1 1 100\n  note 1 67 100 50\n  wait 20\n  bend 1 0 80\n  wait 40\n"
    "  bend 1 0 64\n  cc 1 1 0\n  note 1 72 90 20\n  wait 20\n  end\n endevnt\nendform\n";
// The same phrase as messages at service calls (the note queue sends a
// note-off when its duration has passed).
const std::vector<std::pair<std::uint64_t, MidiMessage>> kPhraseCalls = {
    {0, {0x91, 60, 100}}, {30, {0x81, 60, 0}},  {40, {0xB1, 1, 100}}, {40, {0x91, 67, 100}}, {60, {0xE1, 0, 80}},
    {90, {0x81, 67, 0}},  {100, {0xE1, 0, 64}}, {100, {0xB1, 1, 0}},  {100, {0x91, 72, 90}}, {120, {0x81, 72, 0}},
};

std::vector<float> file_render(const std::string& text) {
  const std::vector<std::uint8_t> xmid = spkdrv::formats::assemble(text);
  spkdrv::player::Settings s;
  s.rate = kRate;
  s.channel = 2;
  spkdrv::player::Engine e(xmid.data(), xmid.size(), s);
  std::vector<float> out(200 * kFramesPerCall, 0.0f);
  out.resize(e.render(out.data(), out.size()));
  return out;
}

std::vector<Event> at_calls(const std::vector<std::pair<std::uint64_t, MidiMessage>>& calls, std::uint8_t channel) {
  std::vector<Event> events;
  for (const auto& [call, m] : calls) {
    MidiMessage moved = m;
    moved.status = static_cast<std::uint8_t>((m.status & 0xF0) | channel);
    events.push_back({call * kFramesPerCall, moved});
  }
  return events;
}

TEST(LiveEngine, PhraseSoundsAsTheFileRenderInAnyBlockSizes) {
  const std::vector<float> file = file_render(kPhrase);
  ASSERT_GT(file.size(), 100u * kFramesPerCall);
  // Played from MIDI channel 5: every input channel reaches the speaker.
  const std::vector<Event> events = at_calls(kPhraseCalls, 4);
  for (const std::vector<std::size_t>& blocks :
       std::vector<std::vector<std::size_t>>{{64}, {1, 7, 256, 33}, {4096}, {400}, {1}, {7}, {256,33}}) {
    SCOPED_TRACE(testing::Message() << "blocks of " << testing::PrintToString(blocks));
    const std::vector<float> live = play(LiveSettings{}, events, file.size() + LiveEngine::kLatency, blocks);
    for (std::size_t i = 0; i < LiveEngine::kLatency; ++i) ASSERT_EQ(live[i], 0.0f) << i;
    double worst = 0;
    std::size_t at = file.size();
    for (std::size_t i = 0; i < file.size(); ++i) {
      const double d = std::abs(static_cast<double>(live[i + LiveEngine::kLatency]) - file[i]);
      if (d > worst) worst = d;
      if (d > 1e-6 && at == file.size()) at = i;
    }
    EXPECT_LT(worst, 1e-6) << "first at sample " << at;
  }
}

// An engine without sound tells the speaker's changes, at the same samples,
// and the same status as one with sound, and gives only silence.
TEST(LiveEngine, WithoutSoundTheTapAndStatusAreThoseOfTheSoundingEngine) {
  struct Taps {
    std::vector<spkdrv::live::SpeakerChange> seen;
    static void add(void* self, const spkdrv::live::SpeakerChange& c) { static_cast<Taps*>(self)->seen.push_back(c); }
  };
  const std::vector<Event> events = at_calls(kPhraseCalls, 1);
  const std::size_t frames = 130 * kFramesPerCall + 77;
  Taps loud_taps, quiet_taps;
  LiveSettings quiet_settings;
  quiet_settings.sound = false;
  LiveEngine loud({}), quiet(quiet_settings);
  loud.set_speaker_tap(&Taps::add, &loud_taps);
  quiet.set_speaker_tap(&Taps::add, &quiet_taps);
  const std::vector<float> heard = play(loud, events, frames, {1, 7, 256, 33});
  const std::vector<float> silence = play(quiet, events, frames, {256, 33});
  ASSERT_GT(loud_taps.seen.size(), 4u);
  ASSERT_EQ(quiet_taps.seen.size(), loud_taps.seen.size());
  for (std::size_t i = 0; i < loud_taps.seen.size(); ++i) {
    EXPECT_EQ(quiet_taps.seen[i].sample, loud_taps.seen[i].sample) << i;
    EXPECT_EQ(quiet_taps.seen[i].divisor, loud_taps.seen[i].divisor) << i;
    EXPECT_EQ(quiet_taps.seen[i].on, loud_taps.seen[i].on) << i;
  }
  EXPECT_GT(*std::max_element(heard.begin(), heard.end()), 0.1f);
  EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(quiet.service_calls(), loud.service_calls());
  EXPECT_EQ(quiet.frames(), loud.frames());
  EXPECT_EQ(quiet.notes_sent(), loud.notes_sent());
}

// The first sample that moves away from silence.
std::size_t first_sound(const std::vector<float>& s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (std::abs(s[i]) > 1e-3) return i;
  return s.size();
}

TEST(LiveEngine, MessageBetweenServiceCallsSoundsAtItsOwnSample) {
  // The edge of a note at frame f lies at output sample f + kLatency; its
  // band-limited step starts rising kStepTaps / 2 samples before that.
  for (std::uint64_t f : {std::uint64_t{123}, std::uint64_t{399}, std::uint64_t{401}, std::uint64_t{1000}}) {
    SCOPED_TRACE(f);
    const std::vector<float> out = play(LiveSettings{}, {{f, {0x90, 69, 100}}}, 2000, {64});
    const std::size_t onset = first_sound(out);
    EXPECT_GE(onset + 2, f);
    EXPECT_LE(onset, f + LiveEngine::kLatency);
  }
}

// The divisor the speaker holds after each event, played one block each.
std::vector<std::uint32_t> divisors(const LiveSettings& s, const std::vector<MidiMessage>& ms) {
  LiveEngine e(s);
  std::vector<std::uint32_t> out;
  float buf[64];
  for (const MidiMessage& m : ms) {
    const TimedMessage t{0, m};
    e.render(buf, 64, &t, 1);
    out.push_back(e.status().sounding ? e.status().divisor : 0);
  }
  return out;
}

std::uint32_t divisor_of(std::uint8_t key) { return divisors({}, {{0x91, key, 100}}).front(); }

TEST(LiveEngine, ChannelRule) {
  struct Case {
    std::uint32_t channel;  // the setting
    std::uint8_t status;    // a note-on on this input channel
    bool sounds;
  } cases[] = {
      {0, 0x90, true}, {0, 0x9F, true}, {0, 0x91, true},   // every channel
      {3, 0x92, true}, {3, 0x93, false}, {3, 0x91, false},  // only channel 3 (status 0x92)
      {16, 0x9F, true}, {16, 0x9E, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "channel " << c.channel << " status " << int{c.status});
    LiveSettings s;
    s.channel = c.channel;
    EXPECT_EQ(divisors(s, {{c.status, 60, 100}}).front() != 0, c.sounds);
  }
  LiveSettings bad;
  bad.channel = 17;
  EXPECT_THROW(LiveEngine{bad}, std::invalid_argument);
}

TEST(LiveEngine, NotePriorities) {
  const std::uint32_t c4 = divisor_of(60), e4 = divisor_of(64), g4 = divisor_of(67);
  ASSERT_NE(c4, e4);
  // Press C, press E, press G, release G, release E, release C.
  const std::vector<MidiMessage> climb = {{0x90, 60, 100}, {0x90, 64, 100}, {0x90, 67, 100},
                                          {0x80, 67, 0},   {0x90, 64, 0},   {0x80, 60, 0}};
  // Press G, press C, press E, release E, release C, release G.
  const std::vector<MidiMessage> mixed = {{0x90, 67, 100}, {0x90, 60, 100}, {0x90, 64, 100},
                                          {0x80, 64, 0},   {0x80, 60, 0},   {0x80, 67, 0}};
  struct Case {
    Priority priority;
    const std::vector<MidiMessage>* events;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      // The synthesizer's own: the newest note; a stolen note does not come back.
      {Priority::kDriver, &climb, {c4, e4, g4, 0, 0, 0}},
      {Priority::kHigh, &climb, {c4, e4, g4, e4, c4, 0}},
      {Priority::kLow, &climb, {c4, c4, c4, c4, c4, 0}},
      {Priority::kLast, &climb, {c4, e4, g4, e4, c4, 0}},
      {Priority::kDriver, &mixed, {g4, c4, e4, 0, 0, 0}},
      {Priority::kHigh, &mixed, {g4, g4, g4, g4, g4, 0}},
      {Priority::kLow, &mixed, {g4, c4, c4, c4, g4, 0}},
      {Priority::kLast, &mixed, {g4, c4, e4, c4, g4, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(spkdrv::live::priority_name(c.priority));
    LiveSettings s;
    s.priority = c.priority;
    EXPECT_EQ(divisors(s, *c.events), c.expected);
  }
}

TEST(LiveEngine, PanicSilencesHeldAndSustainedNotes) {
  for (Priority p : {Priority::kDriver, Priority::kHigh}) {
    SCOPED_TRACE(spkdrv::live::priority_name(p));
    LiveSettings s;
    s.priority = p;
    LiveEngine e(s);
    float buf[64];
    const TimedMessage ms[] = {{0, {0xB0, 64, 127}}, {1, {0x90, 60, 100}}, {2, {0x90, 64, 100}}, {3, {0x80, 64, 0}}};
    e.render(buf, 64, ms, 4);
    ASSERT_TRUE(e.status().sounding);
    e.panic();
    e.render(buf, 64, nullptr, 0);
    const spkdrv::live::LiveStatus after = e.status();
    EXPECT_FALSE(after.sounding);
    EXPECT_EQ(std::count(after.held.begin(), after.held.end(), true), 0);
    // A new note after the panic sounds, and stops at its note-off (sustain is off).
    const TimedMessage again[] = {{0, {0x90, 62, 100}}};
    e.render(buf, 64, again, 1);
    EXPECT_TRUE(e.status().sounding);
    const TimedMessage off[] = {{0, {0x80, 62, 0}}};
    e.render(buf, 64, off, 1);
    EXPECT_FALSE(e.status().sounding);
  }
}

std::vector<MidiMessage> parse(const std::vector<std::uint8_t>& bytes) {
  MidiParser p;
  std::vector<MidiMessage> out;
  for (std::uint8_t b : bytes)
    if (p.feed(b)) out.push_back(p.message());
  return out;
}

TEST(MidiParser, RawByteStreams) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<MidiMessage> expected;
  } cases[] = {
      {"plain", {0x90, 60, 100, 0x80, 60, 0}, {{0x90, 60, 100}, {0x80, 60, 0}}},
      {"running status", {0x91, 60, 100, 62, 100, 60, 0}, {{0x91, 60, 100}, {0x91, 62, 100}, {0x91, 60, 0}}},
      {"real-time inside a message", {0x90, 0xF8, 60, 0xFE, 100, 0xFA, 62, 0xFF, 0x7F},
       {{0x90, 60, 100}, {0x90, 62, 0x7F}}},
      {"one data byte", {0xC0, 5, 7, 0xD2, 40}, {{0xC0, 5, 0}, {0xC0, 7, 0}, {0xD2, 40, 0}}},
      {"SysEx skipped, ends running status", {0x90, 60, 100, 0xF0, 1, 2, 3, 0xF7, 61, 100, 0x90, 62, 1},
       {{0x90, 60, 100}, {0x90, 62, 1}}},
      {"SysEx ended by a status byte", {0xF0, 1, 2, 0xB0, 7, 100}, {{0xB0, 7, 100}}},
      {"system common skipped", {0xF2, 1, 2, 0xF1, 3, 0xF3, 4, 0xF6, 0x90, 60, 1}, {{0x90, 60, 1}}},
      {"data with no status", {60, 100, 0x80, 60, 0}, {{0x80, 60, 0}}},
      {"status cuts a message short", {0x90, 60, 0x80, 61, 0}, {{0x80, 61, 0}}},
      {"bend", {0xE3, 0x00, 0x40}, {{0xE3, 0x00, 0x40}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.bytes), c.expected);
  }
}

}  // namespace
