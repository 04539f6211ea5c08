/*
 * Connects a driver backend to the simulated PC and passes what the driver does on to the
 * listeners. Port writes return through the callback set in the constructor, which reports the raw
 * write first and the speaker's state only if it changed. serve() wraps one driver service call in
 * listener notices, then answers from the cached status word or, lacking it, from the driver.
 */
#include "host/session.h"

#include "frame/function_numbers.h"
#include "host/native_backend.h"
#include "sequencer/sequence_state.h"

namespace spkdrv::host {

Session::Session(const MakeBackend& make_backend) {
  driver_ = make_backend ? make_backend(env_) : std::make_unique<NativeBackend>(env_);
  env_.pc.set_listener([this](std::uint64_t call, std::uint16_t port, std::uint8_t value) {
    port_written(call, port, value);
  });
}

std::uint32_t Session::call(std::uint32_t number, std::initializer_list<std::uint32_t> args) {
  return call(number, 0, args.begin(), static_cast<std::uint32_t>(args.size()));
}

std::uint32_t Session::call(std::uint32_t number, std::uint32_t lead, const std::uint32_t* args, std::uint32_t nargs) {
  if (number != fn::kDrvServe) {
    // These may change which record a slot holds.
    if (number == fn::kDrvInit || number == fn::kDrvShutdown || number == fn::kSeqAttach || number == fn::kSeqDetach)
      status_ = nullptr;
    return driver_->call(number, lead, args, nargs);
  }
  // Set before the driver runs, so its writes land on this call's instant even if place_writes()
  // had moved the clock. The count advances only afterwards, so those writes carry the number
  // serve() gave the listeners.
  env_.pc.set_clock(audio::service_clock(calls()));
  const std::uint32_t r = driver_->call(number, lead, args, nargs);
  env_.pc.service_call_done();
  return r;
}

const StartedSequence& Session::start(const std::vector<std::uint8_t>& xmid, std::uint32_t sequence,
                                      std::uint32_t speaker_source, HostAddr trigger,
                                      std::optional<std::uint32_t> form) {
  started_ = start_sequence(env_, *driver_, xmid, sequence, speaker_source, trigger, form);
  // Cleared first: if nothing attached, or the record does not fit wholly in its memory block,
  // serve() falls back to kSeqState.
  status_ = nullptr;
  if (started_.attached())
    if (const auto at = env_.memory.find(started_.state); at && at->offset + std::uint64_t{rec::size} <= at->block->size)
      status_ = at->block->data() + at->offset + rec::status;
  return started_;
}

bool Session::serve() {
  const std::uint64_t now = calls();
  for (SessionListener* l : listeners_) l->serving(now);
  call(fn::kDrvServe, {});
  for (SessionListener* l : listeners_) l->served(now);
  if (status_ != nullptr) return (status_[0] | status_[1] << 8) != rec::kDone;
  return call(fn::kSeqState, {started_.handle}) != rec::kDone;
}

void Session::port_written(std::uint64_t call, std::uint16_t port, std::uint8_t value) {
  for (SessionListener* l : listeners_) l->port_write(call, port, value);
  SpeakerChange now;
  now.call = call;
  now.open = env_.pc.speaker_on();
  now.divisor = env_.pc.timer().written_count();
  // Compares the state without `call`, which alone would make repeated writes look like changes.
  if (now.open == speaker_.open && now.divisor == speaker_.divisor) return;
  speaker_ = now;
  for (SessionListener* l : listeners_) l->speaker_changed(now);
}

}  // namespace spkdrv::host
