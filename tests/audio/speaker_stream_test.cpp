#include "audio/speaker_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace spkdrv::audio {
namespace {

// A stand-in for the driver: a note of divisor 2711 from service call 12 to
// call 60 and another of divisor 1355 from 70 to 130 (gate only opened again
// after a new divisor), then done at call `end` unless the stream cuts first.
// Its writes reach the timer at the instant of their call.
struct ScriptedMusic {
  PitSpeaker timer;
  std::uint64_t call = 0;
  std::uint64_t end = 150;

  void write(std::uint16_t p, std::uint8_t v) { timer.port_write(service_clock(call), p, v); }
  void divisor(std::uint16_t d) {
    write(port::kPitMode, 0xB6);
    write(port::kPitChannel2, static_cast<std::uint8_t>(d & 0xFF));
    write(port::kPitChannel2, static_cast<std::uint8_t>(d >> 8));
    write(port::kSystemControl, 0x03);
  }
  bool serve() {
    if (call == 12) divisor(2711);
    if (call == 70) divisor(1355);
    if (call == 60 || call == 130) write(port::kSystemControl, 0x00);
    return ++call < end;
  }
};

std::unique_ptr<SpeakerStream> make(ScriptedMusic& m, const StreamSettings& s) {
  return std::make_unique<SpeakerStream>(s, m.timer, [&m] { return m.serve(); }, [&m] { return m.call; });
}

std::vector<float> drain(SpeakerStream& s, std::size_t chunk) {
  std::vector<float> all, buf(chunk);
  while (!s.ended()) {
    const std::size_t got = s.read(buf.data(), chunk);
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    if (got == 0) break;
  }
  return all;
}

TEST(SpeakerStream, NaturalEndLengthAndPlacement) {
  ScriptedMusic m;
  auto s = make(m, {});
  EXPECT_NE(m.timer.sink(), nullptr);
  const std::vector<float> out = drain(*s, 1000);
  EXPECT_EQ(s->calls(), 150u);
  EXPECT_FALSE(s->cut());
  // 150 calls are 1.25 s: 60,000 samples, plus the last step's tail.
  EXPECT_EQ(out.size(), 60'000u + kStepTaps / 2);
  // The first note starts at call 12, sample 4,800 (to the PIT clock).
  const double onset = static_cast<double>(service_clock(12)) * 48'000 / kPitClockHz;
  const auto at = static_cast<std::size_t>(onset);
  EXPECT_LT(std::abs(out[at - 2]), 0.02);
  EXPECT_GT(out[at + 2], 0.4);
}

TEST(SpeakerStream, SamplesDoNotDependOnReadSizes) {
  for (const bool ahead : {true, false}) {
    StreamSettings st;
    st.max_calls = 100;
    st.fade_seconds = 0.2;
    st.fade_look_ahead = ahead;
    ScriptedMusic a, b, c;
    auto sa = make(a, st), sb = make(b, st), sc = make(c, st);
    const std::vector<float> x = drain(*sa, 1), y = drain(*sb, 333), z = drain(*sc, 65536);
    EXPECT_EQ(x, y);
    EXPECT_EQ(x, z);
  }
}

TEST(SpeakerStream, CutFadesOnlyWhenItCuts) {
  StreamSettings st;
  st.max_calls = 100;  // inside the second note
  st.fade_seconds = 0.1;
  ScriptedMusic m;
  auto s = make(m, st);
  const std::vector<float> out = drain(*s, 4096);
  EXPECT_TRUE(s->cut());
  ASSERT_EQ(out.size(), 40'000u);
  // Loud before the fade, fading inside it, silent at the cut.
  auto peak = [&](std::size_t from, std::size_t to) {
    float p = 0;
    for (std::size_t i = from; i < to; ++i) p = std::max(p, std::abs(out[i]));
    return p;
  };
  EXPECT_GT(peak(35'000, 35'200), 0.2);
  EXPECT_LT(peak(38'900, 39'100), 0.06);
  EXPECT_LT(peak(39'950, 40'000), 0.01);

  // The same music ending by itself within the limit is not faded.
  StreamSettings loose = st;
  loose.max_calls = 200;
  ScriptedMusic m2, m3;
  auto faded = make(m2, loose);
  auto plain = make(m3, {});
  EXPECT_EQ(drain(*faded, 4096), drain(*plain, 4096));
}

// A detached stream hears nothing more of the timer, which plays on: the
// samples of a stream detached at the start are silence, and the stream's
// end leaves the timer without a sink.
TEST(SpeakerStream, DetachedHearsNothing) {
  ScriptedMusic m;
  {
    auto s = make(m, {});
    s->detach();
    EXPECT_EQ(m.timer.sink(), nullptr);
    const std::vector<float> out = drain(*s, 4096);
    EXPECT_EQ(out.size(), 60'000u + kStepTaps / 2);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0; }));
    EXPECT_EQ(m.timer.count_register(), 1355u);  // the timer took the writes of the second note
  }
  ScriptedMusic n;
  make(n, {}).reset();
  EXPECT_EQ(n.timer.sink(), nullptr);
}

}  // namespace
}  // namespace spkdrv::audio
