/*
 * Lends the driver a song image and the working memory for it, attaches one sequence and sets it
 * playing. The calls build on each other: initialisation comes first, the state size is asked
 * before that block is lent, and the handle from attaching is used for playing and for the channel
 * swap.
 */
#include "host/sequence_start.h"

#include <algorithm>
#include <initializer_list>

#include "frame/function_numbers.h"

namespace spkdrv::host {

StartedSequence start_sequence(HostEnvironment& env, DriverBackend& driver, const std::vector<std::uint8_t>& xmid,
                               std::uint32_t sequence, std::uint32_t speaker_source, HostAddr trigger,
                               std::optional<std::uint32_t> form) {
  const auto call = [&driver](std::uint32_t number, std::initializer_list<std::uint32_t> args) {
    return driver.call(number, 0, args.begin(), static_cast<std::uint32_t>(args.size()));
  };
  StartedSequence s;
  call(fn::kDrvInit, {});
  s.file = env.memory.lend("file", xmid);
  s.state = env.memory.lend("state", std::vector<std::uint8_t>(call(fn::kDrvStateSize, {}), 0));
  const HostAddr values = env.memory.lend("values", std::vector<std::uint8_t>(kIndirectValueBytes, 0));
  if (trigger != 0) call(fn::kTriggerHookSet, {trigger});
  HostAddr from = s.file;
  // Only a chunk with the id FORM is found as the first sequence where it
  // stands (a CAT's member of another id counts only inside the CAT).
  static constexpr std::uint8_t kForm[4] = {'F', 'O', 'R', 'M'};
  // The sum is taken in 64 bits so that a huge offset cannot wrap past the size check, which
  // guards the four-byte compare. If any test fails, the whole file and the caller's sequence
  // number are used.
  if (form && std::uint64_t{*form} + 12 <= xmid.size() && std::equal(kForm, kForm + 4, xmid.data() + *form)) {
    from = s.file + *form;
    sequence = 0;
  }
  s.handle = call(fn::kSeqAttach, {from, sequence, s.state, values});
  if (!s.attached()) return s;
  call(fn::kSeqPlay, {s.handle});
  // The driver's channel numbers start at 1: source index 3 sends the pairs (4, 2) and (2, 4).
  // Index 1 needs no swap.
  if (speaker_source != kSpeakerChannelIndex) {
    call(fn::kSeqChannelMapSet, {s.handle, speaker_source + 1, kSpeakerChannelIndex + 1});
    call(fn::kSeqChannelMapSet, {s.handle, kSpeakerChannelIndex + 1, speaker_source + 1});
  }
  return s;
}

}  // namespace spkdrv::host
