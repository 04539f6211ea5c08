// The C glue between the live engine (live/) and build-web/spkdrv.mjs: an
// instrument that takes MIDI messages while it renders, each at its sample
// inside the block, through the driver's midi_send on the simulated PC, as
// `spkdrv live` does. The module checks every value before it gets here;
// the engine checks its settings again and the glue turns a refusal into a
// message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <type_traits>

#include "formats/smf.h"
#include "live/live_engine.h"

namespace {

// A message as the module writes it (spkdrv.mjs, kMessageBytes): the
// offset as a little-endian 32-bit number, then status, data1, data2.
static_assert(std::is_standard_layout_v<spkdrv::live::TimedMessage>);
static_assert(sizeof(spkdrv::live::TimedMessage) == 8);
static_assert(offsetof(spkdrv::live::TimedMessage, offset) == 0);
static_assert(offsetof(spkdrv::live::TimedMessage, message) == 4);
static_assert(offsetof(spkdrv::live::MidiMessage, data2) == 2);

}  // namespace

extern "C" {

// An instrument at `rate` Hz; speaker 0 flat, 1 pc; channel 0 (every input
// channel) or 1-16; priority 0 driver, 1 high, 2 low, 3 last. Null, with a
// message in `error`, when a setting is refused.
__attribute__((used)) void* spkdrv_web_live_open(std::int32_t rate, std::int32_t speaker, std::int32_t channel,
                                                 std::int32_t priority, char* error, std::uint32_t error_size) {
  using namespace spkdrv;
  try {
    live::LiveSettings s;
    s.rate = rate < 0 ? 0u : static_cast<std::uint32_t>(rate);
    s.speaker = speaker == 1 ? audio::SpeakerResponse::kPc : audio::SpeakerResponse::kFlat;
    s.channel = channel < 0 ? 17u : static_cast<std::uint32_t>(channel);
    s.priority = static_cast<live::Priority>(priority < 0 || priority > 3 ? 0 : priority);
    return new live::LiveEngine(s);
  } catch (const std::exception& e) {
    if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", e.what());
    return nullptr;
  }
}

// Renders n samples into `out` with `count` messages at their offsets, as
// the module writes them into the engine's memory.
__attribute__((used)) void spkdrv_web_live_render(void* live, float* out, std::uint32_t n,
                                                  const spkdrv::live::TimedMessage* messages, std::uint32_t count) {
  static_cast<spkdrv::live::LiveEngine*>(live)->render(out, n, messages, count);
}

// Data bytes a channel message of this status (0x80-0xEF) takes.
__attribute__((used)) std::int32_t spkdrv_web_live_data_bytes(std::int32_t status) {
  return static_cast<std::int32_t>(spkdrv::formats::channel_data_bytes(static_cast<std::uint8_t>(status)));
}

__attribute__((used)) void spkdrv_web_live_panic(void* live) { static_cast<spkdrv::live::LiveEngine*>(live)->panic(); }

__attribute__((used)) void spkdrv_web_live_close(void* live) { delete static_cast<spkdrv::live::LiveEngine*>(live); }

}  // extern "C"
