// Matrix products of the forward pass: y = x * W^T with W stored one row per
// output feature. `gemm` checks the operand shapes and runs the back end the
// pass selected. FixedOrder is deterministic: every output is an 8-lane fused
// multiply-add dot product in a fixed order, so a row's result never depends
// on the thread count or on the other rows (AVX-512, AVX2 and portable code
// give the same bits). Blas hands one cblas_sgemm per processor shard to
// OpenBLAS (faster, not bit-reproducible across shapes).
// Int8 runs the int8 kernels over the layer's quantised weights (gemm_i8.h).
// Gpu runs products on a compute device (gemm_gpu.h); a failed product
// retires that back end and is recomputed whole by the BLAS back end.
// Nothing in the system selects a back end other than FixedOrder; tests and
// benchmarks construct the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace pelnar::encoder {

enum class GemmBackend : uint8_t {
  FixedOrder = 0,
  Blas = 1,
  Gpu = 2,
  Int8 = 3,
};

class GpuGemm;

// The back end of one pass and, for Gpu, the GpuGemm it runs on (borrowed).
struct GemmSelector {
  GemmBackend backend = GemmBackend::FixedOrder;
  GpuGemm* gpu = nullptr;

  GemmSelector(GemmBackend b) : backend(b) {}  // NOLINT: a plain back end converts
  explicit GemmSelector(GpuGemm& g) : backend(GemmBackend::Gpu), gpu(&g) {}
  bool operator==(GemmBackend b) const { return backend == b; }
};

// The back end's name in trace lines.
std::string_view backend_name(GemmBackend backend);

namespace gemm_i8 {
struct Int8Matrix;
}

namespace forward {

// Checks shapes (rows = y.size() / n) and runs the selected back end. `w_i8`
// is the layer's int8 matrix for this product, or null; only Int8 reads it.
Result<Unit, std::string> gemm(GemmSelector backend, std::span<const float> x, size_t k, std::span<const float> w,
                               const gemm_i8::Int8Matrix* w_i8, size_t n, std::span<float> y);
// The same without int8 weights.
Result<Unit, std::string> gemm(GemmSelector backend, std::span<const float> x, size_t k, std::span<const float> w,
                               size_t n, std::span<float> y);

// The deterministic back end; shapes must already be checked.
void gemm_fixed_order(const float* x, size_t k, const float* w, size_t n, float* y, size_t rows);

// The BLAS back end; shapes must already be checked.
Result<Unit, std::string> gemm_throughput(const float* x, size_t k, const float* w, size_t n, float* y, size_t rows);

// One fixed-order dot product (the scalar reference of the back end).
float dot_fixed_order(const float* x, const float* w, size_t k);

}  // namespace forward

}  // namespace pelnar::encoder
