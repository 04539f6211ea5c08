// A thin C++ face of <spkdrv/player.h>: the player as an RAII object, buffers
// as std::span. Every rule of the C API holds; open failures throw.
#ifndef SPKDRV_PLAYER_HPP
#define SPKDRV_PLAYER_HPP

#include <spkdrv/player.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace spkdrv {

class Player {
 public:
  // The defaults of `spkdrv render`.
  static spkdrv_player_options default_options() {
    spkdrv_player_options o;
    spkdrv_player_options_init(&o);
    return o;
  }

  // Opens a song (copied); std::runtime_error with the library's message when it cannot.
  explicit Player(std::span<const std::uint8_t> song, const spkdrv_player_options& options = default_options()) {
    char error[256] = "";
    player_.reset(spkdrv_player_open(song.data(), song.size(), &options, error, sizeof error));
    if (!player_) throw std::runtime_error(error);
  }

  // Frames written; fewer than out.size() only at the end of the song.
  std::size_t render(std::span<std::int16_t> out) { return spkdrv_player_render_s16(get(), out.data(), out.size()); }
  std::size_t render(std::span<float> out) { return spkdrv_player_render_f32(get(), out.data(), out.size()); }
  std::size_t skip(std::size_t frames) { return spkdrv_player_skip(get(), frames); }

  void halt() { spkdrv_player_halt(get()); }
  void resume() { spkdrv_player_continue(get()); }
  bool set_tempo(int percent, std::uint32_t ramp_ms = 0) { return spkdrv_player_set_tempo(get(), percent, ramp_ms) == 0; }
  int tempo() const { return spkdrv_player_tempo(get()); }
  bool set_volume(int percent, std::uint32_t ramp_ms = 0) { return spkdrv_player_set_volume(get(), percent, ramp_ms) == 0; }
  int volume() const { return spkdrv_player_volume(get()); }
  bool jump_to_marker(int marker) { return spkdrv_player_jump_to_marker(get(), marker) == 0; }

  int channel() const { return spkdrv_player_channel(get()); }
  std::string channel_reason() const { return spkdrv_player_channel_reason(get()); }
  double length() const { return spkdrv_player_length(get()); }
  std::uint64_t length_frames() const { return spkdrv_player_length_frames(get()); }
  bool endless() const { return spkdrv_player_endless(get()) == 1; }
  double position() const { return spkdrv_player_position(get()); }
  int end() const { return spkdrv_player_end(get()); }
  std::uint64_t notes_sounded() const { return spkdrv_player_notes_sounded(get()); }

  void set_trigger_callback(spkdrv_trigger_fn fn, void* user) { spkdrv_player_set_trigger_callback(get(), fn, user); }
  void set_speaker_callback(spkdrv_speaker_fn fn, void* user) { spkdrv_player_set_speaker_callback(get(), fn, user); }

  spkdrv_player* get() const { return player_.get(); }

 private:
  struct Close {
    void operator()(spkdrv_player* p) const { spkdrv_player_close(p); }
  };
  std::unique_ptr<spkdrv_player, Close> player_;
};

}  // namespace spkdrv

#endif  // SPKDRV_PLAYER_HPP
