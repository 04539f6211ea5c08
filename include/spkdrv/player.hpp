// A thin C++ face of <spkdrv/player.h>: the player as an RAII object. Every
// rule of the C API holds; open failures throw spkdrv::Error, which carries
// the result code. Works with C++17; with C++20 the buffers may also be
// std::span.
#ifndef SPKDRV_PLAYER_HPP
#define SPKDRV_PLAYER_HPP

#include <spkdrv/player.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#if __cplusplus >= 202002L
#include <span>
#endif

namespace spkdrv {

// A failed open: what() is the library's message, code() its spkdrv_result,
// offset() the byte of the song at fault (-1 when unknown).
class Error : public std::runtime_error {
 public:
  explicit Error(const spkdrv_status& s) : std::runtime_error(s.message), code_(s.result), offset_(s.offset) {}
  spkdrv_result code() const { return static_cast<spkdrv_result>(code_); }
  std::int64_t offset() const { return offset_; }

 private:
  std::int32_t code_;
  std::int64_t offset_;
};

class Player {
 public:
  // The defaults of `spkdrv render`.
  static spkdrv_player_options default_options() {
    spkdrv_player_options o;
    spkdrv_player_options_init(&o);
    return o;
  }

  // Opens a song (copied); spkdrv::Error when it cannot.
  Player(const void* song, std::size_t size, const spkdrv_player_options& options = default_options()) {
    spkdrv_status status;
    player_.reset(spkdrv_player_open_status(song, size, &options, &status));
    if (!player_) throw Error(status);
  }
  explicit Player(const std::vector<std::uint8_t>& song, const spkdrv_player_options& options = default_options())
      : Player(song.data(), song.size(), options) {}

  // Frames written; fewer than asked only at the end of the song (result()
  // then tells the end from an error).
  std::size_t render(std::int16_t* out, std::size_t frames) { return spkdrv_player_render_s16(get(), out, frames); }
  std::size_t render(float* out, std::size_t frames) { return spkdrv_player_render_f32(get(), out, frames); }
  std::size_t skip(std::size_t frames) { return spkdrv_player_skip(get(), frames); }
#if __cplusplus >= 202002L
  explicit Player(std::span<const std::uint8_t> song, const spkdrv_player_options& options = default_options())
      : Player(song.data(), song.size(), options) {}
  std::size_t render(std::span<std::int16_t> out) { return render(out.data(), out.size()); }
  std::size_t render(std::span<float> out) { return render(out.data(), out.size()); }
#endif
  spkdrv_result result() const { return spkdrv_player_result(get()); }
  std::string message() const { return spkdrv_player_message(get()); }

  void halt() { spkdrv_player_halt(get()); }
  void resume() { spkdrv_player_continue(get()); }
  bool set_tempo(int percent, std::uint32_t ramp_ms = 0) { return spkdrv_player_set_tempo(get(), percent, ramp_ms) == 0; }
  int tempo() const { return spkdrv_player_tempo(get()); }
  bool set_volume(int percent, std::uint32_t ramp_ms = 0) { return spkdrv_player_set_volume(get(), percent, ramp_ms) == 0; }
  int volume() const { return spkdrv_player_volume(get()); }
  bool jump_to_marker(int marker) { return spkdrv_player_jump_to_marker(get(), marker) == 0; }
  // To `seconds` on the clock (down to a service call); allocates, as spkdrv_player_seek says.
  bool seek(double seconds) { return spkdrv_player_seek(get(), seconds) == SPKDRV_OK; }

  int channel() const { return spkdrv_player_channel(get()); }
  std::string channel_reason() const { return spkdrv_player_channel_reason(get()); }
  double length() const { return spkdrv_player_length(get()); }
  std::uint64_t length_frames() const { return spkdrv_player_length_frames(get()); }
  bool endless() const { return spkdrv_player_endless(get()) == 1; }
  double position() const { return spkdrv_player_position(get()); }
  int end() const { return spkdrv_player_end(get()); }
  std::uint64_t notes_sounded() const { return spkdrv_player_notes_sounded(get()); }
  std::uint64_t notes_cut() const { return spkdrv_player_notes_cut(get()); }
  std::uint64_t notes_dropped() const { return spkdrv_player_notes_dropped(get()); }
  // The rules of the MIDI format the song file bent, one line each.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (int i = 0, n = spkdrv_player_warning_count(get()); i < n; ++i) out.emplace_back(spkdrv_player_warning(get(), i));
    return out;
  }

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
