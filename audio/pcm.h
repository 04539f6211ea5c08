// Float samples (full scale +-1) to 16-bit PCM: scaled by 32767, clipped,
// rounded to nearest (halves upward). Every 16-bit writer uses it, so that
// all give the same bits.
//
// The sample is shifted to 0..65535 and clipped there, so that truncation is
// the floor of x + 1/2 and the narrowing to 16 bits never saturates; the
// vector paths do the same operations four samples at a time (SSE2 on x86,
// SIMD128 in WebAssembly), or eight with AVX2 (kernels.cpp), and give the
// same bits as the scalar one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

namespace spkdrv::audio {

inline std::int16_t pcm16_sample(float x) {
  const float v = std::min(std::max(x * 32767.0f + 32768.5f, 0.0f), 65535.0f);
  return static_cast<std::int16_t>(static_cast<std::int32_t>(v) - 32768);
}

// n samples; the widest vector instructions the processor has (kernels.h).
void to_pcm16(const float* in, std::size_t n, std::int16_t* out);

// The same, four samples at a time.
inline void to_pcm16_portable(const float* in, std::size_t n, std::int16_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(32767.0f), shift = _mm_set1_ps(32768.5f);
  const __m128 low = _mm_setzero_ps(), high = _mm_set1_ps(65535.0f);
  const __m128i back = _mm_set1_epi32(32768);
  auto four = [&](__m128 x) {
    const __m128 v = _mm_min_ps(_mm_max_ps(_mm_add_ps(_mm_mul_ps(x, scale), shift), low), high);
    return _mm_sub_epi32(_mm_cvttps_epi32(v), back);
  };
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 4));
    // Silence (+0.0 throughout) is most of many songs: it becomes zeros
    // without the arithmetic.
    __m128i pcm = zero;
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_or_si128(a, b), zero)) != 0xFFFF)
      pcm = _mm_packs_epi32(four(_mm_castsi128_ps(a)), four(_mm_castsi128_ps(b)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), pcm);
  }
#elif defined(__wasm_simd128__)
  const v128_t scale = wasm_f32x4_splat(32767.0f), shift = wasm_f32x4_splat(32768.5f);
  const v128_t low = wasm_f32x4_splat(0.0f), high = wasm_f32x4_splat(65535.0f);
  const v128_t back = wasm_i32x4_splat(32768);
  // pmax and pmin are std::max and std::min lane by lane.
  auto four = [&](const float* p) {
    const v128_t x = wasm_v128_load(p);
    const v128_t v = wasm_f32x4_pmin(wasm_f32x4_pmax(wasm_f32x4_add(wasm_f32x4_mul(x, scale), shift), low), high);
    return wasm_i32x4_sub(wasm_i32x4_trunc_sat_f32x4(v), back);
  };
  for (; i + 8 <= n; i += 8) wasm_v128_store(out + i, wasm_i16x8_narrow_i32x4(four(in + i), four(in + i + 4)));
#endif
  for (; i < n; ++i) out[i] = pcm16_sample(in[i]);
}

}  // namespace spkdrv::audio
