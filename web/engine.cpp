// The C glue between the libraries and build-web/spkdrv.mjs: opening a song
// with the options as plain arguments (-1 standing for the command line's
// default, but for the channel, where 0 is the default choice), and the roll
// of a song as `spkdrv roll` lays it out, as JSON. Everything else the
// module calls is the player's own C API, exported as it stands.
#include <spkdrv/player.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "player/engine.h"
#include "song/roll.h"

namespace {

void set_error(char* error, std::uint32_t size, const std::string& message) {
  if (error != nullptr && size > 0) std::snprintf(error, size, "%s", message.c_str());
}

// A string the caller frees with free(); null when there is no memory.
char* c_string(const std::string& s) {
  auto* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out != nullptr) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// The channel setting of the module (spkdrv.mjs): 17 to 32 stand for the
// top line of channel 1 to 16.
constexpr std::int32_t kTopLineOfChannel = 16;
void set_channel(spkdrv_player_options& o, std::int32_t channel) {
  o.channel = channel > kTopLineOfChannel ? channel - kTopLineOfChannel : channel;
  o.top_line = channel > kTopLineOfChannel ? 1 : 0;
}

}  // namespace

extern "C" {

__attribute__((used)) spkdrv_player* spkdrv_web_open(const void* data, std::uint32_t size, std::int32_t sequence,
                                                      std::int32_t channel, std::int32_t sample_rate,
                                                      std::int32_t tempo_percent, std::int32_t loops,
                                                      std::int32_t fade_ms, std::int32_t limit_ms,
                                                      std::int32_t limit_fade_ms, std::int32_t speaker, char* error,
                                                      std::uint32_t error_size) {
  spkdrv_player_options o;
  spkdrv_player_options_init(&o);
  if (sequence >= 0) o.sequence = sequence;
  set_channel(o, channel);
  if (sample_rate >= 0) o.sample_rate = static_cast<std::uint32_t>(sample_rate);
  if (tempo_percent >= 0) o.tempo_percent = tempo_percent;
  if (loops >= 0) o.loops = loops;
  if (fade_ms >= 0) o.fade_ms = fade_ms;
  if (limit_ms >= 0) o.limit_ms = limit_ms;
  if (limit_fade_ms >= 0) o.limit_fade_ms = limit_fade_ms;
  if (speaker >= 0) o.speaker = speaker;
  return spkdrv_player_open(data, size, &o, error, error_size);
}

// The roll of sequence `sequence` of a song with the channel setting of the
// player (0: the default choice, 1..16, SPKDRV_CHANNEL_TOP), `width` pixels
// wide, titled with `name`:
//   {"list": DISPLAY LIST, "markers": [{"id": N, "seconds": S}, ...]}
// the markers in the order the playback first passes them, at that time.
// Null, with a message in `error`, when the song cannot be played.
__attribute__((used)) char* spkdrv_web_roll(const void* data, std::uint32_t size, std::int32_t sequence,
                                            std::int32_t channel, std::int32_t width, const char* name,
                                            char* error, std::uint32_t error_size) {
  using namespace spkdrv;
  try {
    if (sequence < 0) throw player::LoadError("the sequence number must be 0 or more", player::Fault::kArgument);
    spkdrv_player_options o;
    spkdrv_player_options_init(&o);
    set_channel(o, channel);
    const player::Song song = player::load_song(static_cast<const std::uint8_t*>(data), size,
                                                static_cast<std::uint32_t>(sequence), o.channel, 0, o.top_line != 0);
    song::RollRequest request;
    request.sequence = song.sequence;
    request.channel = static_cast<std::uint8_t>(song.channel);
    request.top_line = song.arrangement != nullptr;
    request.width = width;
    request.what = name;
    const song::Roll roll = song::make_roll(*song.model, request);
    std::string json = "{\"list\":" + song::to_json(roll.picture) + ",\"markers\":[";
    for (const song::RollMarker& m : roll.model.markers) {
      char entry[64];
      std::snprintf(entry, sizeof entry, "%s{\"id\":%u,\"seconds\":%.6f}", &m == roll.model.markers.data() ? "" : ",",
                    m.id, m.time);
      json += entry;
    }
    json += "]}";
    char* out = c_string(json);
    if (out == nullptr) set_error(error, error_size, "out of memory");
    return out;
  } catch (const std::exception& e) {
    set_error(error, error_size, e.what());
    return nullptr;
  }
}

}  // extern "C"
