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
#endif

}  // namespace pelnar::encoder::gemm_i8::x86
