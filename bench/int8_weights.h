// Bench-side int8 weights: the system itself never quantises weights. Each row
// gets the activations' own per-row symmetric rule (scale amax / 127), and the
// exact row sums the unsigned-activation kernels need.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "encoder/gemm_i8.h"

namespace pelnar::bench {

inline encoder::gemm_i8::Int8Matrix quantize_weights(std::span<const float> w, size_t n, size_t k) {
  encoder::gemm_i8::Int8Matrix m;
  m.rows = n;
  m.cols = k;
  m.values.resize(n * k);
  m.scales.resize(n);
  m.row_sums.resize(n);
  for (size_t j = 0; j < n; ++j) {
    m.scales[j] = encoder::gemm_i8::quantize_row(&w[j * k], k, &m.values[j * k]);
    int64_t s = 0;
    for (size_t c = 0; c < k; ++c) s += m.values[j * k + c];
    m.row_sums[j] = static_cast<int32_t>(s);
  }
  return m;
}

}  // namespace pelnar::bench
