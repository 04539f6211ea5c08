// The C glue between the player library and build-web/spkdrv.mjs: opening a
// song with the options as plain arguments, -1 standing for the default the
// command line has. Everything else the module calls is the player's own C
// API, exported as it stands.
#include <spkdrv/player.h>

#include <cstddef>
#include <cstdint>

extern "C" {

__attribute__((used)) spkdrv_player* spkdrv_web_open(const void* data, std::uint32_t size, std::int32_t sequence,
                                                      std::int32_t channel, std::int32_t sample_rate,
                                                      std::int32_t tempo_percent, std::int32_t loops, char* error,
                                                      std::uint32_t error_size) {
  spkdrv_player_options o;
  spkdrv_player_options_init(&o);
  if (sequence >= 0) o.sequence = sequence;
  if (channel >= 0) o.channel = channel;
  if (sample_rate >= 0) o.sample_rate = static_cast<std::uint32_t>(sample_rate);
  if (tempo_percent >= 0) o.tempo_percent = tempo_percent;
  if (loops >= 0) o.loops = loops;
  return spkdrv_player_open(data, size, &o, error, error_size);
}

}  // extern "C"
