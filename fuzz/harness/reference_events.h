// An independent reading of the EVNT byte encoding, written straight from
// the format table over a plain byte vector, against which the driver's
// event reader is compared.
#pragma once

#include <optional>
#include <vector>

#include "platform/types.h"

namespace spkdrv::fuzz {

struct ReferenceEvent {
  u32 length = 0;
  u32 duration = 0;     // note events
  u32 data_length = 0;  // system (mod 65,536) and meta events
};

// The event at offset pos of bytes, when it lies wholly before end, the end
// its chunk declares (an offset that may lie past the bytes). Every byte
// that must be read (status, data bytes, variable-length quantities) must
// lie inside bytes; the data of system and meta events is only skipped, so
// only the declared end bounds it.
std::optional<ReferenceEvent> reference_event(const std::vector<u8>& bytes, size_t pos, u64 end);

}  // namespace spkdrv::fuzz
