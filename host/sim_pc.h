// The simulated PC behind the hosted platform: system control port 0x61,
// channel 2 of the programmable interval timer, and the processor's
// interrupt-enable flag, with time counted in service calls.
//
// Timer channel 2 is the one model of audio/pit_speaker.h on the host: it is
// fed every write of ports 0x42, 0x43 and 0x61 at its PIT clock, and a sink
// attached to it (the audio stream's, the live engine's) hears the speaker's
// level, so that what the trace reports of the timer and what the renderer
// sounds cannot disagree. The PC has no clock of its own: whoever drives it
// (host::Session) tells it when a service call has finished, and every port
// write is reported to an optional listener with the time it happened, so a
// consumer can stream the speaker's history without the PC keeping it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "audio/pit_speaker.h"
#include "audio/service_clock.h"
#include "platform/cpu_flags.h"

namespace spkdrv::host {

namespace port = audio::port;

// Processor flags: bit 1 always reads as one; bit 9 is the interrupt flag.
constexpr uint32_t kFlagsReserved = 0x002;
constexpr uint32_t kFlagsInterrupt = kFlagInterruptEnable;

struct PortWrite {
  uint64_t time = 0;
  uint16_t port = 0;
  uint8_t value = 0;
};

class SimulatedPC {
 public:
  using Listener = std::function<void(uint64_t time, uint16_t port, uint8_t value)>;

  SimulatedPC() = default;
  SimulatedPC(const SimulatedPC&) = delete;
  SimulatedPC& operator=(const SimulatedPC&) = delete;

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
  uint8_t port61() const { return timer_.system_control_register(); }
  // The host sets what port 0x61 holds. Reported to the listener like a
  // write, since it changes what the speaker does.
  void set_port61(uint8_t value);
  // The count register of timer channel 2, once a full count has been
  // written.
  std::optional<uint16_t> divisor() const;
  // Gate open and timer output connected.
  bool speaker_on() const { return timer_.speaker_path_open(); }

  // ---- time ----
  uint64_t time() const { return time_; }
  void service_call_done() {
    ++time_;
    clock_ = audio::service_clock(time_);
  }
  // The PIT clock the timer's writes land on: that of the service call in
  // progress, or between calls that of the next one, unless a host placed
  // them earlier in the interval (set_clock).
  uint64_t clock() const { return clock_; }
  // Places the writes that follow at PIT clock c, no earlier than the last
  // write nor than the instant of the service call before; the next service
  // call sets it again to its own instant.
  void set_clock(uint64_t c) { clock_ = c; }

  // ---- the timer ----
  // Attach a LevelSink to hear the speaker; advance it to make its level
  // final up to a clock.
  audio::PitSpeaker& timer() { return timer_; }
  const audio::PitSpeaker& timer() const { return timer_; }

  void set_listener(Listener l) { listener_ = std::move(l); }

 private:
  void record(uint16_t p, uint8_t value);

  bool interrupts_ = true;
  audio::PitSpeaker timer_;
  uint64_t time_ = 0;
  uint64_t clock_ = 0;
  Listener listener_;
};

}  // namespace spkdrv::host
