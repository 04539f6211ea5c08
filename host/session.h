// One playback on the host stand-in: the driver (native, or the i386 image
// through a backend the caller makes), its environment, the serve loop and
// the time. Time is counted once, in service calls (the simulated PC's
// clock, 120 a second of the host's time), by every call of drv_serve made
// through the session. Every port write reaches the
// listeners with the service call it happened in, and every change of what
// the speaker does (gate and timer output open, the timer's divisor) is an
// entry of the speaker's timeline. The renderer, the piano roll, the PC
// speaker device, the boot check and the live engine listen to the same
// session, and the script runner's trace runs on it; the registers are
// decoded by the simulated PC's one timer model, whose level the audio hears
// through a sink (the timeline alone does not fix the wave: a mode byte, a
// count written while the wave runs and a rising gate each restart or
// delay it).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "host/backend.h"
#include "host/environment.h"
#include "host/sequence_start.h"

namespace spkdrv::host {

// An entry of the speaker's timeline.
struct SpeakerChange {
  std::uint64_t call = 0;     // the service call it happened in (0: before the first)
  bool open = false;          // port 0x61: timer gate and speaker data both set
  std::uint32_t divisor = 0;  // the timer's count in force, 1-65,536; 0 while none is written
  // The speaker gives a tone: its path is open and a count is loaded.
  bool sounding() const { return open && divisor != 0; }
  bool operator==(const SpeakerChange&) const = default;
};

class SessionListener {
 public:
  virtual void port_write(std::uint64_t call, std::uint16_t port, std::uint8_t value) {
    (void)call, (void)port, (void)value;
  }
  // After the port write that changed the speaker.
  virtual void speaker_changed(const SpeakerChange& change) { (void)change; }
  // Before and after service call `call` (serve()).
  virtual void serving(std::uint64_t call) { (void)call; }
  virtual void served(std::uint64_t call) { (void)call; }

 protected:
  ~SessionListener() = default;
};

class Session {
 public:
  using MakeBackend = std::function<std::unique_ptr<DriverBackend>(HostEnvironment&)>;

  // The driver that make_backend makes (the native driver when it is
  // empty); whatever make_backend throws.
  explicit Session(const MakeBackend& make_backend = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  HostEnvironment& env() { return env_; }
  const HostEnvironment& env() const { return env_; }
  DriverBackend& driver() { return *driver_; }

  // A driver call. A call of drv_serve is a service call: its port writes
  // land on its instant, and it counts once in the time.
  std::uint32_t call(std::uint32_t number, std::initializer_list<std::uint32_t> args);
  std::uint32_t call(std::uint32_t number, std::uint32_t lead, const std::uint32_t* args, std::uint32_t nargs);

  // Starts a sequence (start_sequence); serve() then follows its state.
  const StartedSequence& start(const std::vector<std::uint8_t>& xmid, std::uint32_t sequence,
                               std::uint32_t speaker_source, HostAddr trigger = 0,
                               std::optional<std::uint32_t> form = std::nullopt);
  const StartedSequence& started() const { return started_; }

  // One service call; whether the sequence started still plays after it.
  bool serve();
  // Service calls made.
  std::uint64_t calls() const { return env_.pc.time(); }
  // Places the port writes that follow, up to the next service call, at a
  // PIT clock between the last service call's instant and the next one's
  // (a host that acts between calls at a finer time, as the live engine).
  void place_writes(std::uint64_t clock) { env_.pc.set_clock(clock); }
  // The speaker now.
  const SpeakerChange& speaker() const { return speaker_; }

  void add_listener(SessionListener& listener) { listeners_.push_back(&listener); }

 private:
  void port_written(std::uint64_t call, std::uint16_t port, std::uint8_t value);

  HostEnvironment env_;
  std::unique_ptr<DriverBackend> driver_;
  StartedSequence started_;
  SpeakerChange speaker_;
  // The status word of the started sequence's record, read in place, while
  // its slot is known to hold that record: from start() to the first call
  // through call() that can change a slot. seq_state would answer that
  // word; without it, serve() asks seq_state.
  const std::uint8_t* status_ = nullptr;
  std::vector<SessionListener*> listeners_;
};

}  // namespace spkdrv::host
