#include "kernels.h"

#include "pcm.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define SPKDRV_AVX2_KERNELS 1
#endif

namespace spkdrv::audio {

namespace {

// ---- portable: dc_blocker.h's and pcm.h's own code ----

float dc_blocks_portable(const DcBlocker& c, const float* d, std::size_t blocks, float y, float* out) {
  for (std::size_t b = 0; b < blocks; ++b) y = dc_block(c, d + b * kDcBlock, y, out + b * kDcBlock);
  return y;
}

void add_step_portable(float* dst, const float* row, const float* next, float h, float ht) {
  for (std::size_t j = 0; j < kStepTaps; ++j) dst[j] += h * row[j] + ht * (next[j] - row[j]);
}

constexpr Kernels kPortable = {"portable", dc_blocks_portable, add_step_portable, to_pcm16_portable};

#if SPKDRV_AVX2_KERNELS

// ---- AVX2: two groups of four in each register ----
//
// The blocker's block is dc_block's: lanes 0-3 of a register hold one group
// of four samples and lanes 4-7 the next, so the in-group shifts are AVX2's
// shifts within each 128-bit half. The carry from group to group adds r^k
// times the last lane of the group before, as dc_block does; the group in
// the other half adds 0 times that lane, which changes nothing but the sign
// of a zero, and every zero loses its sign in the flush.

#define SPKDRV_AVX2 __attribute__((target("avx2")))

SPKDRV_AVX2 inline __m256 shift1(__m256 v) { return _mm256_castsi256_ps(_mm256_slli_si256(_mm256_castps_si256(v), 4)); }
SPKDRV_AVX2 inline __m256 shift2(__m256 v) { return _mm256_castsi256_ps(_mm256_slli_si256(_mm256_castps_si256(v), 8)); }
// Lane k in every lane.
SPKDRV_AVX2 inline __m256 lane(__m256 v, int k) { return _mm256_permutevar8x32_ps(v, _mm256_set1_epi32(k)); }
SPKDRV_AVX2 inline __m256 flush(__m256 v) {
  const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
  return _mm256_and_ps(v, _mm256_cmp_ps(magnitude, _mm256_set1_ps(kDcFlushBelow), _CMP_GE_OQ));
}

// A register's two groups' own parts (dc_block's `own`).
SPKDRV_AVX2 inline __m256 own_part(__m256 g, __m256 r1, __m256 r2, const float* p) {
  const __m256 u = _mm256_mul_ps(g, _mm256_loadu_ps(p));
  const __m256 a = _mm256_add_ps(u, _mm256_mul_ps(r1, shift1(u)));
  return _mm256_add_ps(a, _mm256_mul_ps(r2, shift2(a)));
}

SPKDRV_AVX2 float dc_blocks_avx2(const DcBlocker& c, const float* d, std::size_t blocks, float y, float* out) {
  const __m256 g = _mm256_set1_ps(c.g), r1 = _mm256_set1_ps(c.r[1]), r2 = _mm256_set1_ps(c.r[2]);
  // r^1 to r^4 in the high half (zeros below), and in the low half.
  const __m256 r14_high = _mm256_set_ps(c.r[4], c.r[3], c.r[2], c.r[1], 0, 0, 0, 0);
  const __m256 r14_low = _mm256_set_ps(0, 0, 0, 0, c.r[4], c.r[3], c.r[2], c.r[1]);
  const __m256 r_lo = _mm256_loadu_ps(c.r + 1), r_hi = _mm256_loadu_ps(c.r + 9);
  const float r16 = c.r[kDcBlock];
  for (std::size_t b = 0; b < blocks; ++b, d += kDcBlock, out += kDcBlock) {
    // Groups 0 and 1, then 2 and 3 (group 2 from group 1's last lane, group
    // 3 from group 2's).
    const __m256 own_a = own_part(g, r1, r2, d), own_b = own_part(g, r1, r2, d + 8);
    const __m256 part_a = _mm256_add_ps(own_a, _mm256_mul_ps(r14_high, lane(own_a, 3)));
    const __m256 half_b = _mm256_add_ps(own_b, _mm256_mul_ps(r14_low, lane(part_a, 7)));
    const __m256 part_b = _mm256_add_ps(half_b, _mm256_mul_ps(r14_high, lane(half_b, 3)));
    const __m256 carried = _mm256_set1_ps(y);
    _mm256_storeu_ps(out, flush(_mm256_add_ps(part_a, _mm256_mul_ps(r_lo, carried))));
    _mm256_storeu_ps(out + 8, flush(_mm256_add_ps(part_b, _mm256_mul_ps(r_hi, carried))));
    const float next = _mm256_cvtss_f32(lane(part_b, 7)) + r16 * y;
    // A branch, not a blend (the empty statement keeps the compiler from
    // making one): it keeps the test off the chain from block to block.
    y = next;
    if (std::fabs(next) < kDcFlushBelow) [[unlikely]] {
      __asm__ volatile("");
      y = 0.0f;
    }
  }
  return y;
}

SPKDRV_AVX2 void add_step_avx2(float* dst, const float* row, const float* next, float h, float ht) {
  const __m256 vh = _mm256_set1_ps(h), vht = _mm256_set1_ps(ht);
  for (std::size_t j = 0; j < kStepTaps; j += 8) {
    const __m256 r = _mm256_loadu_ps(row + j);
    const __m256 step = _mm256_add_ps(_mm256_mul_ps(vh, r), _mm256_mul_ps(vht, _mm256_sub_ps(_mm256_loadu_ps(next + j), r)));
    _mm256_storeu_ps(dst + j, _mm256_add_ps(_mm256_loadu_ps(dst + j), step));
  }
}

// pcm16_sample on eight lanes.
SPKDRV_AVX2 inline __m256i pcm16_eight(__m256i bits) {
  const __m256 x = _mm256_castsi256_ps(bits);
  const __m256 v = _mm256_min_ps(
      _mm256_max_ps(_mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(32767.0f)), _mm256_set1_ps(32768.5f)),
                    _mm256_setzero_ps()),
      _mm256_set1_ps(65535.0f));
  return _mm256_sub_epi32(_mm256_cvttps_epi32(v), _mm256_set1_epi32(32768));
}

SPKDRV_AVX2 void to_pcm16_avx2(const float* in, std::size_t n, std::int16_t* out) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 8));
    // Silence (+0.0 throughout) becomes zeros without the arithmetic.
    __m256i pcm = _mm256_setzero_si256();
    const __m256i any = _mm256_or_si256(a, b);
    if (_mm256_testz_si256(any, any) == 0) {
      // The pack works within each half: a0-3 b0-3 a4-7 b4-7, put in order.
      const __m256i packed = _mm256_packs_epi32(pcm16_eight(a), pcm16_eight(b));
      pcm = _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), pcm);
  }
  to_pcm16_portable(in + i, n - i, out + i);
}

constexpr Kernels kAvx2 = {"avx2", dc_blocks_avx2, add_step_avx2, to_pcm16_avx2};

#endif

struct Variants {
  const Kernels* list[2] = {};
  std::size_t count = 0;
  Variants() {
    list[count++] = &kPortable;
#if SPKDRV_AVX2_KERNELS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) list[count++] = &kAvx2;
#endif
  }
};

const Variants& variants() {
  static const Variants v;
  return v;
}

}  // namespace

const Kernels& kernels() {
  static const Kernels& chosen = *variants().list[variants().count - 1];
  return chosen;
}

const Kernels* const* kernel_variants(std::size_t& count) {
  count = variants().count;
  return variants().list;
}

void to_pcm16(const float* in, std::size_t n, std::int16_t* out) { kernels().to_pcm16(in, n, out); }

}  // namespace spkdrv::audio
