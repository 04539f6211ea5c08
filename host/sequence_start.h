// Starting one sequence of an XMID image on the host stand-in, the way every
// player of whole songs starts it: drv_init, the file, a state record and an
// indirect-value array lent, seq_attach, seq_play, then the channel whose
// notes the speaker should sound swapped with channel 2, the one the driver
// sounds (seq_play resets the channel map, so the swap comes after it).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host/backend.h"
#include "host/environment.h"
#include "sequencer/sequencer.h"

namespace spkdrv::host {

// The channel index (0-15) the driver sounds: channel 2.
constexpr std::uint32_t kSpeakerChannelIndex = 1;
// Bytes of the indirect-value array lent beside the state record (every
// index an indirect prefix can name).
constexpr std::uint32_t kIndirectValueBytes = 256;

struct StartedSequence {
  HostAddr file = 0;   // the lent XMID image
  HostAddr state = 0;  // the lent state record
  std::uint32_t handle = kNoHandle;  // seq_attach's result; kNoHandle when refused
  bool attached() const { return handle != kNoHandle; }
};

// `speaker_source` is the channel index to sound; `trigger`, when not 0, is
// set as the trigger callback before the sequence is attached. `form`, when
// given, is the file offset of the sequence's FORM XMID as the song's index
// found it: the FORM is attached as the first sequence of the image from
// there (the same reads of the same bytes), so that the driver does not walk
// a large CAT again for each sequence. When seq_attach refuses the sequence
// nothing is played and `attached()` is false.
StartedSequence start_sequence(HostEnvironment& env, DriverBackend& driver, const std::vector<std::uint8_t>& xmid,
                               std::uint32_t sequence, std::uint32_t speaker_source, HostAddr trigger = 0,
                               std::optional<std::uint32_t> form = std::nullopt);

}  // namespace spkdrv::host
