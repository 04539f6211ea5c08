// The DC blocker y[n] = g d[n] + r y[n-1] in single precision, where d[n] is
// the band-limited level's change from the sample before, r the pole and g
// its gain (the output gain folded in).
//
// It runs in blocks of 16 samples aligned to the stream's sample indices:
// y[b+k] = P[k] + r^(k+1) Y, where Y = y[b-1] and P is the block's own part.
// P is a scan on four lanes: each group of four samples is summed with two
// shifted multiply-adds, and each group takes the group before it through
// its last lane. Only Y links one block to the next, one multiply and one
// add every 16 samples, so the recursion no longer bounds the speed.
//
// Every lane's value depends on the inputs at and before it alone, so a
// block computed with its later inputs still zero gives the same bits for
// the samples already known; that is how a block split between calls is
// finished. The vector paths (SSE on x86, SIMD128 in WebAssembly) and the
// scalar one make the same single-precision operations in the same order,
// so every build gives the same bits.
#pragma once

#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

namespace spkdrv::audio {

constexpr std::size_t kDcBlock = 16;
// Values below the smallest normal float become exact zeros (the samples and
// the carried state), as everywhere in the renderer.
constexpr float kDcFlushBelow = 0x1p-126f;

struct DcBlocker {
  float g = 0;                 // gain of the input difference
  float r[kDcBlock + 1] = {};  // the pole to the powers 0 to 16

  // pole and gain in double, each power rounded once to single precision.
  DcBlocker(double pole, double gain) : g(static_cast<float>(gain)) {
    double p = 1;
    for (std::size_t k = 0; k <= kDcBlock; ++k, p *= pole) r[k] = static_cast<float>(p);
  }
};

namespace dc_detail {

#if defined(__SSE2__)
using V = __m128;
inline V splat(float x) { return _mm_set1_ps(x); }
inline V load(const float* p) { return _mm_loadu_ps(p); }
inline void store(float* p, V v) { _mm_storeu_ps(p, v); }
inline V mul(V a, V b) { return _mm_mul_ps(a, b); }
inline V add(V a, V b) { return _mm_add_ps(a, b); }
inline V shift1(V v) { return _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(v), 4)); }
inline V shift2(V v) { return _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(v), 8)); }
inline V last(V v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)); }
inline float lane3(V v) { return _mm_cvtss_f32(last(v)); }
inline V flush(V v) {
  const V magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), v);
  return _mm_and_ps(v, _mm_cmpge_ps(magnitude, _mm_set1_ps(kDcFlushBelow)));
}
#elif defined(__wasm_simd128__)
using V = v128_t;
inline V splat(float x) { return wasm_f32x4_splat(x); }
inline V load(const float* p) { return wasm_v128_load(p); }
inline void store(float* p, V v) { wasm_v128_store(p, v); }
inline V mul(V a, V b) { return wasm_f32x4_mul(a, b); }
inline V add(V a, V b) { return wasm_f32x4_add(a, b); }
inline V shift1(V v) { return wasm_i32x4_shuffle(wasm_i32x4_splat(0), v, 0, 4, 5, 6); }
inline V shift2(V v) { return wasm_i32x4_shuffle(wasm_i32x4_splat(0), v, 0, 1, 4, 5); }
inline V last(V v) { return wasm_i32x4_shuffle(v, v, 3, 3, 3, 3); }
inline float lane3(V v) { return wasm_f32x4_extract_lane(v, 3); }
inline V flush(V v) { return wasm_v128_and(v, wasm_f32x4_ge(wasm_f32x4_abs(v), wasm_f32x4_splat(kDcFlushBelow))); }
#else
struct V {
  float x[4];
};
inline V splat(float s) { return {{s, s, s, s}}; }
inline V load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
inline void store(float* p, V v) {
  for (int k = 0; k < 4; ++k) p[k] = v.x[k];
}
inline V mul(V a, V b) { return {{a.x[0] * b.x[0], a.x[1] * b.x[1], a.x[2] * b.x[2], a.x[3] * b.x[3]}}; }
inline V add(V a, V b) { return {{a.x[0] + b.x[0], a.x[1] + b.x[1], a.x[2] + b.x[2], a.x[3] + b.x[3]}}; }
inline V shift1(V v) { return {{0.0f, v.x[0], v.x[1], v.x[2]}}; }
inline V shift2(V v) { return {{0.0f, 0.0f, v.x[0], v.x[1]}}; }
inline V last(V v) { return splat(v.x[3]); }
inline float lane3(V v) { return v.x[3]; }
inline V flush(V v) {
  for (float& s : v.x)
    if (!(std::fabs(s) >= kDcFlushBelow)) s = 0.0f;
  return v;
}
#endif

}  // namespace dc_detail

// One block: d[0..16) in, the flushed outputs to out[0..16); returns the
// flushed last output, the next block's Y.
inline float dc_block(const DcBlocker& c, const float* d, float y, float* out) {
  using namespace dc_detail;
  const V g = splat(c.g), r1 = splat(c.r[1]), r2 = splat(c.r[2]);
  V part[4];
  for (std::size_t m = 0; m < 4; ++m) {
    const V u = mul(g, load(d + 4 * m));
    const V a = add(u, mul(r1, shift1(u)));
    const V own = add(a, mul(r2, shift2(a)));
    part[m] = m == 0 ? own : add(own, mul(load(c.r + 1), last(part[m - 1])));
  }
  const V carried = splat(y);
  for (std::size_t m = 0; m < 4; ++m) store(out + 4 * m, flush(add(part[m], mul(load(c.r + 4 * m + 1), carried))));
  // The same operations as the last lane above, off the vector path, so
  // that the next block waits for one multiply and one add only.
  const float next = lane3(part[3]) + c.r[kDcBlock] * y;
  return std::fabs(next) < kDcFlushBelow ? 0.0f : next;
}

// A block without input: the same bits as dc_block on zeros (its own part
// is +0, and +0 + x is x; the flush removes the sign of a zero).
inline float dc_decay(const DcBlocker& c, float y, float* out) {
  using namespace dc_detail;
  const V carried = splat(y);
  for (std::size_t m = 0; m < 4; ++m) store(out + 4 * m, flush(mul(load(c.r + 4 * m + 1), carried)));
  const float next = c.r[kDcBlock] * y;
  return std::fabs(next) < kDcFlushBelow ? 0.0f : next;
}

}  // namespace spkdrv::audio
