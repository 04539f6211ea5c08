// Raw MIDI bytes (a serial port, a device node, a pipe) to channel messages.
//
// What a byte stream carries besides channel messages is taken apart the way
// a MIDI receiver does: running status (data bytes after a channel message
// repeat its status), real-time bytes (0xF8-0xFF) anywhere, even inside a
// message, without disturbing it, SysEx (0xF0 up to 0xF7, or up to the next
// status byte) skipped, system common messages (0xF1-0xF6) skipped and
// ending running status. Data bytes with no status before them are dropped.
#pragma once

#include <cstdint>

namespace spkdrv::live {

struct MidiMessage {
  std::uint8_t status = 0;  // 0x80-0xEF
  std::uint8_t data1 = 0;
  std::uint8_t data2 = 0;  // 0 for program change and channel pressure
  bool operator==(const MidiMessage&) const = default;
};

class MidiParser {
 public:
  // Takes one byte; true when it completes a channel message, then in message().
  bool feed(std::uint8_t byte);
  const MidiMessage& message() const { return message_; }

 private:
  std::uint8_t status_ = 0;     // running status; 0: none
  std::uint8_t need_ = 0;       // data bytes a message of that status takes
  std::uint8_t have_ = 0;       // data bytes of the message in progress
  std::uint8_t skipping_ = 0;   // data bytes of a system common message still to skip
  bool in_sysex_ = false;
  std::uint8_t data_[2] = {};
  MidiMessage message_;
};

}  // namespace spkdrv::live
