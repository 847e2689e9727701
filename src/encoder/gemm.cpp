#include "encoder/gemm.h"

#include <algorithm>
#include <atomic>
#include <cblas.h>
#include <cmath>
#include <immintrin.h>
#include <mutex>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

namespace pelnar::encoder {

std::string_view backend_name(GemmBackend backend) {
  switch (backend) {
    case GemmBackend::FixedOrder: return "fixed-order";
    case GemmBackend::Blas: return "accelerate-sgemm";
  }
  return "fixed-order";
}

namespace forward {

namespace {

// Rows of x handled together so each W row is read once per tile.
constexpr size_t kRowTile = 4;
// Output features per block: a block of W rows stays in the level-2 cache
// while every row tile of the task passes over it.
constexpr size_t kFeatureBlock = 64;

void tile_portable(const float* x, size_t k, const float* w, size_t n, float* y, size_t r0, size_t r1) {
  for (size_t j0 = 0; j0 < n; j0 += kFeatureBlock) {
    const size_t j1 = std::min(n, j0 + kFeatureBlock);
    for (size_t r = r0; r < r1; ++r)
      for (size_t j = j0; j < j1; ++j) y[r * n + j] = dot_fixed_order(x + r * k, w + j * k, k);
  }
}

#if defined(__x86_64__)
// Lane r of the 8-wide accumulator is accumulator a_r of the fixed order, so
// the vector code computes exactly what dot_fixed_order computes.
__attribute__((target("avx2,fma"))) inline float finish_avx2(__m256 acc, const float* x, const float* w,
                                                              size_t tail_from, size_t k) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  alignas(16) float l[4];
  _mm_store_ps(l, s);
  __m128 sum = _mm_set_ss((l[0] + l[1]) + (l[2] + l[3]));
  for (size_t c = tail_from; c < k; ++c) sum = _mm_fmadd_ss(_mm_set_ss(x[c]), _mm_set_ss(w[c]), sum);
  return _mm_cvtss_f32(sum);
}

__attribute__((target("avx2,fma"))) void tile_avx2(const float* x, size_t k, const float* w, size_t n, float* y,
                                                   size_t r0, size_t r1) {
  const size_t blocks = k / 8;
  for (size_t j0 = 0; j0 < n; j0 += kFeatureBlock) {
    const size_t j1 = std::min(n, j0 + kFeatureBlock);
    size_t r = r0;
    for (; r + kRowTile <= r1; r += kRowTile) {
      const float* x0 = x + r * k;
      const float* x1 = x0 + k;
      const float* x2 = x1 + k;
      const float* x3 = x2 + k;
      for (size_t j = j0; j < j1; ++j) {
        const float* wr = w + j * k;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
               a3 = _mm256_setzero_ps();
        for (size_t b = 0; b < blocks; ++b) {
          const __m256 wv = _mm256_loadu_ps(wr + 8 * b);
          a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + 8 * b), wv, a0);
          a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + 8 * b), wv, a1);
          a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x2 + 8 * b), wv, a2);
          a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x3 + 8 * b), wv, a3);
        }
        y[(r + 0) * n + j] = finish_avx2(a0, x0, wr, 8 * blocks, k);
        y[(r + 1) * n + j] = finish_avx2(a1, x1, wr, 8 * blocks, k);
        y[(r + 2) * n + j] = finish_avx2(a2, x2, wr, 8 * blocks, k);
        y[(r + 3) * n + j] = finish_avx2(a3, x3, wr, 8 * blocks, k);
      }
    }
    for (; r < r1; ++r) {
      const float* xr = x + r * k;
      for (size_t j = j0; j < j1; ++j) {
        const float* wr = w + j * k;
        __m256 a = _mm256_setzero_ps();
        for (size_t b = 0; b < blocks; ++b)
          a = _mm256_fmadd_ps(_mm256_loadu_ps(xr + 8 * b), _mm256_loadu_ps(wr + 8 * b), a);
        y[r * n + j] = finish_avx2(a, xr, wr, 8 * blocks, k);
      }
    }
  }
}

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
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, kRowTile), [&](const tbb::blocked_range<size_t>& r) {
#if defined(__x86_64__)
    if (have_avx2_fma()) {
      tile_avx2(x, k, w, n, y, r.begin(), r.end());
      return;
    }
#endif
    tile_portable(x, k, w, n, y, r.begin(), r.end());
  });
}

Result<Unit, std::string> gemm_throughput(const float* x, size_t k, const float* w, size_t n, float* y,
                                          size_t rows) {
  constexpr uint64_t kLimit = uint64_t{1} << 31;
  if (n >= kLimit || k >= kLimit) return Err(std::string("encoder: GEMM extent exceeds the BLAS interface"));
  // One call per processor shard: keep OpenBLAS from starting threads of its
  // own inside each of our tasks.
  static std::once_flag single_threaded;
  std::call_once(single_threaded, [] { openblas_set_num_threads(1); });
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
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(k), 1.0f, x + r0 * k, static_cast<int>(k), w, static_cast<int>(k), 0.0f,
                y + r0 * n, static_cast<int>(n));
  });
  if (failed) return Err(std::string("encoder: GEMM shard extent exceeds the BLAS interface"));
  return Unit{};
}

Result<Unit, std::string> gemm(GemmBackend backend, std::span<const float> x, size_t k, std::span<const float> w,
                               size_t n, std::span<float> y) {
  if (k == 0 || n == 0) return Err(std::string("encoder: zero-extent GEMM"));
  const size_t rows = y.size() / n;
  unsigned __int128 wk = static_cast<unsigned __int128>(k) * n;
  unsigned __int128 xk = static_cast<unsigned __int128>(k) * rows;
  if (w.size() < wk || y.size() % n != 0 || x.size() < xk)
    return Err(std::string("encoder: GEMM operand shapes disagree"));
  switch (backend) {
    case GemmBackend::FixedOrder:
      gemm_fixed_order(x.data(), k, w.data(), n, y.data(), rows);
      return Unit{};
    case GemmBackend::Blas:
      return gemm_throughput(x.data(), k, w.data(), n, y.data(), rows);
  }
  return Err(std::string("encoder: unknown GEMM back end (invariant)"));
}

}  // namespace forward

}  // namespace pelnar::encoder
