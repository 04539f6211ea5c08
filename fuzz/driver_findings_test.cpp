// Reproducers of faults that fuzzing found in the driver, each written as
// the behaviour the driver owes, kept as regression tests once fixed. A
// reproducer whose fix has not landed yet is DISABLED_ (run it with
// --gtest_also_run_disabled_tests); enable it together with the fix.
#include <gtest/gtest.h>

#include "harness/fuzz_machine.h"
#include "harness/xmid_samples.h"

namespace spkdrv::fuzz {
namespace {

constexpr HostAddr kFile = 0x10000;
constexpr HostAddr kRecord = 0x20000;
constexpr HostAddr kCallback = 0x30000;

u32 call(Driver& d, u32 number, std::initializer_list<u32> args = {}) {
  u32 a[4] = {};
  u32 n = 0;
  for (u32 v : args) a[n++] = v;
  return d.call(number, 0, a, n);
}

// A trigger callback releases the sequence being interpreted, registers the
// file's second sequence in the same record and plays it. The interpreter
// reads on at the new place, and must bound that reading by the new
// sequence's chunk: bounded by the old one's end, the second sequence (which
// lies after it) read as running off its chunk and ended at once, without
// sounding its note.
TEST(DriverFindings, SequencePlayedFromTheCallbackReadsWithinItsOwnChunk) {
  FuzzMachine m;
  m.lend("file", kFile,
         container("CAT ", "XMID",
                   cat({form_xmid(cat({ctrl(1, 119, 5), wait(16), end_of_track()})),
                        form_xmid(cat({note(1, 60, 100, 16), wait(16), end_of_track()}))})));
  m.lend_fill("record", kRecord, rec::size, 0);
  Driver& d = m.driver();
  u32 replayed = kNoHandle;
  m.on_host_call = [&](HostAddr, u32 h, u32) {
    call(d, 171, {h});
    call(d, 152, {h});
    replayed = call(d, 151, {kFile, 1, kRecord, 0});
    call(d, 170, {replayed});
  };
  call(d, 102);
  call(d, 189, {kCallback});
  const u32 h = call(d, 151, {kFile, 0, kRecord, 0});
  call(d, 170, {h});
  const u64 before = m.messages;
  call(d, 103);
  ASSERT_EQ(replayed, 0u);
  EXPECT_EQ(call(d, 174, {replayed}), rec::kPlaying);
  EXPECT_EQ(call(d, 185, {replayed, 2}), 1u) << "the second sequence's note is queued";
  EXPECT_GT(m.messages, before) << "the note-on was sent";
}

// All events between two interval bytes are read in one tick. A bound of
// 256 events per tick, meant for endless loops without a wait, spread this
// finite passage (a loop of 200 passes over one controller, 601 events)
// over three ticks: its note sounded two ticks late, and the sequence ended
// two service calls later than `spkdrv info` reports. The bound is now
// kMaxEventsPerServe events per service call.
TEST(DriverFindings, AFinitePassageWithoutWaitIsReadInOneTick) {
  FuzzMachine m;
  m.lend("file", kFile,
         form_xmid(cat({ctrl(1, 116, 200), ctrl(1, 7, 100), ctrl(1, 117, 127), note(1, 60, 100, 10), wait(5),
                        end_of_track()})));
  m.lend_fill("record", kRecord, rec::size, 0);
  Driver& d = m.driver();
  call(d, 102);
  const u32 h = call(d, 151, {kFile, 0, kRecord, 0});
  call(d, 170, {h});
  call(d, 103);
  EXPECT_EQ(call(d, 185, {h, 2}), 1u) << "the note after the loop is read in the first tick";
  u32 serves = 1;
  while (call(d, 174, {h}) == rec::kPlaying && serves < 100) {
    call(d, 103);
    ++serves;
  }
  EXPECT_EQ(serves, 6u) << "end of track read in the sixth service call (5 ticks of wait after the first)";
}

}  // namespace
}  // namespace spkdrv::fuzz
