// PIT channel 2 / port 0x61 model against edge times worked out by hand from
// the 8254's mode 3 rules.
#include "audio/pit_speaker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace spkdrv::audio {
namespace {

struct Recorder final : LevelSink {
  std::vector<std::pair<std::uint64_t, int>> edges;
  void level_change(std::uint64_t clock, int level) override { edges.emplace_back(clock, level); }
};

// One bus event: 'm' mode byte to 0x43, 'c' count byte to 0x42, 'p' write of
// port 0x61, 'a' advance time (value unused).
struct Event {
  std::uint64_t clock;
  char kind;
  std::uint8_t value;
};

struct Case {
  std::string name;
  std::vector<Event> events;
  std::vector<std::pair<std::uint64_t, int>> edges;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The driver's way to sound a divisor: mode byte, low byte, high byte, then
// both bits of port 0x61.
std::vector<Event> sound(std::uint64_t t, std::uint16_t divisor) {
  return {{t, 'm', 0xB6},
          {t, 'c', static_cast<std::uint8_t>(divisor & 0xFF)},
          {t, 'c', static_cast<std::uint8_t>(divisor >> 8)},
          {t, 'p', 0x03}};
}

std::vector<Event> operator+(std::vector<Event> a, const std::vector<Event>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void run(PitSpeaker& pit, const std::vector<Event>& events) {
  for (const Event& e : events) {
    switch (e.kind) {
      case 'm': pit.port_write(e.clock, port::kPitMode, e.value); break;
      case 'c': pit.port_write(e.clock, port::kPitChannel2, e.value); break;
      case 'p': pit.port_write(e.clock, port::kSystemControl, e.value); break;
      default: pit.advance(e.clock); break;
    }
  }
}

class PitEdges : public testing::TestWithParam<Case> {};

TEST_P(PitEdges, MatchHandComputedTimes) {
  Recorder rec;
  PitSpeaker pit(rec);
  run(pit, GetParam().events);
  EXPECT_EQ(rec.edges, GetParam().edges);
}

const Case kCases[] = {
    // Note 69: 2711 is odd, so 1356 clocks high and 1355 low.
    {"note69_odd_count", sound(0, 2711) + std::vector<Event>{{5423, 'a', 0}},
     {{0, 1}, {1356, 0}, {2711, 1}, {4067, 0}, {5422, 1}}},
    {"even_count_equal_halves", sound(100, 4) + std::vector<Event>{{107, 'a', 0}},
     {{100, 1}, {102, 0}, {104, 1}, {106, 0}}},
    {"odd_count_one_more_high", sound(0, 5) + std::vector<Event>{{11, 'a', 0}},
     {{0, 1}, {3, 0}, {5, 1}, {8, 0}, {10, 1}}},
    {"count_three", sound(0, 3) + std::vector<Event>{{6, 'a', 0}}, {{0, 1}, {2, 0}, {3, 1}, {5, 0}}},
    {"count_zero_is_65536", sound(0, 0) + std::vector<Event>{{65537, 'a', 0}},
     {{0, 1}, {32768, 0}, {65536, 1}}},
    {"count_one_holds_high", sound(0, 1) + std::vector<Event>{{1000, 'a', 0}}, {{0, 1}}},
    {"advance_is_exclusive", sound(0, 10) + std::vector<Event>{{5, 'a', 0}}, {{0, 1}}},
    // Gate low while the output is high: nothing to hear; while it is low:
    // forced high at once. A rising gate starts a fresh wave.
    {"gate_low_holds_high_and_rising_gate_restarts",
     sound(0, 10) + std::vector<Event>{{12, 'p', 0x02}, {14, 'p', 0x03}, {16, 'p', 0x02}, {40, 'p', 0x03}, {51, 'a', 0}},
     {{0, 1}, {5, 0}, {10, 1}, {45, 0}, {50, 1}}},
    {"gate_low_in_low_half_forces_high",
     sound(0, 10) + std::vector<Event>{{7, 'p', 0x02}, {30, 'a', 0}}, {{0, 1}, {5, 0}, {7, 1}}},
    // Speaker enable: the AND of output and bit 1; disconnected is low.
    {"disable_while_high_steps_down_while_low_is_silent",
     sound(0, 10) + std::vector<Event>{{3, 'p', 0x01}, {8, 'p', 0x03}, {9, 'p', 0x01}, {12, 'p', 0x03}, {16, 'a', 0}},
     {{0, 1}, {3, 0}, {12, 1}, {15, 0}}},
    {"reenable_while_output_low_waits_for_next_high",
     sound(0, 10) + std::vector<Event>{{2, 'p', 0x01}, {6, 'p', 0x03}, {11, 'a', 0}}, {{0, 1}, {2, 0}, {10, 1}}},
    // The driver's note-off: both bits cleared; the timer keeps its count and
    // a later gate-only note-on restarts it.
    {"note_off_then_gate_only_note_on",
     sound(0, 10) + std::vector<Event>{{13, 'p', 0x00}, {100, 'p', 0x03}, {111, 'a', 0}},
     {{0, 1}, {5, 0}, {10, 1}, {13, 0}, {100, 1}, {105, 0}, {110, 1}}},
    // A mode byte sets the output high and stops the counter until both bytes
    // of the new count are in; the wave then starts at the high byte.
    {"mode_byte_stops_until_count_complete",
     sound(0, 10) + std::vector<Event>{{7, 'm', 0xB6}, {9, 'c', 6}, {20, 'c', 0}, {27, 'a', 0}},
     {{0, 1}, {5, 0}, {7, 1}, {23, 0}, {26, 1}}},
    // A count written without a mode byte waits for the half-cycle to end.
    {"new_count_at_end_of_half_cycle",
     sound(0, 10) + std::vector<Event>{{12, 'c', 4}, {13, 'c', 0}, {22, 'a', 0}},
     {{0, 1}, {5, 0}, {10, 1}, {15, 0}, {17, 1}, {19, 0}, {21, 1}}},
    // Count loaded while the gate is low: the wave starts with the gate.
    {"count_waits_for_gate",
     std::vector<Event>{{0, 'p', 0x02}, {0, 'm', 0xB6}, {0, 'c', 8}, {0, 'c', 0}, {50, 'p', 0x03}, {59, 'a', 0}},
     {{0, 1}, {54, 0}, {58, 1}}},
    // Gate already open: the wave starts when the count is complete.
    {"gate_open_before_count",
     std::vector<Event>{{0, 'p', 0x03}, {10, 'm', 0xB6}, {20, 'c', 8}, {30, 'c', 0}, {39, 'a', 0}},
     {{0, 1}, {34, 0}, {38, 1}}},
    // Other channels, counter latches and other modes.
    {"other_channel_and_latch_ignored",
     sound(0, 10) + std::vector<Event>{{3, 'm', 0x36}, {4, 'm', 0x80}, {11, 'a', 0}}, {{0, 1}, {5, 0}, {10, 1}}},
    {"low_byte_only_access", std::vector<Event>{{0, 'p', 0x03}, {0, 'm', 0x96}, {0, 'c', 8}, {9, 'a', 0}},
     {{0, 1}, {4, 0}, {8, 1}}},
    {"high_byte_only_access", std::vector<Event>{{0, 'p', 0x03}, {0, 'm', 0xA6}, {0, 'c', 1}, {300, 'a', 0}},
     {{0, 1}, {128, 0}, {256, 1}}},
    {"mode_seven_is_square", std::vector<Event>{{0, 'p', 0x03}, {0, 'm', 0xBE}, {0, 'c', 6}, {0, 'c', 0}, {7, 'a', 0}},
     {{0, 1}, {3, 0}, {6, 1}}},
    {"mode_two_holds_high", std::vector<Event>{{0, 'p', 0x03}, {0, 'm', 0xB4}, {0, 'c', 6}, {0, 'c', 0}, {50, 'a', 0}},
     {{0, 1}}},
    {"bcd_count", std::vector<Event>{{0, 'p', 0x03}, {0, 'm', 0xB7}, {0, 'c', 0x10}, {0, 'c', 0x00}, {11, 'a', 0}},
     {{0, 1}, {5, 0}, {10, 1}}},
};

// A timer that nobody hears passes whole periods at once; a sink attached
// after any event of a case hears every later edge of a timer heard
// throughout, and the two end at the same levels.
TEST_P(PitEdges, UnheardWaveKeepsItsPhase) {
  const std::vector<Event>& events = GetParam().events;
  for (std::size_t from = 1; from <= events.size(); ++from) {
    Recorder all, late;
    PitSpeaker heard(all), quiet;
    EXPECT_EQ(quiet.sink(), nullptr);
    run(heard, events);
    run(quiet, {events.begin(), events.begin() + static_cast<std::ptrdiff_t>(from)});
    quiet.attach(&late);
    run(quiet, {events.begin() + static_cast<std::ptrdiff_t>(from), events.end()});
    const std::uint64_t attached_at = events[from - 1].clock;
    auto after = [attached_at](std::vector<std::pair<std::uint64_t, int>> edges) {
      std::erase_if(edges, [attached_at](const auto& e) { return e.first <= attached_at; });
      return edges;
    };
    EXPECT_EQ(after(late.edges), after(all.edges)) << "attached after event " << from;
    EXPECT_EQ(quiet.speaker_level(), heard.speaker_level());
    EXPECT_EQ(quiet.timer_output(), heard.timer_output());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PitEdges, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

// Writes inside one call share an instant; a long gap between calls is
// filled by the wave without drift.
TEST(PitSpeaker, LongRunKeepsExactPeriod) {
  Recorder rec;
  PitSpeaker pit(rec);
  run(pit, sound(0, 301));
  for (std::uint64_t t = 9943; t < 1'193'181; t += 9943) pit.advance(t);
  pit.advance(1'193'181);
  ASSERT_FALSE(rec.edges.empty());
  for (std::size_t i = 0; i < rec.edges.size(); ++i) {
    const std::uint64_t cycle = i / 2;
    const std::uint64_t want = cycle * 301 + ((i & 1) != 0 ? 151 : 0);
    ASSERT_EQ(rec.edges[i].first, want) << "edge " << i;
    ASSERT_EQ(rec.edges[i].second, (i & 1) != 0 ? 0 : 1);
  }
  EXPECT_EQ(rec.edges.size(), 2 * (1'193'181 / 301) + 1);
}

// The count register as its mode reads it, and the speaker path, from the
// bytes written (the speaker timeline's divisor and open flag).
TEST(PitSpeaker, WrittenCountAndSpeakerPath) {
  struct Row {
    const char* what;
    std::vector<Event> events;
    std::uint32_t count;
    bool open;
  };
  const Row rows[] = {
      {"nothing written", {}, 0, false},
      {"half of a count", {{0, 'm', 0xB6}, {0, 'c', 0x34}}, 0, false},
      {"a count", sound(0, 2711), 2711, true},
      {"count 0 is the largest", sound(0, 0), 65536, true},
      {"count 1", sound(0, 1), 1, true},
      {"BCD 0 is 10000", {{0, 'm', 0xB7}, {0, 'c', 0}, {0, 'c', 0}}, 10000, false},
      {"BCD 1234", {{0, 'm', 0xB7}, {0, 'c', 0x34}, {0, 'c', 0x12}}, 1234, false},
      {"a new mode byte keeps the register", sound(0, 2711) + std::vector<Event>{{1, 'm', 0xB6}}, 2711, true},
      {"gate only", sound(0, 9) + std::vector<Event>{{1, 'p', 0x01}}, 9, false},
      {"speaker bit only", sound(0, 9) + std::vector<Event>{{1, 'p', 0xFE}}, 9, false},
      {"both bits among others", sound(0, 9) + std::vector<Event>{{1, 'p', 0xF3}}, 9, true},
  };
  for (const Row& r : rows) {
    PitSpeaker pit;
    run(pit, r.events);
    EXPECT_EQ(pit.written_count(), r.count) << r.what;
    EXPECT_EQ(pit.speaker_path_open(), r.open) << r.what;
  }
}

// Long runs unheard, then heard: the edges after the attach are those of a
// timer heard throughout (odd and even counts, the largest count, a count
// waiting for its half-cycle's end while unheard, service-call steps).
TEST(PitSpeaker, UnheardLongRunsKeepTheirPhase) {
  const std::vector<Event> runs[] = {
      sound(0, 301),
      sound(7, 2711),
      sound(0, 0),
      sound(0, 10) + std::vector<Event>{{3, 'c', 4}, {3, 'c', 0}},
      sound(0, 1355) + std::vector<Event>{{99'431, 'c', 0x4B}, {99'431, 'c', 0x01}, {99'431, 'p', 0x02}, {99'500, 'p', 0x03}},
  };
  for (std::size_t r = 0; r < std::size(runs); ++r) {
    // The run's writes among service-call steps of 9,943 clocks, for a second.
    std::vector<Event> timeline = runs[r];
    for (std::uint64_t t = 0; t <= 1'193'181; t += 9943) timeline.push_back({t, 'a', 0});
    std::stable_sort(timeline.begin(), timeline.end(), [](const Event& x, const Event& y) { return x.clock < y.clock; });
    Recorder all;
    PitSpeaker heard(all);
    run(heard, timeline);
    for (const std::uint64_t attach_at : std::initializer_list<std::uint64_t>{1, 9943, 99'431, 99'432, 654'321}) {
      Recorder late;
      PitSpeaker quiet;
      bool attached = false;
      for (const Event& e : timeline) {
        if (!attached && e.clock >= attach_at) {
          quiet.advance(attach_at);
          quiet.attach(&late);
          attached = true;
        }
        run(quiet, {e});
      }
      std::vector<std::pair<std::uint64_t, int>> want = all.edges;
      std::erase_if(want, [attach_at](const auto& e) { return e.first < attach_at; });
      ASSERT_GT(want.size(), 2u) << "run " << r;
      EXPECT_EQ(late.edges, want) << "run " << r << ", attached at " << attach_at;
    }
  }
}

}  // namespace
}  // namespace spkdrv::audio
