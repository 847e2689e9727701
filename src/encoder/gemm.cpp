#include "encoder/gemm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <mutex>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <dlfcn.h>
#include <unistd.h>

#include "encoder/cpu.h"
#include "encoder/gemm_fixed_x86.h"
#include "encoder/gemm_gpu.h"
#include "encoder/gemm_i8.h"

namespace pelnar::encoder {

std::string_view backend_name(GemmBackend backend) {
  switch (backend) {
    case GemmBackend::FixedOrder: return "fixed-order";
    case GemmBackend::Blas: return "accelerate-sgemm";
    case GemmBackend::Gpu: return "gpu-compute";
    case GemmBackend::Int8: return gemm_i8::isa_name(gemm_i8::detect());
  }
  return "fixed-order";
}

namespace forward {

namespace {

// Work is cut into blocks of output rows x output features, each block one
// pool task. Within a block, tiles of kRowTile x kColTile outputs are computed
// together so every x and W vector loaded is reused across the tile; a block
// of W rows stays in the level-2 cache while the row tiles pass over it. Each
// output still runs its own fixed-order dot product, so the result of an
// element never depends on the block or tile it was computed in.
constexpr size_t kRowTile = 3;
constexpr size_t kColTile = 4;

struct Blocking {
  size_t rows_per_block;
  size_t cols_per_block;
};

// Bytes of W per block: half the level-2 cache, leaving the other half to the
// x rows and y streaming through; 256 KiB when the cache size is unknown.
size_t w_block_bytes() {
  static const size_t bytes = [] {
    const auto l2 = cache::l2_cache_bytes();
    if (!l2) return size_t{256} << 10;
    return std::clamp<size_t>(static_cast<size_t>(*l2 / 2), size_t{64} << 10, size_t{1} << 20);
  }();
  return bytes;
}

Blocking blocking_for(size_t k, size_t rows, size_t n) {
  // Column blocks of w_block_bytes() of W (at least one column tile) and row
  // blocks of 48 rows: large enough to amortise the task, small enough to
  // balance.
  const size_t row_bytes = std::max<size_t>(k * sizeof(float), 1);
  size_t cols = std::max<size_t>(w_block_bytes() / row_bytes / kColTile, 1) * kColTile;
  cols = std::min(cols, n);
  size_t rows_per = std::min<size_t>(48, std::max<size_t>(rows, 1));
  return {rows_per, std::max<size_t>(cols, 1)};
}

void block_portable(const float* x, size_t k, const float* w, size_t n, float* y, size_t r0, size_t r1, size_t j0,
                    size_t j1) {
  for (size_t r = r0; r < r1; ++r)
    for (size_t j = j0; j < j1; ++j) y[r * n + j] = dot_fixed_order(x + r * k, w + j * k, k);
}

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2,fma")

// Lane r of a tile accumulator is accumulator a_r of the fixed order. The
// pairwise combination ((a0 + a4) + (a1 + a5)) + ((a2 + a6) + (a3 + a7)) is
// done for four outputs at once: adding the upper half to the lower half
// gives a_r + a_(r+4), and two horizontal adds pair those up in that order.
template <int R, int C>
inline void tile_avx2(const float* x, size_t k, const float* w, size_t n, float* y) {
  const size_t blocks = k / 8;
  __m256 acc[R][C];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps();
  for (size_t b = 0; b < blocks; ++b) {
    __m256 xv[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) xv[r] = _mm256_loadu_ps(x + r * k + 8 * b);
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
      const __m256 wv = _mm256_loadu_ps(w + c * k + 8 * b);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) acc[r][c] = _mm256_fmadd_ps(xv[r], wv, acc[r][c]);
    }
  }
  const size_t tail = 8 * blocks;
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    __m128 s[4];
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c)
      s[c] = c < C ? _mm_add_ps(_mm256_castps256_ps128(acc[r][c]), _mm256_extractf128_ps(acc[r][c], 1))
                   : _mm_setzero_ps();
    const __m128 sums = _mm_hadd_ps(_mm_hadd_ps(s[0], s[1]), _mm_hadd_ps(s[2], s[3]));
    float* out = y + r * n;
    if (tail == k && C == 4) {
      _mm_storeu_ps(out, sums);
      continue;
    }
    alignas(16) float l[4];
    _mm_store_ps(l, sums);
    const float* xr = x + r * k;
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
      const float* wr = w + c * k;
      __m128 v = _mm_set_ss(l[c]);
      for (size_t i = tail; i < k; ++i) v = _mm_fmadd_ss(_mm_set_ss(xr[i]), _mm_set_ss(wr[i]), v);
      out[c] = _mm_cvtss_f32(v);
    }
  }
}

template <int R>
inline void row_tile_avx2(const float* x, size_t k, const float* w, size_t n, float* y, size_t j0, size_t j1) {
  size_t j = j0;
  for (; j + kColTile <= j1; j += kColTile) tile_avx2<R, 4>(x, k, w + j * k, n, y + j);
  switch (j1 - j) {
    case 3: tile_avx2<R, 3>(x, k, w + j * k, n, y + j); break;
    case 2: tile_avx2<R, 2>(x, k, w + j * k, n, y + j); break;
    case 1: tile_avx2<R, 1>(x, k, w + j * k, n, y + j); break;
    default: break;
  }
}

void block_avx2(const float* x, size_t k, const float* w, size_t n, float* y, size_t r0, size_t r1, size_t j0,
                size_t j1) {
  size_t r = r0;
  for (; r + kRowTile <= r1; r += kRowTile) row_tile_avx2<3>(x + r * k, k, w, n, y + r * n, j0, j1);
  switch (r1 - r) {
    case 2: row_tile_avx2<2>(x + r * k, k, w, n, y + r * n, j0, j1); break;
    case 1: row_tile_avx2<1>(x + r * k, k, w, n, y + r * n, j0, j1); break;
    default: break;
  }
}

#pragma GCC pop_options

bool have_avx2_fma() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}
#endif

size_t online_processors() {
  const long p = ::sysconf(_SC_NPROCESSORS_ONLN);
  return p > 0 ? static_cast<size_t>(p) : 1;
}

}  // namespace

float dot_fixed_order(const float* x, const float* w, size_t k) {
  float a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const size_t blocks = k / 8;
  for (size_t b = 0; b < blocks; ++b)
    for (size_t r = 0; r < 8; ++r) a[r] = std::fmaf(x[8 * b + r], w[8 * b + r], a[r]);
  float s = ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]));
  for (size_t c = 8 * blocks; c < k; ++c) s = std::fmaf(x[c], w[c], s);
  return s;
}

void gemm_fixed_order(const float* x, size_t k, const float* w, size_t n, float* y, size_t rows) {
  if (rows == 0 || n == 0) return;
  const Blocking bl = blocking_for(k, rows, n);
  const size_t row_blocks = (rows + bl.rows_per_block - 1) / bl.rows_per_block;
  const size_t col_blocks = (n + bl.cols_per_block - 1) / bl.cols_per_block;
  tbb::parallel_for(size_t{0}, row_blocks * col_blocks, [&](size_t task) {
    // Consecutive tasks share a block of W.
    const size_t cb = task / row_blocks, rb = task % row_blocks;
    const size_t r0 = rb * bl.rows_per_block, r1 = std::min(rows, r0 + bl.rows_per_block);
    const size_t j0 = cb * bl.cols_per_block, j1 = std::min(n, j0 + bl.cols_per_block);
#if defined(__x86_64__)
    if (fixed_x86::have_avx512()) {
      fixed_x86::block_avx512(x, k, w, n, y, r0, r1, j0, j1);
      return;
    }
    if (have_avx2_fma()) {
      block_avx2(x, k, w, n, y, r0, r1, j0, j1);
      return;
    }
#endif
    block_portable(x, k, w, n, y, r0, r1, j0, j1);
  });
}

namespace {

// OpenBLAS starts its worker threads when it is loaded, so the module never
// links it: the library is opened at the first BLAS product instead, and
// the fixed-order back end never needs it.
constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;  // the CBLAS enum values
using SgemmFn = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int,
                         float, float*, int);
using SetThreadsFn = void (*)(int);

struct BlasLib {
  SgemmFn sgemm = nullptr;
  std::string error;  // why it could not be loaded
};

const BlasLib& blas_lib() {
  static const BlasLib lib = [] {
    BlasLib out;
    const char* names[] = {"libopenblas.so.0", "libopenblas.so"};
    void* handle = nullptr;
    std::string why;
    for (const char* name : names) {
      handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (handle != nullptr) break;
      const char* e = dlerror();
      if (why.empty() && e != nullptr) why = e;
    }
    if (handle == nullptr) {
      out.error = "encoder: cannot load OpenBLAS: " + why;
      return out;
    }
    out.sgemm = reinterpret_cast<SgemmFn>(dlsym(handle, "cblas_sgemm"));
    if (out.sgemm == nullptr) {
      out.error = "encoder: OpenBLAS lacks cblas_sgemm";
      return out;
    }
    // One call per processor shard: keep OpenBLAS from starting threads of
    // its own inside each of our tasks.
    if (auto set = reinterpret_cast<SetThreadsFn>(dlsym(handle, "openblas_set_num_threads"))) set(1);
    return out;  // the handle stays open for the life of the process
  }();
  return lib;
}

}  // namespace

Result<Unit, std::string> gemm_throughput(const float* x, size_t k, const float* w, size_t n, float* y,
                                          size_t rows) {
  constexpr uint64_t kLimit = uint64_t{1} << 31;
  if (n >= kLimit || k >= kLimit) return Err(std::string("encoder: GEMM extent exceeds the BLAS interface"));
  const BlasLib& lib = blas_lib();
  if (lib.sgemm == nullptr) return Err(lib.error);
  const SgemmFn sgemm = lib.sgemm;
  const size_t p = online_processors();
  const size_t shards = std::min(p, std::max<size_t>(rows, 1));
  const size_t h = (rows + shards - 1) / shards;
  if (rows == 0) return Unit{};
  const size_t chunks = (rows + h - 1) / h;
  std::atomic<bool> failed{false};
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    const size_t r0 = c * h;
    const size_t m = std::min(h, rows - r0);
    if (m >= kLimit) {
      failed = true;
      return;
    }
    sgemm(kRowMajor, kNoTrans, kTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(k), 1.0f, x + r0 * k, static_cast<int>(k), w, static_cast<int>(k), 0.0f,
                y + r0 * n, static_cast<int>(n));
  });
  if (failed) return Err(std::string("encoder: GEMM shard extent exceeds the BLAS interface"));
  return Unit{};
}

Result<Unit, std::string> gemm(GemmSelector backend, std::span<const float> x, size_t k, std::span<const float> w,
                               size_t n, std::span<float> y) {
  return gemm(backend, x, k, w, nullptr, n, y);
}

Result<Unit, std::string> gemm(GemmSelector backend, std::span<const float> x, size_t k, std::span<const float> w,
                               const gemm_i8::Int8Matrix* w_i8, size_t n, std::span<float> y) {
  if (k == 0 || n == 0) return Err(std::string("encoder: zero-extent GEMM"));
  const size_t rows = y.size() / n;
  unsigned __int128 wk = static_cast<unsigned __int128>(k) * n;
  unsigned __int128 xk = static_cast<unsigned __int128>(k) * rows;
  if (w.size() < wk || y.size() % n != 0 || x.size() < xk)
    return Err(std::string("encoder: GEMM operand shapes disagree"));
  switch (backend.backend) {
    case GemmBackend::FixedOrder:
      gemm_fixed_order(x.data(), k, w.data(), n, y.data(), rows);
      return Unit{};
    case GemmBackend::Blas:
      return gemm_throughput(x.data(), k, w.data(), n, y.data(), rows);
    case GemmBackend::Gpu: {
      if (backend.gpu == nullptr) return Err(std::string("encoder: gpu path without a GPU back end (invariant)"));
      // A device failure never fails the product: it retires the back end
      // and the CPU computes the whole product again.
      auto r = backend.gpu->gemm(x, k, w, n, rows, y);
      if (r.ok()) return Unit{};
      backend.gpu->retire(std::move(r).error());
      return gemm_throughput(x.data(), k, w.data(), n, y.data(), rows);
    }
    case GemmBackend::Int8:
      if (w_i8 == nullptr) return Err(std::string("encoder: int8 path without quantized weights (invariant)"));
      if (w_i8->rows != n || w_i8->cols != k)
        return Err(std::string("encoder: int8 weights disagree with the GEMM shape (invariant)"));
      return gemm_i8::gemm_i8(x, *w_i8, y);
  }
  return Err(std::string("encoder: unknown GEMM back end (invariant)"));
}

}  // namespace forward

}  // namespace pelnar::encoder
