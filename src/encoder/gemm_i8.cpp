#include "encoder/gemm_i8.h"

#include <algorithm>
#include <cmath>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include "encoder/gemm_i8_x86.h"

namespace pelnar::encoder::gemm_i8 {

namespace {

// The portable tile: one 32-bit sum per output, wrapping like the vector
// families do.
void tile_portable_fn(const int8_t* a, size_t, const int8_t* b, size_t, size_t k, int32_t* out, size_t) {
  uint32_t s = 0;
  for (size_t i = 0; i < k; ++i) s += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  *out = static_cast<int32_t>(s);
}

void tile_portable(const int8_t* a, size_t a_len, const int8_t* b, size_t b_len, size_t k, int32_t* out,
                   size_t out_len, size_t) {
  tile_portable_fn(a, a_len, b, b_len, k, out, out_len);
}

const Int8Kernel kPortable{tile_portable, tile_portable_fn, tile_portable, tile_portable_fn, 1, 1, false};

uint64_t online_processors() {
  const long p = ::sysconf(_SC_NPROCESSORS_ONLN);
  return p > 0 ? static_cast<uint64_t>(p) : 1;
}

// The tile loops of one chunk of rc activation rows (codes `a`, k per row)
// into its rc x n accumulator: weight blocks outermost, then row tiles, then
// column tiles. Every accumulator element is written by exactly one tile.
void chunk_tiles(const Int8Kernel& kn, const int8_t* a, size_t rc, const Int8Matrix& w, size_t k, size_t block,
                 int32_t* acc) {
  const size_t n = w.rows, mr = kn.mr, nr = kn.nr;
  const int8_t* values = w.values.data();
  const size_t acc_len = rc * n;
  for (size_t j0 = 0; j0 < n; j0 += block) {
    const size_t j1 = std::min(j0 + block, n);
    for (size_t r0 = 0; r0 < rc; r0 += mr) {
      const size_t m = std::min(mr, rc - r0);
      const int8_t* ar = a + r0 * k;
      for (size_t c0 = j0; c0 < j1; c0 += nr) {
        const size_t nc = std::min(nr, j1 - c0);
        const int8_t* bc = values + c0 * k;
        int32_t* out = acc + r0 * n + c0;
        const size_t out_len = acc_len - (r0 * n + c0);
        if (m == mr && nc == nr) {
          kn.tile_mn(ar, m * k, bc, nc * k, k, out, out_len, n);
        } else if (m == mr && nc == 1) {
          kn.tile_m1(ar, m * k, bc, k, k, out, out_len, n);
        } else if (nc == nr) {
          for (size_t r = 0; r < m; ++r) kn.tile_1n(ar + r * k, k, bc, nc * k, k, out + r * n, out_len - r * n);
        } else {
          for (size_t r = 0; r < m; ++r)
            for (size_t c = 0; c < nc; ++c)
              kn.tile_11(ar + r * k, k, bc + c * k, k, k, out + r * n + c, out_len - (r * n + c));
        }
      }
    }
  }
}

// The output of a chunk: y = ((v * sx) * scale) in doubles, rounded once,
// with v the accumulator less 128 * row_sums when the tiles added 128 to the
// activation codes (32-bit wrapping). Compiled twice below: plain, and for
// AVX2, where the same operations run four doubles at a time.
[[gnu::always_inline]] inline void output_body(const int32_t* __restrict acc, size_t rc, size_t n,
                                               const float* __restrict sx, const float* __restrict scales,
                                               const int32_t* __restrict sums, bool unsigned_activations,
                                               float* __restrict y) {
  for (size_t r = 0; r < rc; ++r) {
    const double s = sx[r];
    const int32_t* ar = acc + r * n;
    float* yr = y + r * n;
    if (unsigned_activations) {
      for (size_t j = 0; j < n; ++j) {
        const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(ar[j]) - 128u * static_cast<uint32_t>(sums[j]));
        yr[j] = static_cast<float>((static_cast<double>(v) * s) * static_cast<double>(scales[j]));
      }
    } else {
      for (size_t j = 0; j < n; ++j)
        yr[j] = static_cast<float>((static_cast<double>(ar[j]) * s) * static_cast<double>(scales[j]));
    }
  }
}

void output_rows_plain(const int32_t* acc, size_t rc, size_t n, const float* sx, const float* scales,
                       const int32_t* sums, bool unsigned_activations, float* y) {
  output_body(acc, rc, n, sx, scales, sums, unsigned_activations, y);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void output_rows_avx2(const int32_t* acc, size_t rc, size_t n, const float* sx,
                                                      const float* scales, const int32_t* sums,
                                                      bool unsigned_activations, float* y) {
  output_body(acc, rc, n, sx, scales, sums, unsigned_activations, y);
}
#endif

void output_rows(const int32_t* acc, size_t rc, size_t n, const float* sx, const float* scales, const int32_t* sums,
                 bool unsigned_activations, float* y) {
#if defined(__x86_64__)
  static const bool avx2 = isa_present(Int8Isa::Avx2Madd);
  if (avx2) return output_rows_avx2(acc, rc, n, sx, scales, sums, unsigned_activations, y);
#endif
  output_rows_plain(acc, rc, n, sx, scales, sums, unsigned_activations, y);
}

}  // namespace

const Int8Kernel& kernel_for(Int8Isa isa) {
#if defined(__x86_64__)
  switch (isa) {
    case Int8Isa::Avx512Vnni: return x86::avx512_vnni_kernel();
    case Int8Isa::AvxVnni: return x86::avx_vnni_kernel();
    case Int8Isa::Avx2Madd: return x86::avx2_madd_kernel();
    default: break;
  }
#else
  (void)isa;
#endif
  return kPortable;
}

float quantize_row(const float* x, size_t k, int8_t* codes) {
  size_t vec = 0;  // values done eight at a time
#if defined(__x86_64__)
  static const bool avx2 = isa_present(Int8Isa::Avx2Madd);
  if (avx2) vec = k & ~size_t{7};
#endif
  float amax = 0.0f;
#if defined(__x86_64__)
  if (vec) amax = x86::amax_avx2(x, vec);
#endif
  for (size_t i = vec; i < k; ++i) {
    const float m = std::fabs(x[i]);
    amax = m > amax ? m : amax;  // NaN compares false and is passed over
  }
  if (!(std::isfinite(amax) && amax > 0.0f)) {
    std::fill(codes, codes + k, int8_t{0});
    return 0.0f;
  }
  const float s = amax / 127.0f;
#if defined(__x86_64__)
  if (vec) x86::quantize_avx2(x, vec, s, codes);
#endif
  for (size_t i = vec; i < k; ++i) {
    // A true division; the quotient is clamped as a float before it is
    // converted (a subnormal amax can make s zero and the quotient infinite
    // or NaN; NaN becomes 0).
    float q = x[i] / s;
    if (q != q) q = 0.0f;
    q = std::clamp(q, -127.0f, 127.0f);
    // Halves away from zero: q - t is exact (|q| <= 127, |q - t| < 1).
    int t = static_cast<int>(q);
    const float frac = q - static_cast<float>(t);
    if (frac >= 0.5f) ++t;
    if (frac <= -0.5f) --t;
    codes[i] = static_cast<int8_t>(t);
  }
  return s;
}

uint64_t chunk_rows(uint64_t m, uint64_t processors) {
  const uint64_t parts = std::max<uint64_t>(1, std::min(std::max<uint64_t>(processors, 1), m));
  return (m + parts - 1) / parts;
}

uint64_t block_width(std::optional<uint64_t> l2_bytes, uint64_t k, uint64_t nr) {
  if (!l2_bytes) return nr;
  uint64_t per_block = 0;
  if (__builtin_mul_overflow(k, nr, &per_block)) return nr;
  return nr * std::max<uint64_t>(1, (*l2_bytes / 2) / std::max<uint64_t>(1, per_block));
}

Result<Unit, std::string> gemm_i8(std::span<const float> x, const Int8Matrix& w, std::span<float> y) {
  return gemm_i8_under(detect(), x, w, y);
}

Result<Unit, std::string> gemm_i8_under(Int8Isa isa, std::span<const float> x, const Int8Matrix& w,
                                        std::span<float> y) {
  const uint64_t n = w.rows, k = w.cols;
  // Shapes: also a matrix whose own arrays do not match its extents, which
  // would otherwise be read out of bounds.
  unsigned __int128 wk = static_cast<unsigned __int128>(n) * k;
  if (n == 0 || k == 0 || w.values.size() != wk || w.scales.size() != n || w.row_sums.size() != n ||
      y.size() % n != 0 || x.size() < static_cast<unsigned __int128>(y.size() / n) * k)
    return Err(std::string("encoder: int8 GEMM operand shapes disagree"));
  if (isa != Int8Isa::Portable && isa != detect() && !isa_present(isa))
    return Err("encoder: int8 kernel " + std::string(isa_name(isa)) + " is not present on this CPU");
  const size_t m = y.size() / n;
  if (m == 0) return Unit{};

  std::vector<int8_t> codes(m * k);
  std::vector<float> sx(m);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, m), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) sx[i] = quantize_row(x.data() + i * k, k, codes.data() + i * k);
  });

  const Int8Kernel& kn = kernel_for(isa);
  const size_t rows_per = chunk_rows(m, online_processors());
  const size_t chunks = (m + rows_per - 1) / rows_per;
  const size_t block = block_width(cache::l2_cache_bytes(), k, kn.nr);
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    const size_t row0 = c * rows_per;
    const size_t rc = std::min(rows_per, m - row0);
    std::vector<int32_t> acc(rc * n);
    chunk_tiles(kn, codes.data() + row0 * k, rc, w, k, block, acc.data());
    output_rows(acc.data(), rc, n, sx.data() + row0, w.scales.data(), w.row_sums.data(), kn.unsigned_activations,
                y.data() + row0 * n);
  });
  return Unit{};
}

}  // namespace pelnar::encoder::gemm_i8
