#include "encoder/gemm_i8_x86.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

// Each kernel keeps one vector accumulator per output of its tile for the
// whole k loop: every activation vector loaded serves N weight rows and every
// weight vector serves M activation rows. The vector loop covers the largest
// multiple of its step not above k; a scalar loop with the same arithmetic
// covers the rest. Sums wrap modulo 2^32, so the order in which lanes are
// added does not matter.
#define PELNAR_TARGET_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512vnni")))
#define PELNAR_TARGET_AVX_VNNI __attribute__((target("avx2,avxvnni")))
#define PELNAR_TARGET_AVX2 __attribute__((target("avx2")))

namespace pelnar::encoder::gemm_i8::x86 {

namespace {

// Asks for the cache line `offset` bytes past `p`: the next tile's weight
// rows, which may lie past the matrix (a prefetch never faults, and the
// address is formed as an integer).
inline void fetch_ahead(const int8_t* p, size_t offset) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + offset), _MM_HINT_T0);
}

inline uint32_t u32(int32_t v) { return static_cast<uint32_t>(v); }

// Scalar rest of an unsigned-activation dot product: (code + 128) * weight.
inline uint32_t rest_unsigned(const int8_t* a, const int8_t* b, size_t from, size_t k) {
  uint32_t s = 0;
  for (size_t i = from; i < k; ++i) s += u32((int32_t{a[i]} + 128) * int32_t{b[i]});
  return s;
}

inline uint32_t rest_signed(const int8_t* a, const int8_t* b, size_t from, size_t k) {
  uint32_t s = 0;
  for (size_t i = from; i < k; ++i) s += u32(int32_t{a[i]} * int32_t{b[i]});
  return s;
}

PELNAR_TARGET_AVX2 inline uint32_t lanes_sum256(__m256i v) {
  const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i t = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  const __m128i u = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
  return u32(_mm_cvtsi128_si32(u));
}

// acc + the VEX VPDPBUSD of a (unsigned bytes) and b (signed bytes). Written
// out because GCC 12 copies every accumulator around the intrinsic's
// instruction, and spills some, on each step of the k loop.
PELNAR_TARGET_AVX_VNNI inline __m256i dpbusd_vex(__m256i acc, __m256i a, __m256i b) {
  asm("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(a), "xm"(b));
  return acc;
}

// The lane sums of four vectors at once: {sum v0, sum v1, sum v2, sum v3}.
PELNAR_TARGET_AVX2 inline __m128i lanes_sum4(__m256i v0, __m256i v1, __m256i v2, __m256i v3) {
  const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(v0, v1), _mm256_hadd_epi32(v2, v3));
  return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// Folds a 512-bit accumulator to 256 bits. Zero-masked extracts: the plain
// ones start from an undefined register, which GCC 12 reports as
// uninitialised.
PELNAR_TARGET_AVX512_VNNI inline __m256i fold512(__m512i v) {
  return _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xF, v, 0), _mm512_maskz_extracti64x4_epi64(0xF, v, 1));
}

// Stores the N sums of one tile row (four at once when N is 4), each
// completed by the scalar rest over codes [done, k). The accumulators are
// taken by value so they can stay in registers through the k loop.
template <int N, class Rest>
PELNAR_TARGET_AVX2 inline void store_row(__m256i v0, __m256i v1, __m256i v2, __m256i v3, const int8_t* a,
                                         const int8_t* b, size_t done, size_t k, int32_t* out, Rest rest) {
  static_assert(N == 4 || N == 1);
  if constexpr (N == 4) {
    const __m128i sums = lanes_sum4(v0, v1, v2, v3);
    if (done == k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), sums);
      return;
    }
    alignas(16) uint32_t l[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), sums);
    for (int c = 0; c < 4; ++c) out[c] = static_cast<int32_t>(l[c] + rest(a, b + c * k, done, k));
  } else {
    out[0] = static_cast<int32_t>(lanes_sum256(v0) + rest(a, b, done, k));
  }
}

// The accumulators of one tile row, column c, or zeros past the tile's width.
#define PELNAR_ROW_ARGS(ROW, FOLD)                                                           \
  FOLD((ROW)[0]), N > 1 ? FOLD((ROW)[N > 1 ? 1 : 0]) : _mm256_setzero_si256(),               \
      N > 2 ? FOLD((ROW)[N > 2 ? 2 : 0]) : _mm256_setzero_si256(),                           \
      N > 3 ? FOLD((ROW)[N > 3 ? 3 : 0]) : _mm256_setzero_si256()
#define PELNAR_SAME(V) (V)

}  // namespace

// ---- AVX-512 VNNI: 64 codes per step, VPDPBUSD on (code ^ 0x80) x weight.

template <int M, int N>
PELNAR_TARGET_AVX512_VNNI void tile_avx512_vnni(const int8_t* a, const int8_t* b, size_t k, int32_t* out,
                                                size_t stride) {
  __m512i acc[M][N];
#pragma GCC unroll 4
  for (int r = 0; r < M; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < N; ++c) acc[r][c] = _mm512_setzero_si512();
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const size_t steps = k / 64;
  for (size_t s = 0; s < steps; ++s) {
    __m512i av[M];
#pragma GCC unroll 4
    for (int r = 0; r < M; ++r) av[r] = _mm512_xor_si512(_mm512_loadu_si512(a + r * k + 64 * s), flip);
#pragma GCC unroll 4
    for (int c = 0; c < N; ++c) {
      fetch_ahead(b, (c + N) * k + 64 * s);
      const __m512i bv = _mm512_loadu_si512(b + c * k + 64 * s);
#pragma GCC unroll 4
      for (int r = 0; r < M; ++r) acc[r][c] = _mm512_dpbusd_epi32(acc[r][c], av[r], bv);
    }
  }
  const size_t done = 64 * steps;
#pragma GCC unroll 4
  for (int r = 0; r < M; ++r)
    store_row<N>(PELNAR_ROW_ARGS(acc[r], fold512), a + r * k, b, done, k, out + r * stride, rest_unsigned);
}

// ---- AVX-VNNI: 32 codes per step, the VEX-encoded VPDPBUSD.

template <int M, int N>
PELNAR_TARGET_AVX_VNNI void tile_avx_vnni(const int8_t* a, const int8_t* b, size_t k, int32_t* out, size_t stride) {
  __m256i acc[M][N];
#pragma GCC unroll 4
  for (int r = 0; r < M; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < N; ++c) acc[r][c] = _mm256_setzero_si256();
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const size_t steps = k / 32;
  // Steps of 32 codes in pairs (a cache line of each row); the weight rows
  // of the next tile are fetched a line per row and pair.
  const size_t pairs = (steps + 1) / 2;
  for (size_t p = 0; p < pairs; ++p) {
#pragma GCC unroll 2
    for (size_t u = 0; u < 2; ++u) {
      const size_t s = 2 * p + u;
      if (s == steps) break;
      __m256i av[M];
#pragma GCC unroll 4
      for (int r = 0; r < M; ++r)
        av[r] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + r * k + 32 * s)), flip);
#pragma GCC unroll 4
      for (int c = 0; c < N; ++c) {
        if (u == 0) fetch_ahead(b, (c + N) * k + 32 * s);
        const __m256i bv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + c * k + 32 * s));
#pragma GCC unroll 4
        for (int r = 0; r < M; ++r) acc[r][c] = dpbusd_vex(acc[r][c], av[r], bv);
      }
    }
  }
  const size_t done = 32 * steps;
#pragma GCC unroll 4
  for (int r = 0; r < M; ++r) store_row<N>(PELNAR_ROW_ARGS(acc[r], PELNAR_SAME), a + r * k, b, done, k, out + r * stride, rest_unsigned);
}

// ---- AVX2: 16 codes per step, both sides widened to 16 bits, VPMADDWD.

template <int M, int N>
PELNAR_TARGET_AVX2 void tile_avx2_madd(const int8_t* a, const int8_t* b, size_t k, int32_t* out, size_t stride) {
  __m256i acc[M][N];
#pragma GCC unroll 4
  for (int r = 0; r < M; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < N; ++c) acc[r][c] = _mm256_setzero_si256();
  const size_t steps = k / 16;
  for (size_t s = 0; s < steps; ++s) {
    __m256i av[M];
#pragma GCC unroll 4
    for (int r = 0; r < M; ++r)
      av[r] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + r * k + 16 * s)));
#pragma GCC unroll 4
    for (int c = 0; c < N; ++c) {
      const __m256i bv =
          _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + c * k + 16 * s)));
#pragma GCC unroll 4
      for (int r = 0; r < M; ++r) acc[r][c] = _mm256_add_epi32(acc[r][c], _mm256_madd_epi16(av[r], bv));
    }
  }
  const size_t done = 16 * steps;
#pragma GCC unroll 4
  for (int r = 0; r < M; ++r) store_row<N>(PELNAR_ROW_ARGS(acc[r], PELNAR_SAME), a + r * k, b, done, k, out + r * stride, rest_signed);
}

namespace {

// The descriptor slots: full tile, one row of nr, a column of mr, one element.
#define PELNAR_I8_FAMILY(NAME, TARGET, MR, NR)                                                                  \
  TARGET void NAME##_mn(const int8_t* a, size_t, const int8_t* b, size_t, size_t k, int32_t* out, size_t,       \
                        size_t stride) {                                                                        \
    NAME<MR, NR>(a, b, k, out, stride);                                                                         \
  }                                                                                                             \
  TARGET void NAME##_1n(const int8_t* a, size_t, const int8_t* b, size_t, size_t k, int32_t* out, size_t) {     \
    NAME<1, NR>(a, b, k, out, 0);                                                                               \
  }                                                                                                             \
  TARGET void NAME##_m1(const int8_t* a, size_t, const int8_t* b, size_t, size_t k, int32_t* out, size_t,       \
                        size_t stride) {                                                                        \
    NAME<MR, 1>(a, b, k, out, stride);                                                                          \
  }                                                                                                             \
  TARGET void NAME##_11(const int8_t* a, size_t, const int8_t* b, size_t, size_t k, int32_t* out, size_t) {     \
    NAME<1, 1>(a, b, k, out, 0);                                                                                \
  }

PELNAR_I8_FAMILY(tile_avx512_vnni, PELNAR_TARGET_AVX512_VNNI, 4, 4)
PELNAR_I8_FAMILY(tile_avx_vnni, PELNAR_TARGET_AVX_VNNI, 2, 4)
PELNAR_I8_FAMILY(tile_avx2_madd, PELNAR_TARGET_AVX2, 2, 4)

#undef PELNAR_I8_FAMILY

}  // namespace

PELNAR_TARGET_AVX2 float amax_avx2(const float* x, size_t k8) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 m = _mm256_setzero_ps();
  // MAXPS returns its second operand when the first is NaN.
  for (size_t i = 0; i < k8; i += 8) m = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + i), abs_mask), m);
  alignas(32) float l[8];
  _mm256_store_ps(l, m);
  float amax = 0.0f;
  for (float v : l) amax = v > amax ? v : amax;
  return amax;
}

PELNAR_TARGET_AVX2 void quantize_avx2(const float* x, size_t k8, float s, int8_t* codes) {
  const __m256 sv = _mm256_set1_ps(s);
  const __m256 hi = _mm256_set1_ps(127.0f), lo = _mm256_set1_ps(-127.0f);
  const __m256 half = _mm256_set1_ps(0.5f), neg_half = _mm256_set1_ps(-0.5f);
  for (size_t i = 0; i < k8; i += 8) {
    __m256 q = _mm256_div_ps(_mm256_loadu_ps(x + i), sv);
    q = _mm256_and_ps(q, _mm256_cmp_ps(q, q, _CMP_ORD_Q));  // NaN -> 0
    q = _mm256_min_ps(_mm256_max_ps(q, lo), hi);
    __m256i t = _mm256_cvttps_epi32(q);
    const __m256 frac = _mm256_sub_ps(q, _mm256_cvtepi32_ps(t));
    // Compare masks are -1 where true: halves away from zero.
    t = _mm256_sub_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(frac, half, _CMP_GE_OQ)));
    t = _mm256_add_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(frac, neg_half, _CMP_LE_OQ)));
    const __m128i w16 = _mm_packs_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(codes + i), _mm_packs_epi16(w16, w16));
  }
}

const Int8Kernel& avx512_vnni_kernel() {
  static const Int8Kernel k{tile_avx512_vnni_mn, tile_avx512_vnni_1n, tile_avx512_vnni_m1, tile_avx512_vnni_11,
                            4, 4, true};
  return k;
}

const Int8Kernel& avx_vnni_kernel() {
  static const Int8Kernel k{tile_avx_vnni_mn, tile_avx_vnni_1n, tile_avx_vnni_m1, tile_avx_vnni_11, 2, 4, true};
  return k;
}

const Int8Kernel& avx2_madd_kernel() {
  static const Int8Kernel k{tile_avx2_madd_mn, tile_avx2_madd_1n, tile_avx2_madd_m1, tile_avx2_madd_11, 2, 4, false};
  return k;
}

}  // namespace pelnar::encoder::gemm_i8::x86

#endif
