// The event reader: total length of every kind of event, note durations and
// data lengths gathered from variable-length quantities, and events that do
// not fit in what is left of the stream.
#include <gtest/gtest.h>

#include "fake_machine.h"

namespace spkdrv::test {
namespace {

// Checks the event reader row by row: a row's bytes go into fake memory, are read once through
// Memory, and the decoded event is compared with the row. Rows with ok false expect a refusal, and
// their kind, length and value are not compared. For accepted rows, value is compared only where
// the event carries a duration or a data length.
struct EventCase {
  const char* what;
  std::vector<uint8_t> bytes;
  bool ok;
  EventKind kind;
  u32 length;
  u32 value;  // note: duration; meta, sysex: data length
};

TEST(XmidReader, EventLengthsByEncoding) {
  // Variable-length quantities carry seven bits a byte, high group first: 0x83 0x60 is 3 * 128 +
  // 96 = 480. The five-byte duration holds exactly 32 one bits, while the eight-byte one has 56
  // and keeps the low 32. The length 0x84 0x80 0x00 is 4 * 16384 = 65536, which becomes 0, so that
  // event is just its status and three length bytes.
  const EventCase cases[] = {
      {"interval", {0x7F}, true, EventKind::interval, 1, 0},
      {"note, 2-byte duration", {0x91, 0x3C, 0x64, 0x81, 0x00}, true, EventKind::note, 5, 128},
      {"0x81 status is a note, not a note-off", {0x81, 0x3C, 0x64, 0x10}, true, EventKind::note, 4, 16},
      {"note, duration 0x83 0x60", {0x91, 0x3C, 0x64, 0x83, 0x60}, true, EventKind::note, 5, 480},
      {"note, 5-byte duration keeps the low 32 bits", {0x90, 1, 2, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, true,
       EventKind::note, 8, 0xFFFFFFFF},
      {"note, 8-byte duration loses the top bits", {0x90, 1, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       true, EventKind::note, 11, 0xFFFFFFFF},
      {"key pressure", {0xA1, 1, 2}, true, EventKind::key_pressure, 3, 0},
      {"controller", {0xB1, 7, 100}, true, EventKind::controller, 3, 0},
      {"program", {0xC1, 5}, true, EventKind::program, 2, 0},
      {"channel pressure", {0xD1, 5}, true, EventKind::channel_pressure, 2, 0},
      {"pitch bend", {0xE1, 0, 64}, true, EventKind::pitch_bend, 3, 0},
      {"tempo meta", {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, true, EventKind::meta, 6, 3},
      {"other meta skipped whole", {0xFF, 0x01, 0x05, 1, 2, 3, 4, 5}, true, EventKind::meta, 8, 5},
      {"end of track", {0xFF, 0x2F, 0x00}, true, EventKind::meta, 3, 0},
      {"system event", {0xF0, 0x03, 1, 2, 3}, true, EventKind::sysex, 5, 3},
      {"system event length taken modulo 65536", {0xF7, 0x84, 0x80, 0x00}, true, EventKind::sysex, 4, 0},
      {"note cut inside its duration", {0x91, 0x3C, 0x64, 0x81}, false, EventKind::note, 0, 0},
      {"controller cut short", {0xB1, 7}, false, EventKind::controller, 0, 0},
      {"meta data past the end", {0xFF, 0x01, 0x05, 1, 2}, false, EventKind::meta, 0, 0},
      {"system data past the end", {0xF0, 0x7F, 1}, false, EventKind::sysex, 0, 0},
  };
  for (const EventCase& c : cases) {
    FakeMachine fm;
    Platform p(&fm.m);
    Memory mem(p);
    const HostAddr at = 0x2000;
    fm.put(at, c.bytes);
    XmidEvent ev;
    // The end address lies directly behind the row's bytes, though the memory after it is readable
    // and zero. A reader that ignored the end would take that zero as the last byte of the cut
    // duration and accept the note with 128 ticks.
    const bool ok = xmid_read_event(mem, at, at + static_cast<u32>(c.bytes.size()), ev);
    EXPECT_EQ(ok, c.ok) << c.what;
    // After a refusal the event's fields mean nothing, so an unexpected one is reported once,
    // above, and not again field by field.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(ev.kind, c.kind) << c.what;
    EXPECT_EQ(ev.length, c.length) << c.what;
    if (c.kind == EventKind::note) {
      EXPECT_EQ(ev.duration, c.value) << c.what;
    }
    if (c.kind == EventKind::meta || c.kind == EventKind::sysex) {
      EXPECT_EQ(ev.data_length, c.value) << c.what;
    }
  }
}

}  // namespace
}  // namespace spkdrv::test
