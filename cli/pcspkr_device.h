// The PC's own speaker through Linux's PC-speaker input device: the pcspkr
// driver takes EV_SND / SND_TONE input events on its event node, each
// starting a tone of the given frequency in Hz (0 stops it), and programs
// timer channel 2 and port 0x61 itself.
#pragma once

#include <cstdint>
#include <string>

#include "cli/commands.h"

namespace spkdrv::cli {

// Every fault of the device is a CommandFailed of exit status 2 whose
// message begins with the node.

// The event node of the PC speaker: /dev/input/by-path/*pcspkr*event*, else
// the event handler that /proc/bus/input/devices lists for the device whose
// physical path or name says PC speaker. CommandFailed when there is none.
std::string find_pcspkr_node();

// The tone the speaker gives for a timer divisor while it sounds: the
// nearest whole hertz of 1,193,181 / divisor (at least 1), 0 when silent.
std::int32_t tone_hz(std::uint32_t divisor, bool on);

class PcSpeakerDevice {
 public:
  // Opens the node for writing: a character device of the input subsystem
  // whose events include SND_TONE, or a FIFO that stands in for one (tests,
  // a recorder at its other end). Anything else (a regular file, /dev/null,
  // /dev/full, a file under /proc, an input of the command) is refused with
  // a CommandFailed before a byte is written.
  explicit PcSpeakerDevice(const std::string& node);
  PcSpeakerDevice(const PcSpeakerDevice&) = delete;
  PcSpeakerDevice& operator=(const PcSpeakerDevice&) = delete;
  // Stops the tone and closes.
  ~PcSpeakerDevice();

  // Writes one SND_TONE event when the tone changes; CommandFailed on a write failure.
  void tone(std::int32_t hz);

 private:
  int fd_ = -1;
  std::string node_;
  std::int32_t last_ = 0;
};

}  // namespace spkdrv::cli
