// The LV2 instrument: the live engine (live/live_engine.h) in a plugin, one
// MIDI (atom) input, one mono audio output, controls for the speaker
// response, the channel rule and the note priority. Each MIDI event sounds
// at its own frame of the block. All state is the instance's; run()
// allocates nothing and takes no lock.
//
// The speaker response is a filter after the synthesis: both responses are
// rendered from the same messages, so that switching between them changes
// nothing but the filter.
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "live/live_engine.h"
#include "live/midi_parser.h"

namespace {

using spkdrv::live::LiveEngine;
using spkdrv::live::Priority;
using spkdrv::live::TimedMessage;

constexpr const char* kUri = "urn:spkdrv:lv2:instrument";
enum Port : std::uint32_t { kMidiIn = 0, kOut = 1, kSpeaker = 2, kChannel = 3, kPriority = 4, kLatency = 5 };
// Messages taken in one block; more are dropped.
constexpr std::size_t kMaxMessages = 4096;
// Samples rendered at a time; a longer block is rendered in pieces.
constexpr std::size_t kPiece = 2048;

struct Instrument {
  const LV2_Atom_Sequence* midi = nullptr;
  float* out = nullptr;
  const float* speaker = nullptr;
  const float* channel = nullptr;
  const float* priority = nullptr;
  float* latency = nullptr;
  LV2_URID midi_event = 0;
  std::unique_ptr<LiveEngine> flat, pc;
  std::vector<TimedMessage> messages;
  std::vector<float> other;  // the response not listened to
};

int control(const float* port, int low, int high, int otherwise) {
  if (port == nullptr || !std::isfinite(*port)) return otherwise;
  return std::clamp(static_cast<int>(std::lround(*port)), low, high);
}

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features) {
  LV2_URID_Map* map = nullptr;
  for (int i = 0; features != nullptr && features[i] != nullptr; ++i)
    if (std::strcmp(features[i]->URI, LV2_URID__map) == 0) map = static_cast<LV2_URID_Map*>(features[i]->data);
  if (map == nullptr || !(rate >= 8000 && rate <= 192000)) return nullptr;
  try {
    auto p = std::make_unique<Instrument>();
    p->midi_event = map->map(map->handle, LV2_MIDI__MidiEvent);
    spkdrv::live::LiveSettings s;
    s.rate = static_cast<std::uint32_t>(std::lround(rate));
    p->flat = std::make_unique<LiveEngine>(s);
    s.speaker = spkdrv::audio::SpeakerResponse::kPc;
    p->pc = std::make_unique<LiveEngine>(s);
    p->messages.reserve(kMaxMessages);
    p->other.resize(kPiece);
    return p.release();
  } catch (...) {
    return nullptr;
  }
}

void connect_port(LV2_Handle h, std::uint32_t port, void* data) {
  auto* p = static_cast<Instrument*>(h);
  switch (port) {
    case kMidiIn:
      p->midi = static_cast<const LV2_Atom_Sequence*>(data);
      break;
    case kOut:
      p->out = static_cast<float*>(data);
      break;
    case kSpeaker:
      p->speaker = static_cast<const float*>(data);
      break;
    case kChannel:
      p->channel = static_cast<const float*>(data);
      break;
    case kPriority:
      p->priority = static_cast<const float*>(data);
      break;
    case kLatency:
      p->latency = static_cast<float*>(data);
      break;
    default:
      break;
  }
}

void run(LV2_Handle h, std::uint32_t frames) {
  auto* p = static_cast<Instrument*>(h);
  const auto channel = static_cast<std::uint32_t>(control(p->channel, 0, 16, 0));
  const auto priority = static_cast<Priority>(control(p->priority, 0, 3, 0));
  p->flat->set_rules(channel, priority);
  p->pc->set_rules(channel, priority);
  const bool pc = control(p->speaker, 0, 1, 0) == 1;
  if (p->latency != nullptr) *p->latency = static_cast<float>(LiveEngine::kLatency);

  p->messages.clear();
  if (p->midi != nullptr) {
    // The event headers are copied out rather than read in place: some
    // hosts hand a sequence aligned to 4 bytes only, where the 64-bit frame
    // time would be a misaligned read. An event reaching past the
    // sequence's size ends it.
    const auto* body = reinterpret_cast<const std::uint8_t*>(&p->midi->body);
    const std::uint32_t size = p->midi->atom.size;
    for (std::uint32_t at = sizeof(LV2_Atom_Sequence_Body); at < size && size - at >= sizeof(LV2_Atom_Event);) {
      LV2_Atom_Event ev;
      std::memcpy(&ev, body + at, sizeof ev);
      if (ev.body.size > size - at - sizeof ev) break;
      const std::uint8_t* bytes = body + at + sizeof ev;
      at += static_cast<std::uint32_t>(sizeof ev) + lv2_atom_pad_size(ev.body.size);
      if (ev.body.type != p->midi_event || ev.time.frames < 0) continue;
      spkdrv::live::MidiParser parser;  // an event is one whole message
      for (std::uint32_t i = 0; i < ev.body.size; ++i)
        if (parser.feed(bytes[i]) && p->messages.size() < kMaxMessages)
          p->messages.push_back({static_cast<std::uint32_t>(std::min<std::int64_t>(ev.time.frames, frames)),
                                 parser.message()});
    }
  }
  std::size_t next = 0;
  for (std::uint32_t at = 0; at < frames;) {
    const std::uint32_t n = std::min<std::uint32_t>(frames - at, kPiece);
    std::size_t end = next;
    while (end < p->messages.size() && p->messages[end].offset < at + n) {
      p->messages[end].offset -= at;
      ++end;
    }
    float* heard = p->out != nullptr ? p->out + at : p->other.data();
    LiveEngine& listened = pc ? *p->pc : *p->flat;
    LiveEngine& silent = pc ? *p->flat : *p->pc;
    listened.render(heard, n, p->messages.data() + next, end - next);
    silent.render(p->other.data(), n, p->messages.data() + next, end - next);
    next = end;
    at += n;
  }
}

void cleanup(LV2_Handle h) { delete static_cast<Instrument*>(h); }

const LV2_Descriptor kDescriptor = {kUri, instantiate, connect_port, nullptr, run, nullptr, cleanup, nullptr};

}  // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
  return index == 0 ? &kDescriptor : nullptr;
}
