#include "audio/pcm.h"

#include "audio/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace spkdrv::audio {
namespace {

TEST(Pcm16, RoundsHalvesUpAndClips) {
  const float lsb = 1.0f / 32767;
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {
      {0.0f, 0},           {-0.0f, 0},          {1.0f, 32767},          {-1.0f, -32767},
      {0.49f * lsb, 0},    {0.51f * lsb, 1},    {-0.49f * lsb, 0},      {-0.51f * lsb, -1},
      {1.5f * lsb, 2},     {-1.5f * lsb, -1},   {1.001f, 32767},        {-1.0001f, -32768},
      {2.0f, 32767},       {-2.0f, -32768},     {1e30f, 32767},         {-1e30f, -32768},
      {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32768},
  };
  // (-1.5 LSB is a half: it goes up to -1, not away from zero.)
  for (const auto& c : cases) EXPECT_EQ(pcm16_sample(c.in), c.out) << c.in;
}

TEST(Pcm16, BlocksGiveTheBitsOfSingleSamples) {
  // Silence (groups of +0.0, one with a single sample that sounds among
  // them, and -0.0), then every value around each rounding edge of the
  // lower and upper ends and the middle, past full scale both ways, at every
  // length and alignment the vector loop and its tail can meet.
  std::vector<float> in(40, 0.0f);
  in[21] = 0.6f / 32767;
  for (std::size_t i = 28; i < 36; ++i) in[i] = -0.0f;
  for (const int k : {-32769, -32768, -32767, -2, -1, 0, 1, 2, 32766, 32767, 32768}) {
    const float edge = (static_cast<float>(k) + 0.5f) / 32767;
    float v = edge;
    for (int s = 0; s < 8; ++s) v = std::nextafter(v, -10.0f);
    for (int s = 0; s < 17; ++s, v = std::nextafter(v, 10.0f)) in.push_back(v);
  }
  for (const float v : {3.0f, -3.0f, 1e9f, -1e9f, 0.25f, -0.75f}) in.push_back(v);
  // Each vector variant the processor has, and the one to_pcm16 picks.
  std::size_t variants = 0;
  const Kernels* const* kernel = kernel_variants(variants);
  for (std::size_t v = 0; v <= variants; ++v) {
    const auto convert = v < variants ? kernel[v]->to_pcm16 : to_pcm16;
    for (std::size_t offset = 0; offset < 3; ++offset) {
      for (std::size_t n = 0; n + offset <= in.size(); n += n < 40 ? 1 : 37) {
        std::vector<std::int16_t> got(n + 1, 0x5555);
        convert(in.data() + offset, n, got.data());
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_EQ(got[i], pcm16_sample(in[offset + i])) << "value " << in[offset + i] << " variant " << v;
        ASSERT_EQ(got[n], 0x5555) << "wrote past " << n << " variant " << v;
      }
    }
  }
}

}  // namespace
}  // namespace spkdrv::audio
