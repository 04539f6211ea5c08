/*
 * Brings a sequence to the playing state through a fixed order of driver calls, lending the blocks
 * they need on the way. A refused attach returns early, with the file, state and values blocks
 * still lent.
 */
#include "host/sequence_start.h"

#include <initializer_list>

#include "frame/function_numbers.h"

namespace spkdrv::host {

StartedSequence start_sequence(HostEnvironment& env, DriverBackend& driver, const std::vector<std::uint8_t>& xmid,
                               std::uint32_t sequence, std::uint32_t speaker_source, HostAddr trigger) {
  const auto call = [&driver](std::uint32_t number, std::initializer_list<std::uint32_t> args) {
    return driver.call(number, 0, args.begin(), static_cast<std::uint32_t>(args.size()));
  };
  StartedSequence s;
  call(fn::kDrvInit, {});
  s.file = env.memory.lend("file", xmid);
  // The driver itself gives the record's size, and the record starts zeroed.
  s.state = env.memory.lend("state", std::vector<std::uint8_t>(call(fn::kDrvStateSize, {}), 0));
  const HostAddr values = env.memory.lend("values", std::vector<std::uint8_t>(kIndirectValueBytes, 0));
  if (trigger != 0) call(fn::kTriggerHookSet, {trigger});
  s.handle = call(fn::kSeqAttach, {s.file, sequence, s.state, values});
  if (!s.attached()) return s;
  call(fn::kSeqPlay, {s.handle});
  if (speaker_source != kSpeakerChannelIndex) {
    // The calls take channel numbers from 1: source index 3 sets 4 to 2, then 2 to 4.
    call(fn::kSeqChannelMapSet, {s.handle, speaker_source + 1, kSpeakerChannelIndex + 1});
    call(fn::kSeqChannelMapSet, {s.handle, kSpeakerChannelIndex + 1, speaker_source + 1});
  }
  return s;
}

}  // namespace spkdrv::host
