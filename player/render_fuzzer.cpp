// Fuzz target: `spkdrv render` end to end without the sound-file library,
// through the player library that the command is built on.
//
// Threat model: the song is untrusted bytes (XMID or Standard MIDI) and the
// options come from the same input. Trust boundary: the public C API,
// spkdrv_player_open and the render calls. Every song the library opens
// must give samples that are finite and within +-kBound of full scale,
// exactly as many as spkdrv_player_length_frames predicts, and the same
// samples whatever the sizes of the reads: the whole render is made twice,
// once in blocks of a fixed size and once in sizes the input chooses.
//
// Input: four option bytes (channel, tempo, speaker and loops, read sizes),
// then the song. Each render is cut at kLimitMs of sound, at a low rate, with
// short fades, so that an input stays fast: a passage that never waits makes
// every service call read its full 1,024 events, milliseconds each under the
// sanitizers.
#include <spkdrv/player.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int32_t kLimitMs = 1000;
constexpr uint32_t kRate = 8000;
// Full scale is 1; the band-limited steps overshoot a little.
constexpr float kBound = 2.0f;

struct Closer {
  spkdrv_player* p;
  ~Closer() { spkdrv_player_close(p); }
};

[[noreturn]] void fail(const char* what, uint64_t at) {
  std::fprintf(stderr, "render: %s (frame %llu)\n", what, static_cast<unsigned long long>(at));
  std::abort();
}

// The whole render, in reads of block sizes taken in turn from `sizes`.
std::vector<float> render(const uint8_t* song, size_t size, const spkdrv_player_options& o,
                          const std::vector<size_t>& sizes) {
  spkdrv_player* p = spkdrv_player_open(song, size, &o, nullptr, 0);
  std::vector<float> out;
  if (p == nullptr) return out;
  Closer closer{p};
  const uint64_t predicted = spkdrv_player_length_frames(p);
  std::vector<float> block;
  for (size_t i = 0;; ++i) {
    const size_t want = sizes[i % sizes.size()];
    block.assign(want, 0.0f);
    const size_t got = spkdrv_player_render_f32(p, block.data(), want);
    if (got > want) fail("more frames than asked for", out.size());
    for (size_t k = 0; k < got; ++k) {
      if (!std::isfinite(block[k]) || std::fabs(block[k]) > kBound) fail("a sample out of bounds", out.size() + k);
    }
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
    if (got < want) break;
    if (out.size() > static_cast<uint64_t>(kLimitMs) * kRate / 1000 + kRate) fail("past the limit", out.size());
  }
  if (spkdrv_player_render_f32(p, block.data(), block.size()) != 0) fail("frames after the end", out.size());
  if (predicted != 0 && out.size() != predicted) {
    std::fprintf(stderr, "render: predicted %llu frames\n", static_cast<unsigned long long>(predicted));
    fail("a length other than predicted", out.size());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  spkdrv_player_options o;
  spkdrv_player_options_init(&o);
  o.sample_rate = kRate;
  o.limit_ms = kLimitMs;
  o.fade_ms = 250;
  o.limit_fade_ms = data[2] & 0x80 ? 250 : 0;
  o.channel = data[0] % 18 == 17 ? SPKDRV_CHANNEL_TOP : data[0] % 18;  // 0: the default choice
  o.tempo_percent = 25 + data[1] * 2;
  o.speaker = data[2] & 1 ? SPKDRV_SPEAKER_PC : SPKDRV_SPEAKER_FLAT;
  o.loops = (data[2] >> 1) & 3;
  const std::vector<size_t> fixed = {4096};
  const std::vector<size_t> chosen = {size_t{1} + data[3] % 7, size_t{1} + data[3], 997, 1};
  const std::vector<float> a = render(data + 4, size - 4, o, fixed);
  const std::vector<float> b = render(data + 4, size - 4, o, chosen);
  if (a.size() != b.size()) fail("a length that depends on the read sizes", std::min(a.size(), b.size()));
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) fail("samples that depend on the read sizes", i);
  return 0;
}
