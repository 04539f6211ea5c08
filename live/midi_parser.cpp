#include "live/midi_parser.h"

#include "formats/smf.h"

namespace spkdrv::live {

namespace {
// Data bytes of the system common messages 0xF1-0xF6 (0xF4 and 0xF5 are
// undefined and take none).
std::uint8_t system_common_bytes(std::uint8_t status) {
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 1;
    case 0xF2:
      return 2;
    default:
      return 0;
  }
}
}  // namespace

bool MidiParser::feed(std::uint8_t byte) {
  if (byte >= 0xF8) return false;  // real-time: no effect on what is in progress
  if (byte >= 0x80) {
    in_sysex_ = false;
    skipping_ = 0;
    have_ = 0;
    if (byte < 0xF0) {
      status_ = byte;
      need_ = static_cast<std::uint8_t>(formats::channel_data_bytes(byte));
    } else {
      status_ = 0;  // SysEx and system common end running status
      if (byte == 0xF0) in_sysex_ = true;
      skipping_ = system_common_bytes(byte);
    }
    return false;
  }
  if (in_sysex_) return false;
  if (skipping_ > 0) {
    --skipping_;
    return false;
  }
  if (status_ == 0) return false;
  data_[have_++] = byte;
  if (have_ < need_) return false;
  have_ = 0;
  message_.status = status_;
  message_.data1 = data_[0];
  message_.data2 = need_ == 2 ? data_[1] : 0;
  return true;
}

}  // namespace spkdrv::live
