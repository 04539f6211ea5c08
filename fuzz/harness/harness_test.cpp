// The fuzz harness's own checks must be able to fail: the lent memory
// refuses what was not lent, the invariant checker names each kind of broken
// record and speaker state, the hardware model flags out-of-order timer
// writes, and the reference event reading agrees with the driver's reader.
#include <gtest/gtest.h>

#include "harness/host_session.h"
#include "harness/reference_events.h"
#include "harness/xmid_samples.h"
#include "frame/function_numbers.h"

namespace spkdrv::fuzz {
namespace {

// The two blocks lie 0x10000 bytes apart, so an image shorter than that cannot run into the
// record.
constexpr HostAddr kFile = 0x10000;
constexpr HostAddr kRecord = 0x20000;

TEST(FuzzMachine, RefusesAndCountsWhatWasNotLent) {
  FuzzMachine m;
  m.lend_fill("a", 0x1000, 16, 7);
  const Machine& mm = m.machine();
  // One byte larger than the lent block, so the 17-byte read would still fit the buffer if it were
  // wrongly granted.
  u8 buf[17] = {};
  EXPECT_TRUE(mm.mem_read(mm.ctx, 0x1000, buf, 16));
  EXPECT_EQ(buf[15], 7);
  EXPECT_FALSE(mm.mem_read(mm.ctx, 0x1000, buf, 17));  // one past the end
  EXPECT_FALSE(mm.mem_read(mm.ctx, 0x0FFF, buf, 2));   // one before the start
  // The range wraps past the top of the 32-bit address space, so an end computed in 32 bits would
  // come out as 1 and look small.
  EXPECT_FALSE(mm.mem_read(mm.ctx, 0xFFFFFFFF, buf, 2));
  // 0x100F is the last lent byte, so a two-byte write straddles the end of the block.
  EXPECT_FALSE(mm.mem_write(mm.ctx, 0x100F, buf, 2));
  EXPECT_EQ(m.refused_reads, 3u);
  EXPECT_EQ(m.refused_writes, 1u);
}

// A driver with one sequence playing a long note, and the host's view of it.
struct Playing {
  // Must be declared before host: the initializer of host calls pools(), which lends into m, and
  // the destructor of HostSession still uses the machine.
  FuzzMachine m;
  HostSession host;
  explicit Playing() : host(m, pools()) {
    host.call(fn::kDrvInit, {});
    // The first attach takes slot 0, hence handle 0, which the play call below passes.
    EXPECT_EQ(host.call(fn::kSeqAttach, {kFile, 0, kRecord, 0}), 0u);
    host.call(fn::kSeqPlay, {0});
    host.serve(3);
  }
  HostPools pools() {
    // The note lasts 500 ticks but the track ends after 100, and controller 116 opens one loop.
    // Tests rely on the sounding note, its single queue entry and that loop.
    m.lend("file", kFile, form_xmid(cat({ctrl(1, 116, 2), note(1, 60, 100, 500), wait(100), end_of_track()})));
    m.lend_fill("record", kRecord, rec::size, 0);
    return HostPools{{kFile}, {kRecord}, {}, {}, 0};
  }
  InvariantContext ctx() {
    InvariantContext c;
    c.synth_started = true;
    c.sound_records = &host.pools().records;
    return c;
  }
};

TEST(Invariants, HoldWhileASequencePlays) {
  Playing p;
  EXPECT_EQ(check_invariants(p.m, p.ctx()), "");
  EXPECT_TRUE(p.m.gate_open());
}

struct Corruption {
  u32 offset;
  std::vector<u8> bytes;
  const char* named;
};

// Each case breaks a record that sits in slot 0 with one queued note. Handle 8 would belong to
// slot 2; a second queue entry on channel 3 makes two entries against a note_count of 1; a count
// in loop slot 2 leaves slot 1 empty below it.
TEST(Invariants, NameEachBrokenRecordField) {
  const Corruption cases[] = {
      {rec::handle, {8, 0, 0, 0}, "handle"},
      {rec::status, {3, 0}, "status"},
      {rec::started, {2, 0}, "started"},
      {rec::note_count, {2, 0}, "note_count"},
      {rec::queue_channel + 5, {3}, "note_count"},
      {rec::queue_channel + 5, {16}, "queue entry"},
      {rec::channel_map + 4, {16}, "channel_map"},
      {rec::loop_count + 4, {5, 0}, "loop slot 2"},
  };
  for (const Corruption& c : cases) {
    // A fresh driver for each case, because the checker reports the first violation it finds and
    // an earlier corruption could hide a later one.
    Playing p;
    u8* at = p.m.view_mut(kRecord + c.offset, static_cast<u32>(c.bytes.size()));
    std::copy(c.bytes.begin(), c.bytes.end(), at);
    EXPECT_NE(check_invariants(p.m, p.ctx()).find(c.named), std::string::npos) << c.named << " at " << c.offset;
  }
}

TEST(Invariants, SpeakerMustAgreeWithTheVoices) {
  {
    Playing p;
    // One step off the divisor that the sounding voice's pitch gives is enough to be reported.
    p.m.divisor = static_cast<u16>(p.m.divisor + 1);
    EXPECT_NE(check_invariants(p.m, p.ctx()).find("timer counts"), std::string::npos);
  }
  {
    FuzzMachine m;
    m.port61 = 0x03;  // gate open, nothing sounding
    EXPECT_NE(check_invariants(m, {}).find("no voice"), std::string::npos);
  }
  {
    FuzzMachine m;
    const Machine& mm = m.machine();
    mm.port_out(mm.ctx, 0x42, 0x11);  // divisor byte without the mode byte
    EXPECT_NE(check_invariants(m, {}).find("without a mode byte"), std::string::npos);
  }
}

TEST(Invariants, RecordsTheHostLentUnsoundlyAreNotJudged) {
  Playing p;
  // 4 is the handle of slot 1, while this record is in slot 0.
  p.m.view_mut(kRecord + rec::handle, 1)[0] = 4;
  InvariantContext c = p.ctx();
  std::vector<HostAddr> others{0x12345678};
  c.sound_records = &others;
  EXPECT_EQ(check_invariants(p.m, c), "");
  // The context holds a pointer to this vector, so the change makes the same broken record subject
  // to checking.
  others[0] = kRecord;
  EXPECT_NE(check_invariants(p.m, c).find("handle"), std::string::npos);
}

// length counts the whole event from its status byte; the last field is a duration for notes and a
// data length otherwise.
struct EventCase {
  std::vector<u8> bytes;
  u32 length;
  u32 duration_or_data;
};

// In the first case 0x81 0x00 is a variable-length 1 * 128 + 0 = 128, and three bytes plus two
// give length 5. The tempo event has a three-byte head and three data bytes, so length 6.
TEST(ReferenceEvents, AgreeWithTheDriverOnEventsOfEveryKind) {
  const EventCase cases[] = {
      {{0x91, 0x3C, 0x64, 0x81, 0x00}, 5, 128},
      {{0x81, 0x3C, 0x64, 0x10}, 4, 16},
      {{0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, 6, 3},
      {{0xFF, 0x01, 0x05, 1, 2, 3, 4, 5}, 8, 5},
      {{0xF0, 0x03, 1, 2, 3}, 5, 3},
      {{0xC1, 0x44}, 2, 0},
      {{0x7F}, 1, 0},
  };
  for (const EventCase& c : cases) {
    FuzzMachine m;
    m.lend("ev", kFile, c.bytes);
    Platform p(&m.machine());
    Memory mem(p);
    XmidEvent ev;
    ASSERT_TRUE(xmid_read_event(mem, kFile, kFile + static_cast<u32>(c.bytes.size()), ev));
    const auto ref = reference_event(c.bytes, 0, c.bytes.size());
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ev.length, c.length);
    EXPECT_EQ(ref->length, c.length);
    // The kind found by the driver picks the reference field to compare.
    EXPECT_EQ(ev.kind == EventKind::note ? ref->duration : ref->data_length, c.duration_or_data);
    // One byte short: neither reads it.
    std::vector<u8> cut(c.bytes.begin(), c.bytes.end() - 1);
    EXPECT_FALSE(reference_event(cut, 0, cut.size()).has_value());
    // The full event is still lent here, so the driver has to refuse because of the declared end,
    // not because a read failed.
    EXPECT_FALSE(xmid_read_event(mem, kFile, kFile + static_cast<u32>(cut.size()), ev));
  }
}

}  // namespace
}  // namespace spkdrv::fuzz
