// The simulated PC behind the hosted platform: system control port 0x61,
// channel 2 of the programmable interval timer, and the processor's
// interrupt-enable flag, with time counted in service calls.
//
// The model has no clock of its own: whoever drives it (the script runner,
// the audio renderer) tells it when a service call has finished. Every port
// write is reported to an optional listener with the time it happened, so a
// consumer can stream the speaker's history without the PC keeping it; only
// a short fixed-capacity log of the most recent writes is kept here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace spkdrv::host {

namespace port {
constexpr uint16_t kTimer2Data = 0x42;   // PIT channel 2 count register
constexpr uint16_t kTimerMode = 0x43;    // PIT control word register
constexpr uint16_t kSystemControl = 0x61;
}  // namespace port

// Bits of port 0x61 that reach the speaker.
constexpr uint8_t kTimer2Gate = 0x01;
constexpr uint8_t kSpeakerData = 0x02;

// Processor flags: bit 1 always reads as one; bit 9 is the interrupt flag.
constexpr uint32_t kFlagsReserved = 0x002;
constexpr uint32_t kFlagsInterrupt = 0x200;

struct PortWrite {
  uint64_t time = 0;
  uint16_t port = 0;
  uint8_t value = 0;
};

class SimulatedPC {
 public:
  using Listener = std::function<void(uint64_t time, uint16_t port, uint8_t value)>;
  static constexpr size_t kRecentWrites = 64;

  // ---- bus ----
  void port_out(uint16_t p, uint8_t value);
  // Port 0x61 returns the value it holds; other ports read as 0xFF (nothing
  // drives the bus).
  uint8_t port_in(uint16_t p) const;

  // ---- processor flags (pushf / cli / sti / popf) ----
  uint32_t flags() const { return kFlagsReserved | (interrupts_ ? kFlagsInterrupt : 0u); }
  void interrupts_disable() { interrupts_ = false; }
  void interrupts_enable() { interrupts_ = true; }
  void flags_restore(uint32_t f) { interrupts_ = (f & kFlagsInterrupt) != 0; }
  bool interrupts_enabled() const { return interrupts_; }
  void set_interrupts(bool on) { interrupts_ = on; }

  // ---- speaker state ----
  uint8_t port61() const { return port61_; }
  // The host sets what port 0x61 holds. Reported to the listener like a
  // write, since it changes what the speaker does.
  void set_port61(uint8_t value);
  // Count in force on timer channel 2, once a full count has been loaded.
  std::optional<uint16_t> divisor() const { return divisor_; }
  // Counter mode (0-5) of the last control word for channel 2.
  uint8_t timer_mode() const { return mode_; }
  // Gate open and timer output connected.
  bool speaker_on() const { return (port61_ & (kTimer2Gate | kSpeakerData)) == (kTimer2Gate | kSpeakerData); }

  // ---- time ----
  uint64_t time() const { return time_; }
  void service_call_done() { ++time_; }

  void set_listener(Listener l) { listener_ = std::move(l); }
  // The most recent writes, oldest first; at most kRecentWrites.
  size_t recent_count() const { return recent_count_; }
  const PortWrite& recent(size_t i) const;

 private:
  // How channel 2 takes count bytes, from bits 5-4 of its control word.
  enum class Access : uint8_t { Latch = 0, LowOnly = 1, HighOnly = 2, LowHigh = 3 };

  void record(uint16_t p, uint8_t value);
  void control_word(uint8_t value);
  void count_byte(uint8_t value);

  uint8_t port61_ = 0;
  bool interrupts_ = true;
  // Before any control word the counter behaves as after 0xB6: low byte,
  // then high byte.
  Access access_ = Access::LowHigh;
  uint8_t mode_ = 3;
  bool low_written_ = false;
  uint8_t low_ = 0;
  std::optional<uint16_t> divisor_;
  uint64_t time_ = 0;
  Listener listener_;
  std::array<PortWrite, kRecentWrites> recent_{};
  size_t recent_next_ = 0;
  size_t recent_count_ = 0;
};

}  // namespace spkdrv::host
