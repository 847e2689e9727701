#include "encoder/gemm_fixed_x86.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "encoder/cpu.h"

#define PELNAR_TARGET_AVX512F __attribute__((target("avx512f,avx2,fma")))

namespace pelnar::encoder::forward::fixed_x86 {

namespace {

// Row pairs per tile and output columns per tile: 24 accumulators, six
// pair registers and one weight register.
constexpr size_t kPairs = 6;
constexpr size_t kCols = 4;
// Blocks of eight columns of k per pass over a tile: the tile's packed rows
// for one pass (kPairs x 64 x 64 bytes) stay in the level-1 cache while the
// weight rows stream past. Between passes a tile's accumulators are parked in
// memory exactly as they are, so the lanes' order of operations is untouched.
constexpr size_t kChunkBlocks = 64;
// Floats parked per column tile.
constexpr size_t kParked = kPairs * kCols * 16;

// Zero-masked extracts: the plain ones start from an undefined register,
// which GCC 12 reports as uninitialised.
PELNAR_TARGET_AVX512F inline __m256 half512(__m512 v, int upper) {
  const __m512d d = _mm512_castps_pd(v);
  return _mm256_castpd_ps(upper ? _mm512_maskz_extractf64x4_pd(0xF, d, 1) : _mm512_maskz_extractf64x4_pd(0xF, d, 0));
}

// Finishes one row of up to four outputs from their 8-lane accumulators:
// ((a0 + a4) + (a1 + a5)) + ((a2 + a6) + (a3 + a7)) for four outputs at once
// (the upper half added to the lower gives a_r + a_(r+4), two horizontal adds
// pair those up in that order), then the k mod 8 tail columns fused in order.
template <int C>
PELNAR_TARGET_AVX512F inline void finish_row(__m256 a0, __m256 a1, __m256 a2, __m256 a3, const float* xr, size_t k,
                                             const float* w, float* out) {
  const __m128 s0 = _mm_add_ps(_mm256_castps256_ps128(a0), _mm256_extractf128_ps(a0, 1));
  const __m128 s1 = C > 1 ? _mm_add_ps(_mm256_castps256_ps128(a1), _mm256_extractf128_ps(a1, 1)) : _mm_setzero_ps();
  const __m128 s2 = C > 2 ? _mm_add_ps(_mm256_castps256_ps128(a2), _mm256_extractf128_ps(a2, 1)) : _mm_setzero_ps();
  const __m128 s3 = C > 3 ? _mm_add_ps(_mm256_castps256_ps128(a3), _mm256_extractf128_ps(a3, 1)) : _mm_setzero_ps();
  const __m128 sums = _mm_hadd_ps(_mm_hadd_ps(s0, s1), _mm_hadd_ps(s2, s3));
  const size_t tail = k & ~size_t{7};
  if (tail == k && C == 4) {
    _mm_storeu_ps(out, sums);
    return;
  }
  alignas(16) float l[4];
  _mm_store_ps(l, sums);
#pragma GCC unroll 4
  for (int c = 0; c < C; ++c) {
    const float* wr = w + c * k;
    __m128 v = _mm_set_ss(l[c]);
    for (size_t i = tail; i < k; ++i) v = _mm_fmadd_ss(_mm_set_ss(xr[i]), _mm_set_ss(wr[i]), v);
    out[c] = _mm_cvtss_f32(v);
  }
}

// P row pairs x C columns over blocks [b0, b1) of k. `xp` holds the pairs
// packed block by block: pair p, block b at xp[p * pair_stride + 16 * b],
// first row's eight values, then the second row's. `x` is the first row of
// the tile in the unpacked rows (for the tail columns). A pass that does not
// start at block 0 resumes from the accumulators parked in `parked`; one
// that does not reach the last block parks them there.
template <int P, int C>
PELNAR_TARGET_AVX512F void tile_pairs(const float* xp, size_t pair_stride, const float* x, size_t k, const float* w,
                                      size_t n, float* y, size_t b0, size_t b1, float* parked) {
  const size_t blocks = k / 8;
  __m512 acc[P][C];
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) acc[p][c] = b0 == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps(parked + 16 * (p * C + c));
  for (size_t b = b0; b < b1; ++b) {
    __m512 xv[P];
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) xv[p] = _mm512_loadu_ps(xp + p * pair_stride + 16 * b);
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
      // The block's eight weights in both halves.
      const __m512 wv = _mm512_castpd_ps(
          _mm512_maskz_broadcast_f64x4(0xFF, _mm256_castps_pd(_mm256_loadu_ps(w + c * k + 8 * b))));
#pragma GCC unroll 8
      for (int p = 0; p < P; ++p) acc[p][c] = _mm512_fmadd_ps(xv[p], wv, acc[p][c]);
    }
  }
  if (b1 < blocks) {
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
      for (int c = 0; c < C; ++c) _mm512_storeu_ps(parked + 16 * (p * C + c), acc[p][c]);
    return;
  }
  const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p)
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      const size_t r = 2 * p + h;
      finish_row<C>(half512(acc[p][0], h), C > 1 ? half512(acc[p][C > 1 ? 1 : 0], h) : zero,
                    C > 2 ? half512(acc[p][C > 2 ? 2 : 0], h) : zero, C > 3 ? half512(acc[p][C > 3 ? 3 : 0], h) : zero,
                    x + r * k, k, w, y + r * n);
    }
}

// One unpaired row x C columns in 256-bit registers.
template <int C>
PELNAR_TARGET_AVX512F void tile_row(const float* x, size_t k, const float* w, float* y) {
  const size_t blocks = k / 8;
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  for (size_t b = 0; b < blocks; ++b) {
    const __m256 xv = _mm256_loadu_ps(x + 8 * b);
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) acc[c] = _mm256_fmadd_ps(xv, _mm256_loadu_ps(w + c * k + 8 * b), acc[c]);
  }
  finish_row<C>(acc[0], acc[1], acc[2], acc[3], x, k, w, y);
}

// P row pairs across columns [j0, j1), pass by pass over k.
template <int P>
PELNAR_TARGET_AVX512F void pairs_across(const float* xp, size_t pair_stride, const float* x, size_t k, const float* w,
                                        size_t n, float* y, size_t j0, size_t j1, float* parked) {
  const size_t blocks = k / 8;
  for (size_t b0 = 0;; b0 += kChunkBlocks) {
    const size_t b1 = std::min(blocks, b0 + kChunkBlocks);
    size_t j = j0;
    float* park = parked;
    for (; j + kCols <= j1; j += kCols, park += kParked)
      tile_pairs<P, 4>(xp, pair_stride, x, k, w + j * k, n, y + j, b0, b1, park);
    switch (j1 - j) {
      case 3: tile_pairs<P, 3>(xp, pair_stride, x, k, w + j * k, n, y + j, b0, b1, park); break;
      case 2: tile_pairs<P, 2>(xp, pair_stride, x, k, w + j * k, n, y + j, b0, b1, park); break;
      case 1: tile_pairs<P, 1>(xp, pair_stride, x, k, w + j * k, n, y + j, b0, b1, park); break;
      default: break;
    }
    if (b1 == blocks) break;
  }
}

PELNAR_TARGET_AVX512F void row_across(const float* x, size_t k, const float* w, float* y, size_t j0, size_t j1) {
  size_t j = j0;
  for (; j + kCols <= j1; j += kCols) tile_row<4>(x, k, w + j * k, y + j);
  switch (j1 - j) {
    case 3: tile_row<3>(x, k, w + j * k, y + j); break;
    case 2: tile_row<2>(x, k, w + j * k, y + j); break;
    case 1: tile_row<1>(x, k, w + j * k, y + j); break;
    default: break;
  }
}

}  // namespace

bool have_avx512() {
  static const bool yes = gemm_i8::features_from(gemm_i8::cpu_flags()).avx512f;
  return yes;
}

PELNAR_TARGET_AVX512F void block_avx512(const float* x, size_t k, const float* w, size_t n, float* y, size_t r0,
                                        size_t r1, size_t j0, size_t j1) {
  const size_t blocks = k / 8;
  const size_t pairs = (r1 - r0) / 2;
  // The block's row pairs packed once, reused by every column tile. The
  // buffer belongs to the pool thread and only grows.
  thread_local std::vector<float> packed;
  const size_t pair_stride = 16 * blocks;
  // 16 floats of slack so the pairs can start on a 64-byte line: a register
  // load then never straddles two lines.
  if (packed.size() < pairs * pair_stride + 16) packed.resize(pairs * pair_stride + 16);
  float* const base =
      packed.data() + ((64 - reinterpret_cast<uintptr_t>(packed.data()) % 64) % 64) / sizeof(float);
  thread_local std::vector<float> parked;
  const size_t col_tiles = (j1 - j0 + kCols - 1) / kCols;
  if (blocks > kChunkBlocks && parked.size() < col_tiles * kParked) parked.resize(col_tiles * kParked);
  for (size_t p = 0; p < pairs; ++p) {
    const float* a = x + (r0 + 2 * p) * k;
    const float* b = a + k;
    float* dst = base + p * pair_stride;
    for (size_t blk = 0; blk < blocks; ++blk) {
      _mm256_storeu_ps(dst + 16 * blk, _mm256_loadu_ps(a + 8 * blk));
      _mm256_storeu_ps(dst + 16 * blk + 8, _mm256_loadu_ps(b + 8 * blk));
    }
  }
  size_t p = 0;
  for (; p + kPairs <= pairs; p += kPairs)
    pairs_across<kPairs>(base + p * pair_stride, pair_stride, x + (r0 + 2 * p) * k, k, w, n,
                         y + (r0 + 2 * p) * n, j0, j1, parked.data());
  const float* xp = base + p * pair_stride;
  const float* xr = x + (r0 + 2 * p) * k;
  float* yr = y + (r0 + 2 * p) * n;
  switch (pairs - p) {
    case 5: pairs_across<5>(xp, pair_stride, xr, k, w, n, yr, j0, j1, parked.data()); break;
    case 4: pairs_across<4>(xp, pair_stride, xr, k, w, n, yr, j0, j1, parked.data()); break;
    case 3: pairs_across<3>(xp, pair_stride, xr, k, w, n, yr, j0, j1, parked.data()); break;
    case 2: pairs_across<2>(xp, pair_stride, xr, k, w, n, yr, j0, j1, parked.data()); break;
    case 1: pairs_across<1>(xp, pair_stride, xr, k, w, n, yr, j0, j1, parked.data()); break;
    default: break;
  }
  if ((r1 - r0) % 2 == 1) row_across(x + (r1 - 1) * k, k, w, y + (r1 - 1) * n, j0, j1);
}

}  // namespace pelnar::encoder::forward::fixed_x86

#endif
