// The PC's speaker ports as the driver writes them and the host's models of
// the PC read them: timer channel 2's count, the timer's mode register, and
// the system control port, whose bit 0 gates timer channel 2 and bit 1
// connects it to the speaker. Host code reads this header too, so it needs
// nothing but <stdint.h>.
#pragma once

#include <stdint.h>

namespace spkdrv::pc {

constexpr uint16_t kPitChannel2 = 0x42;
constexpr uint16_t kPitMode = 0x43;
constexpr uint16_t kSystemControl = 0x61;

constexpr uint8_t kTimer2Gate = 0x01;
constexpr uint8_t kSpeakerData = 0x02;

// Mode byte: timer channel 2, low byte then high byte, mode 3 (square
// wave), binary. The only mode the driver programs.
constexpr uint8_t kPitChannel2SquareWave = 0xB6;

}  // namespace spkdrv::pc
