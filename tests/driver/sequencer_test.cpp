// Sequencer paths through a small in-memory file: the note / interval / end
// of track stream, sequence location in containers, and the bounded walks.
#include <gtest/gtest.h>

#include "fake_machine.h"
#include "frame/function_numbers.h"

namespace spkdrv::test {
namespace {

// Builds sequence files in memory from nested length-prefixed chunks, places them in the fake
// machine and drives the sequencer through its numbered functions. Rig keeps the machine and
// driver together; its attach stores the file and returns the handle that later calls need. The
// tests initialise the driver first, attach, start playback where needed, then serve and judge the
// result by the message log, the sequence state or the attach result.
std::vector<uint8_t> be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// The length counts the data alone, not the 8 bytes of id and length. No pad byte follows odd
// data: the three-byte end-of-track stream gives an EVNT chunk of 11 bytes.
std::vector<uint8_t> chunk(const char* id, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(id, id + 4);
  auto len = be32(static_cast<uint32_t>(data.size()));
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The four type letters belong to the data, so the container's length is 4 plus that of the inner
// chunks.
std::vector<uint8_t> container(const char* id, const char* type, const std::vector<uint8_t>& inner) {
  std::vector<uint8_t> data(type, type + 4);
  data.insert(data.end(), inner.begin(), inner.end());
  return chunk(id, data);
}

std::vector<uint8_t> form_xmid(const std::vector<uint8_t>& events) { return container("FORM", "XMID", chunk("EVNT", events)); }

// Event streams, named by what they hold.
const std::vector<uint8_t> kEndOfTrack = {0xFF, 0x2F, 0x00};
// Middle C on sequence channel 2 for 4 ticks, a wait of 4 ticks, the end.
const std::vector<uint8_t> kOneNoteThenEnd = {0x91, 0x3C, 0x64, 0x04, 0x04, 0xFF, 0x2F, 0x00};
// Loop start (count 0: for ever) and loop end on sequence channel 2, with no
// interval byte anywhere: a passage that never waits.
const std::vector<uint8_t> kEndlessLoopWithoutWait = {0xB1, 116, 0, 0xB1, 117, 127, 0xFF, 0x2F, 0x00};

// The machine is declared before the driver because the driver is built on a pointer to fm.m;
// members are constructed in this order and destroyed in reverse. File and state lie 0x6000 bytes
// apart, so a longer file would run into the state block.
struct Rig {
  FakeMachine fm;
  Driver d{Platform(&fm.m)};
  static constexpr HostAddr kFile = 0x2000;
  static constexpr HostAddr kState = 0x8000;

  u32 call(u32 n, std::initializer_list<u32> args = {}) {
    std::vector<u32> a(args);
    return d.call(n, 0, a.data(), static_cast<u32>(a.size()));
  }
  u32 attach(const std::vector<uint8_t>& file, u32 seq = 0) {
    fm.put(kFile, file);
    return call(fn::kSeqAttach, {kFile, seq, kState, 0});
  }
};

TEST(Sequencer, NoteIntervalEndOfTrack) {
  Rig r;
  r.call(fn::kDrvInit);
  const u32 h = r.attach(form_xmid(kOneNoteThenEnd));
  ASSERT_EQ(h, 0u);
  r.call(fn::kSeqPlay, {h});
  // Drops what initialisation and play logged, so that front() is the first effect of the service
  // call.
  r.fm.log.clear();
  r.call(fn::kDrvServe);
  EXPECT_EQ(r.fm.log.front(), "msg 91 3C 64");
  // The first service sent the note; three more leave the sequence playing (state 1). The fifth
  // meets both the end of the 4-tick note and the end of the 4-tick wait, so it sends the note-off
  // and the state becomes 2.
  for (int i = 0; i < 3; ++i) r.call(fn::kDrvServe);
  EXPECT_EQ(r.call(fn::kSeqState, {h}), 1u);
  r.fm.log.clear();
  r.call(fn::kDrvServe);
  EXPECT_EQ(r.fm.log.front(), "msg 81 3C 00");
  EXPECT_EQ(r.call(fn::kSeqState, {h}), 2u);
}

TEST(Sequencer, FindsSequencesInContainers) {
  const auto seq = form_xmid(kEndOfTrack);
  std::vector<uint8_t> inner = seq;
  // A FORM of another type sits between the first and second sequence and must not be counted:
  // numbers 0 to 2 are found, and 3 fails with 0xFFFFFFFF.
  auto other = container("FORM", "ABCD", {});
  inner.insert(inner.end(), other.begin(), other.end());
  inner.insert(inner.end(), seq.begin(), seq.end());
  inner.insert(inner.end(), seq.begin(), seq.end());
  const auto cat = container("CAT ", "XMID", inner);
  for (u32 n = 0; n < 4; ++n) {
    Rig r;
    r.call(fn::kDrvInit);
    EXPECT_EQ(r.attach(cat, n), n < 3 ? 0u : 0xFFFFFFFFu) << "sequence " << n;
  }
}

TEST(Sequencer, FormWithoutEvntDoesNotTakeTheNextSequence) {
  // Sequence 0 is this FORM, which holds only a TIMB chunk. A search that ran past its end would
  // find the EVNT of the next FORM and attach the wrong sequence; the attach has to fail and leave
  // no slot in use.
  std::vector<uint8_t> inner = container("FORM", "XMID", chunk("TIMB", {1, 2}));
  const auto good = form_xmid(kEndOfTrack);
  inner.insert(inner.end(), good.begin(), good.end());
  Rig r;
  r.call(fn::kDrvInit);
  EXPECT_EQ(r.attach(container("CAT ", "XMID", inner), 0), 0xFFFFFFFFu);
  EXPECT_EQ(r.d.slot_count(), 0u);
}

TEST(Sequencer, EndlessLoopWithoutIntervalKeepsTheServiceBounded) {
  Rig r;
  r.call(fn::kDrvInit);
  const u32 h = r.attach(form_xmid(kEndlessLoopWithoutWait));
  r.call(fn::kSeqPlay, {h});
  // A service that followed the loop until it met a wait would not return from the first call.
  // Returning ten times with the state still 1 shows that the walk is cut off and the sequence
  // stays playing.
  for (int i = 0; i < 10; ++i) r.call(fn::kDrvServe);
  EXPECT_EQ(r.call(fn::kSeqState, {h}), 1u);
}

}  // namespace
}  // namespace spkdrv::test
