/*
 * Does the float and int8 arithmetic behind nearest-neighbour scoring. The unqualified sum_sq,
 * l2_sq and dot_i8 pick an AVX2 or portable body through use_avx2, and normalize builds on sum_sq.
 * For int8 scoring, quantize_query turns a float query into codes, a scale and a squared length,
 * which estimated_distance combines with a stored row through dot_i8. Both float forms add in the
 * same lane order, so a change to one needs the same change in the other.
 */
#include "ann/kernels.h"

#include <immintrin.h>

#include <cmath>
#include <limits>

#include "encoder/cpu.h"

namespace pelnar::ann {

bool use_avx2() {
  static const bool on = encoder::gemm_i8::features_from(encoder::gemm_i8::cpu_flags()).avx2;
  return on;
}

namespace portable {

// In whole blocks, element j goes to partial sum j % 8; the partials are then added from 0 to 7
// before the tail. Float rounding depends on order, so this mirrors the AVX2 register and
// hsum_first_to_last.
float sum_sq(std::span<const float> v) {
  const size_t n = v.size();
  float part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    for (int l = 0; l < 8; ++l) part[l] += v[j + l] * v[j + l];
  }
  float s = 0.0f;
  for (int l = 0; l < 8; ++l) s += part[l];
  for (; j < n; ++j) s += v[j] * v[j];
  return s;
}

float l2_sq(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  float part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    for (int l = 0; l < 8; ++l) {
      const float d = a[j + l] - b[j + l];
      part[l] += d * d;
    }
  }
  float s = 0.0f;
  for (int l = 0; l < 8; ++l) s += part[l];
  for (; j < n; ++j) {
    const float d = a[j] - b[j];
    s += d * d;
  }
  return s;
}

// Steps by 8 where the AVX2 form steps by 16, so a len that is not a multiple of 16 can give
// different sums: at 24 this one covers 24 bytes, the other 16.
int32_t dot_i8(const int8_t* a, const int8_t* b, size_t len) {
  int32_t lanes[4] = {0, 0, 0, 0};
  for (size_t j = 0; j + 8 <= len; j += 8) {
    for (int l = 0; l < 4; ++l) {
      lanes[l] += int32_t{a[j + 2 * l]} * b[j + 2 * l] + int32_t{a[j + 2 * l + 1]} * b[j + 2 * l + 1];
    }
  }
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

}  // namespace portable

namespace avx2 {

__attribute__((target("avx2"))) static float hsum_first_to_last(__m256 acc) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  float s = 0.0f;
  for (float x : lanes) s += x;
  return s;
}

__attribute__((target("avx2"))) float sum_sq(std::span<const float> v) {
  const size_t n = v.size();
  const float* p = v.data();
  __m256 acc = _mm256_setzero_ps();
  size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    for (int b = 0; b < 4; ++b) {
      const __m256 x = _mm256_loadu_ps(p + j + 8 * b);
      acc = _mm256_add_ps(acc, _mm256_mul_ps(x, x));
    }
  }
  for (; j + 8 <= n; j += 8) {
    const __m256 x = _mm256_loadu_ps(p + j);
    acc = _mm256_add_ps(acc, _mm256_mul_ps(x, x));
  }
  float s = hsum_first_to_last(acc);
  for (; j < n; ++j) s += p[j] * p[j];
  return s;
}

__attribute__((target("avx2"))) float l2_sq(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  __m256 acc = _mm256_setzero_ps();
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a.data() + j), _mm256_loadu_ps(b.data() + j));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
  }
  float s = hsum_first_to_last(acc);
  for (; j < n; ++j) {
    const float d = a[j] - b[j];
    s += d * d;
  }
  return s;
}

__attribute__((target("avx2"))) int32_t dot_i8(const int8_t* a, const int8_t* b, size_t len) {
  __m256i acc = _mm256_setzero_si256();
  for (size_t j = 0; j + 16 <= len; j += 16) {
    const __m256i x = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j)));
    const __m256i y = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j)));
    // madd adds two neighbouring 16-bit products into one 32-bit lane; even twice -128 * -128 is
    // only 32768. The total fits int32 while len is below 131072.
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(x, y));
  }
  alignas(32) int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  int32_t s = 0;
  for (int32_t x : lanes) s += x;
  return s;
}

}  // namespace avx2

float sum_sq(std::span<const float> v) { return use_avx2() ? avx2::sum_sq(v) : portable::sum_sq(v); }

float l2_sq(std::span<const float> a, std::span<const float> b) {
  return use_avx2() ? avx2::l2_sq(a, b) : portable::l2_sq(a, b);
}

void normalize(std::span<float> v) {
  if (v.empty()) return;
  const float s = sum_sq(v);
  // The negated test makes a NaN sum return here as well as a zero one.
  if (!(s > 0.0f)) return;
  const float r = std::sqrt(s);
  for (float& x : v) x = x / r;
}

int32_t dot_i8(const int8_t* a, const int8_t* b, size_t len) {
  return use_avx2() ? avx2::dot_i8(a, b, len) : portable::dot_i8(a, b, len);
}

int32_t dot_i8_any(const int8_t* a, const int8_t* b, size_t len) {
  // For len 37, dot_i8 takes 32 bytes and the loop the last 5.
  const size_t whole = len - len % 16;
  int32_t s = dot_i8(a, b, whole);
  for (size_t j = whole; j < len; ++j) s += int32_t{a[j]} * b[j];
  return s;
}

uint64_t padded_dim_of(uint64_t dim) { return (dim + 15) / 16 * 16; }

float max_abs(std::span<const float> q) {
  float m = 0.0f;
  for (float x : q) {
    if (std::isnan(x)) continue;
    const float a = std::fabs(x);
    if (a > m) m = a;
  }
  return m;
}

int8_t quantize_component(float q, float inv) {
  const float x = std::round(q * inv);
  // NaN also arises from 0 times an infinite inv, when the largest component is tiny. The limits
  // come before the cast because converting an out-of-range float to int8 is undefined.
  if (std::isnan(x)) return 0;
  if (x >= 127.0f) return 127;
  if (x <= -127.0f) return -127;
  return static_cast<int8_t>(x);
}

// For {0.5, -1, 0.25}, m is 1 and inv 127, so the codes are 64, -127 and 32, e is 21249 and
// norm_sq about 1.317 against a true 1.3125.
QuantQuery QuantMatrix::quantize_query(uint64_t dim, uint64_t padded_dim, std::span<const float> query) {
  QuantQuery out;
  out.codes.assign(static_cast<size_t>(padded_dim), 0);
  const size_t d = static_cast<size_t>(std::min<uint64_t>({dim, padded_dim, query.size()}));
  const float m = max_abs(query.first(d));
  // A zero, empty or all-NaN query keeps scale and norm_sq at 0, which avoids a division by 0.
  if (m == 0.0f) return out;
  const float inv = 127.0f / m;
  out.scale = m / 127.0f;
  int64_t e = 0;
  for (size_t j = 0; j < d; ++j) {
    const int8_t c = quantize_component(query[j], inv);
    out.codes[j] = c;
    e += int64_t{c} * c;
  }
  out.norm_sq = (out.scale * out.scale) * static_cast<float>(e);
  return out;
}

// Expands |a - b|^2 into |a|^2 + |b|^2 - 2ab. `q` must hold at least this matrix's padded_dim
// codes, as that many are read. The result is not clamped, so rounding can take it slightly below
// 0.
float QuantMatrix::estimated_distance(size_t p, const QuantQuery& q) const {
  const float t = scales[p] + scales[p];
  const float u = t * q.scale;
  const float v = static_cast<float>(dot_i8(row(p), q.codes.data(), static_cast<size_t>(padded_dim))) * u;
  return (norms_sq[p] + q.norm_sq) - v;
}

}  // namespace pelnar::ann
