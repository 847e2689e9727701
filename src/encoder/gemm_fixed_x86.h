// The AVX-512 blocks of the fixed-order product. Two token rows share one
// 512-bit register: lanes 0-7 hold accumulators a0..a7 of the first row's
// output, lanes 8-15 those of the second row's, so every lane still performs
// its own fused multiply-adds in block order and the combination and tail are
// those of the scalar fixed order.
#pragma once

#include <cstddef>

namespace pelnar::encoder::forward::fixed_x86 {

#if defined(__x86_64__)
// Whether the processor and the operating system support AVX-512 F.
bool have_avx512();

// Outputs [r0, r1) x [j0, j1) of y = x * W^T (y has n columns).
void block_avx512(const float* x, size_t k, const float* w, size_t n, float* y, size_t r0, size_t r1, size_t j0,
                  size_t j1);
#endif

}  // namespace pelnar::encoder::forward::fixed_x86
