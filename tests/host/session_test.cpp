// The session's serve loop says whether its sequence still plays as the
// driver's seq_state answers it, after every service call.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frame/function_numbers.h"
#include "host/session.h"
#include "sequencer/sequence_state.h"

namespace spkdrv::host {
namespace {

std::vector<std::uint8_t> example(const char* name) {
  std::ifstream in(std::string(SPKDRV_SOURCE_DIR "/examples/") + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Serves until seq_state says done or the slot is gone, checking each
// serve() against seq_state; `detach_at` (when not 0) detaches the sequence
// through the session at that call, while it plays. The calls made.
std::uint64_t serve_checked(Session& s, std::uint64_t detach_at) {
  const std::uint32_t handle = s.started().handle;
  for (std::uint64_t n = 1; n < 100000; ++n) {
    if (n == detach_at) s.call(fn::kSeqDetach, {handle});
    const bool playing = s.serve();
    const std::uint32_t state = s.call(fn::kSeqState, {handle});
    EXPECT_EQ(playing, state != rec::kDone) << "call " << n;
    if (state == rec::kDone || state == kNoHandle) return n;
  }
  ADD_FAILURE() << "the song did not end";
  return 0;
}

TEST(Session, ServeFollowsTheSequencesStatus) {
  const std::vector<std::uint8_t> song = example("tune.xmi");
  ASSERT_FALSE(song.empty());
  Session played;
  ASSERT_TRUE(played.start(song, 0, 1).attached());
  const std::uint64_t calls = serve_checked(played, 0);
  EXPECT_GT(calls, 100u);
  EXPECT_FALSE(played.serve());  // and stays done

  // Detached while it plays, the slot is let go at the song's end: seq_state
  // then names no sequence, which is not "done".
  Session detached;
  ASSERT_TRUE(detached.start(song, 0, 1).attached());
  EXPECT_EQ(serve_checked(detached, calls / 2), calls);
  EXPECT_TRUE(detached.serve());
}

}  // namespace
}  // namespace spkdrv::host
