#include "pit_speaker.h"

namespace spkdrv::audio {

namespace {
// Mode byte fields: SC1 SC0 RW1 RW0 M2 M1 M0 BCD.
constexpr std::uint8_t kSelectShift = 6;
constexpr std::uint8_t kSelectChannel2 = 2;
constexpr std::uint8_t kAccessShift = 4;
constexpr std::uint8_t kModeShift = 1;
constexpr std::uint8_t kBcdBit = 0x01;
// Mode 3 square wave; mode 7 is its alias.
constexpr std::uint8_t kSquareMode = 3;
constexpr std::uint8_t kSquareModeAlias = 7;
// A count of zero is the largest count the counter can hold.
constexpr std::uint32_t kBinaryCountOfZero = 65536;
constexpr std::uint32_t kBcdCountOfZero = 10000;
}  // namespace

void PitSpeaker::port_write(std::uint64_t clock, std::uint16_t port_number, std::uint8_t value) {
  switch (port_number) {
    case port::kPitMode: mode_byte(clock, value); break;
    case port::kPitChannel2: count_byte(clock, value); break;
    case port::kSystemControl: system_control(clock, value); break;
    default: break;
  }
}

void PitSpeaker::mode_byte(std::uint64_t clock, std::uint8_t value) {
  advance(clock);
  if ((value >> kSelectShift) != kSelectChannel2) return;  // another channel or read-back
  const auto access = static_cast<Access>((value >> kAccessShift) & 3);
  if (access == Access::kLatch) return;  // a counter latch does not disturb the count
  const std::uint8_t mode = (value >> kModeShift) & 7;
  access_ = access;
  square_mode_ = mode == kSquareMode || mode == kSquareModeAlias;
  bcd_ = (value & kBcdBit) != 0;
  // A low byte still waiting for its partner is forgotten, so the next byte starts a fresh pair.
  expect_high_ = false;
  loaded_ = false;
  running_ = false;
  pending_count_ = 0;
  set_out(clock, 1);
}

void PitSpeaker::count_byte(std::uint64_t clock, std::uint8_t value) {
  advance(clock);
  switch (access_) {
    case Access::kLatch: return;
    case Access::kLow: written_ = value; break;
    case Access::kHigh: written_ = static_cast<std::uint16_t>(value << 8); break;
    case Access::kLowHigh:
      if (!expect_high_) {
        low_byte_ = value;
        expect_high_ = true;
        return;
      }
      expect_high_ = false;
      written_ = static_cast<std::uint16_t>(low_byte_ | (value << 8));
      break;
  }
  count_written_ = true;
  count_complete(clock);
}

void PitSpeaker::system_control(std::uint64_t clock, std::uint8_t value) {
  advance(clock);
  const bool gate_was = (control_ & kGateBit) != 0;
  const bool gate = (value & kGateBit) != 0;
  // Stored before set_out() runs, which leads to a read of the enable bit from here. With the
  // output low, a write taking 3 to 0 raises out_ to 1 while the level stays 0; the old value
  // would report a false step up.
  control_ = value;
  if (gate_was && !gate) {
    running_ = false;
    pending_count_ = 0;
    set_out(clock, 1);
  } else if (!gate_was && gate && loaded_ && square_mode_) {
    start_wave(clock);
  }
  update_speaker(clock);
}

void PitSpeaker::advance(std::uint64_t clock) {
  if (clock < now_) return;
  if (sink_ == nullptr) pass_periods(clock);
  while (running_ && count_ > 1) {
    const std::uint64_t edge = half_start_ + half_cycle();
    if (edge >= clock) break;
    half_start_ = edge;
    set_out(edge, out_ ^ 1);
    if (pending_count_ != 0) {
      count_ = pending_count_;
      pending_count_ = 0;
    }
  }
  now_ = clock;
}

void PitSpeaker::pass_periods(std::uint64_t clock) {
  // A period is count_ clocks and ends at the level it began with; every
  // edge of the periods passed lies before `clock`. A count waiting for the
  // half-cycle's end is left to the edge-by-edge walk.
  if (!running_ || count_ <= 1 || pending_count_ != 0 || clock <= half_start_) return;
  half_start_ += (clock - 1 - half_start_) / count_ * count_;
}

void PitSpeaker::count_complete(std::uint64_t clock) {
  const std::uint32_t n = decoded_count();
  if (!square_mode_) {
    loaded_ = true;
    return;
  }
  // With a count of 1 no edge comes to take up a pending count, so the new one starts a wave at
  // once.
  if (running_ && count_ > 1) {
    pending_count_ = n;  // the half-cycle in progress runs out first
    return;
  }
  count_ = n;
  loaded_ = true;
  // With the gate low the count waits in count_, and system_control() starts the wave when the
  // gate rises.
  if ((control_ & kGateBit) != 0) start_wave(clock);
}

void PitSpeaker::start_wave(std::uint64_t clock) {
  running_ = true;
  pending_count_ = 0;
  half_start_ = clock;
  set_out(clock, 1);
}

std::uint32_t PitSpeaker::decoded_count() const {
  if (!bcd_) return written_ == 0 ? kBinaryCountOfZero : written_;
  std::uint32_t n = 0;
  // Takes the digits from the top: 0x1234 gives 1, 12, 123, 1234. A nibble above 9 wraps, so 0xA
  // counts as 0.
  for (int shift = 12; shift >= 0; shift -= 4) n = n * 10 + ((written_ >> shift) & 0xFu) % 10;
  return n == 0 ? kBcdCountOfZero : n;
}

// A count of 5 stays high for 3 clocks and low for 2.
std::uint64_t PitSpeaker::half_cycle() const { return out_ != 0 ? (count_ + 1) / 2 : count_ / 2; }

void PitSpeaker::set_out(std::uint64_t clock, int level) {
  out_ = level;
  update_speaker(clock);
}

void PitSpeaker::update_speaker(std::uint64_t clock) {
  const int level = ((control_ & kSpeakerEnableBit) != 0) ? out_ : 0;
  if (level == speaker_level_) return;
  speaker_level_ = level;
  if (sink_ != nullptr) sink_->level_change(clock, level);
}

}  // namespace spkdrv::audio
