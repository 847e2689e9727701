// Vector kernels of dense retrieval: unit normalisation, squared distance,
// symmetric int8 quantisation of a query, the int8 dot product and the
// estimated distance of a stored int8 row to a quantised query. Each kernel
// picks its AVX2 or portable form at run time from the processor flags,
// read once per process; integer results are identical on both forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mem/pod_column.h"

namespace pelnar::ann {

// Whether the AVX2 kernels run (the processor reports AVX2).
bool use_avx2();

// Scales `v` in place to unit length (a true division by the length);
// leaves it unchanged when its sum of squares is not positive.
void normalize(std::span<float> v);
// Sum of (a_j - b_j)^2 over the common length.
float l2_sq(std::span<const float> a, std::span<const float> b);
// Sum of squares.
float sum_sq(std::span<const float> v);

namespace portable {
float sum_sq(std::span<const float> v);
float l2_sq(std::span<const float> a, std::span<const float> b);
// Exact sum of products over whole 8-byte blocks of `len`.
int32_t dot_i8(const int8_t* a, const int8_t* b, size_t len);
}  // namespace portable

namespace avx2 {
float sum_sq(std::span<const float> v);
float l2_sq(std::span<const float> a, std::span<const float> b);
// Exact sum of products over whole 16-byte blocks of `len`.
int32_t dot_i8(const int8_t* a, const int8_t* b, size_t len);
}  // namespace avx2

// The int8 dot product over `len` bytes, a multiple of 16.
int32_t dot_i8(const int8_t* a, const int8_t* b, size_t len);
// The int8 dot product over any length (whole blocks, then byte by byte).
int32_t dot_i8_any(const int8_t* a, const int8_t* b, size_t len);

// A quantised query: `padded_dim` codes, its scale and estimated squared length.
struct QuantQuery {
  std::vector<int8_t> codes;
  float scale = 0.0f;
  float norm_sq = 0.0f;
};

// The symmetric int8 code of one component: q * inv rounded half away from
// zero, saturated (NaN gives 0) and clamped to [-127, 127].
int8_t quantize_component(float q, float inv);
// The largest |q_j| over `q`, NaN passed over.
float max_abs(std::span<const float> q);

// Rows stored as signed 8-bit codes with a scale and squared length per row.
struct QuantMatrix {
  mem::PodColumn<float> scales;
  mem::PodColumn<float> norms_sq;
  mem::PodColumn<int8_t> codes;
  uint64_t dim = 0;
  uint64_t padded_dim = 0;

  size_t rows() const { return scales.size(); }
  const int8_t* row(size_t p) const { return codes.data() + p * padded_dim; }

  // Quantises the first `dim` components of `query` into `padded_dim` codes.
  static QuantQuery quantize_query(uint64_t dim, uint64_t padded_dim, std::span<const float> query);

  // Estimated squared distance of row p to `q`:
  // (norms_sq[p] + Q) - dot * ((scales[p] + scales[p]) * s_q).
  float estimated_distance(size_t p, const QuantQuery& q) const;
};

// `dim` rounded up to a multiple of 16.
uint64_t padded_dim_of(uint64_t dim);

}  // namespace pelnar::ann
