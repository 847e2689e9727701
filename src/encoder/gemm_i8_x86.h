// The x86-64 int8 tile kernels (AVX-512 VNNI, AVX-VNNI, AVX2), each compiled
// for its own instruction set with function target attributes; callers pick
// a family only when the processor has its features.
#pragma once

#include "encoder/gemm_i8.h"

namespace pelnar::encoder::gemm_i8::x86 {

#if defined(__x86_64__)
// Descriptors of the three x86 families (4x4, 2x4 and 2x4 tiles).
const Int8Kernel& avx512_vnni_kernel();
const Int8Kernel& avx_vnni_kernel();
const Int8Kernel& avx2_madd_kernel();

// Activation quantisation of codes [0, k8) of a row whose scale s (> 0) is
// known, k8 a multiple of 8: the same operations as the portable loop, eight
// values at a time. Requires AVX2.
void quantize_avx2(const float* x, size_t k8, float s, int8_t* codes);
// The largest |x| over [0, k8), NaN passed over, k8 a multiple of 8.
float amax_avx2(const float* x, size_t k8);
#endif

}  // namespace pelnar::encoder::gemm_i8::x86
