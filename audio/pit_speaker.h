// PIT channel 2 and the speaker bits of port 0x61, as the hardware behaves.
//
// A pure unit: it has no clock and does no I/O. The caller hands it bus
// events (a mode byte for port 0x43, a count byte for port 0x42, a write of
// port 0x61), each at an instant counted in PIT input clocks (1,193,181 Hz),
// and tells it how far time has moved; it reports every change of the level
// that reaches the speaker, at the exact clock on which it happens, to the
// sink attached at the time. With no sink attached the wave still runs,
// unheard, and costs nothing per cycle: whole periods are passed over at
// once, so a sink attached later hears exactly what it would have.
//
// What is modelled (8254, channel 2):
// - Mode byte (channel 2 selected): the output goes high and the counter
//   stops ("null count") until the whole count has been written in the access
//   mode the byte chose (low byte only, high byte only, or low then high).
//   Counter latch commands and mode bytes for channels 0 and 1 change nothing
//   the speaker can see. Modes 3 and 7 make the square wave; every other mode
//   holds the output high (the speaker only ever hears mode 3).
// - Mode 3: count N (0 means 65536; BCD counts are decoded, 0 meaning 10000).
//   The output is high for (N + 1) / 2 clocks and low for N / 2 clocks, then
//   repeats; even counts give equal halves, odd counts one clock more high.
//   A count of 1 keeps the output high. The count loads on the clock of the
//   write that completes it; a count written while a wave is already running
//   (without a mode byte first) takes effect at the end of the half-cycle in
//   progress.
// - Port 0x61 bit 0 (gate): gate low forces the output high and suspends the
//   count; a rising gate reloads the count and starts a new wave.
// - Port 0x61 bit 1 (speaker enable): the speaker sees the AND of the timer
//   output and this bit, as the PC's gate in front of the speaker driver
//   does. A disconnected speaker therefore sits at the low level, the same as
//   a low timer output: closing both bits while the output is high is one
//   step down, closing them while it is low is silent.
#pragma once

#include <cstdint>

#include "driver/platform/pc_ports.h"

namespace spkdrv::audio {

constexpr std::uint32_t kPitClockHz = 1'193'181;

namespace port {
constexpr std::uint16_t kPitChannel2 = pc::kPitChannel2;
constexpr std::uint16_t kPitMode = pc::kPitMode;
constexpr std::uint16_t kSystemControl = pc::kSystemControl;
}  // namespace port

// Port 0x61 bits that reach the speaker.
constexpr std::uint8_t kGateBit = pc::kTimer2Gate;
constexpr std::uint8_t kSpeakerEnableBit = pc::kSpeakerData;

// Receives each change of the speaker level (0 low, 1 high) at its PIT clock.
class LevelSink {
 public:
  virtual void level_change(std::uint64_t clock, int level) = 0;

 protected:
  ~LevelSink() = default;
};

class PitSpeaker {
 public:
  PitSpeaker() = default;
  explicit PitSpeaker(LevelSink& sink) : sink_(&sink) {}
  PitSpeaker(const PitSpeaker&) = delete;
  PitSpeaker& operator=(const PitSpeaker&) = delete;

  // The sink that hears the level changes from now on (nullptr: none).
  void attach(LevelSink* sink) { sink_ = sink; }
  const LevelSink* sink() const { return sink_; }

  // Bus events. Instants never go back; each event first moves time to its
  // instant (reporting the wave's edges before it), then takes effect.
  void mode_byte(std::uint64_t clock, std::uint8_t value);
  void count_byte(std::uint64_t clock, std::uint8_t value);
  void system_control(std::uint64_t clock, std::uint8_t value);
  // Dispatch of a write to port 0x42, 0x43 or 0x61; other ports are ignored.
  void port_write(std::uint64_t clock, std::uint16_t port_number, std::uint8_t value);

  // Reports every edge strictly before `clock`.
  void advance(std::uint64_t clock);

  int speaker_level() const { return speaker_level_; }
  int timer_output() const { return out_; }
  std::uint64_t now() const { return now_; }
  // The count the wave runs on (1-65536), 0 while none is loaded.
  std::uint32_t running_count() const { return running_ ? count_ : 0; }
  // The count register: the last count written whole, as written (0 means
  // 65536), and whether one has been since power-on. A new mode byte or half
  // of a new count leaves it as it was.
  bool count_written() const { return count_written_; }
  std::uint16_t count_register() const { return written_; }
  // The count register as the mode byte in force reads it (1-65536; a BCD
  // 0 is 10000), 0 while no count has been written.
  std::uint32_t written_count() const { return count_written_ ? decoded_count() : 0; }
  // Port 0x61 as last written, and whether both its gate and speaker bits
  // are set (the path from the timer to the speaker is open).
  std::uint8_t system_control_register() const { return control_; }
  bool speaker_path_open() const { return (control_ & (kGateBit | kSpeakerEnableBit)) == (kGateBit | kSpeakerEnableBit); }

 private:
  enum class Access : std::uint8_t { kLatch = 0, kLow = 1, kHigh = 2, kLowHigh = 3 };

  void set_out(std::uint64_t clock, int level);
  void update_speaker(std::uint64_t clock);
  void count_complete(std::uint64_t clock);
  void start_wave(std::uint64_t clock);
  void pass_periods(std::uint64_t clock);
  std::uint32_t decoded_count() const;
  std::uint64_t half_cycle() const;

  LevelSink* sink_ = nullptr;
  std::uint64_t now_ = 0;

  // Mode byte state.
  Access access_ = Access::kLowHigh;
  bool square_mode_ = false;
  bool bcd_ = false;
  bool expect_high_ = false;  // low/high access: the next byte is the high one
  std::uint8_t low_byte_ = 0;
  std::uint16_t written_ = 0;  // count register as written
  bool count_written_ = false;

  // Counting element.
  bool loaded_ = false;   // a complete count has been written since the mode byte
  bool running_ = false;  // a wave is in progress
  std::uint32_t count_ = 0;
  std::uint32_t pending_count_ = 0;  // 0: none waiting for the half-cycle's end
  std::uint64_t half_start_ = 0;

  int out_ = 1;
  std::uint8_t control_ = 0;  // last value written to port 0x61
  int speaker_level_ = 0;
};

}  // namespace spkdrv::audio
