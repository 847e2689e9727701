// The int8 back end of the encoder's matrix multiply: y = x * W^T with W
// already quantised to signed 8-bit codes and one scale per row. Each
// activation row is quantised on the fly (symmetric, amax / 127), 32-bit
// integer dot products are formed by the tile kernels of one processor family,
// and each is turned back into a float with the two scales in doubles. Integer
// sums wrap like 32-bit two's complement on every family, so all families give
// the same bits; the family decides only the speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encoder/cpu.h"
#include "util/result.h"

namespace pelnar::encoder::gemm_i8 {

// One quantised weight matrix, one row per output feature:
// W[j][k] ~ scales[j] * values[j * cols + k], row_sums[j] = exact sum of row j.
struct Int8Matrix {
  std::vector<int8_t> values;
  std::vector<float> scales;
  std::vector<int32_t> row_sums;
  uint64_t rows = 0;
  uint64_t cols = 0;
};

// The int8 weights of one encoder layer, each in the orientation of the
// float tensor it stands for.
struct Int8Layer {
  Int8Matrix wqkv;      // [3h, h]
  Int8Matrix out_proj;  // [h, h]
  Int8Matrix fc11;      // [i, h]
  Int8Matrix fc12;      // [i, h]
  Int8Matrix fc2;       // [h, i]
};

// Tile operations. `a` holds m activation rows of k codes back to back, `b`
// n weight rows of k codes; out[r * stride + c] = dot(a row r, b row c) for
// every r < m, c < n (stored, never added). Row operations (1 x nr, 1 x 1)
// write one row and take no stride.
using TileFn = void (*)(const int8_t* a, size_t a_len, const int8_t* b, size_t b_len, size_t k, int32_t* out,
                        size_t out_len, size_t stride);
using RowFn = void (*)(const int8_t* a, size_t a_len, const int8_t* b, size_t b_len, size_t k, int32_t* out,
                       size_t out_len);

// The constant descriptor of one kernel family.
struct Int8Kernel {
  TileFn tile_mn;  // mr x nr
  RowFn tile_1n;   // 1 x nr
  TileFn tile_m1;  // mr x 1
  RowFn tile_11;   // 1 x 1
  uint64_t mr;
  uint64_t nr;
  // The tiles add 128 to every activation code (unsigned-by-signed products);
  // the output step removes 128 * row_sums[j].
  bool unsigned_activations;
};

// The descriptor of a family; a family without kernels of its own (or one
// this build has no kernels for) gets the portable descriptor.
const Int8Kernel& kernel_for(Int8Isa isa);

// The multiply with the detected family.
Result<Unit, std::string> gemm_i8(std::span<const float> x, const Int8Matrix& w, std::span<float> y);
// The multiply with a family the caller chooses; a family this processor
// lacks is refused.
Result<Unit, std::string> gemm_i8_under(Int8Isa isa, std::span<const float> x, const Int8Matrix& w,
                                        std::span<float> y);

// Quantises one activation row of k values into k codes; returns its scale
// (0 for a row whose largest magnitude is 0 or infinite).
float quantize_row(const float* x, size_t k, int8_t* codes);

// Rows per chunk: ceil(m / min(processors, m)) (m >= 1, processors >= 1).
uint64_t chunk_rows(uint64_t m, uint64_t processors);
// Weight rows per block: nr * max(1, floor(floor(L / 2) / max(1, k * nr)))
// with L the level-2 cache size, or nr when it is unknown.
uint64_t block_width(std::optional<uint64_t> l2_bytes, uint64_t k, uint64_t nr);

}  // namespace pelnar::encoder::gemm_i8
