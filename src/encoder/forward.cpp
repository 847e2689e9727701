/*
 * Runs a batch of token sequences through the encoder layers and returns the final row of each
 * sequence's first token. All sequences are packed end to end into one matrix of T rows without
 * padding, and per-token spans keep attention inside its own sequence. Each layer turns the shared
 * hidden matrix into queries, keys and values, attends, projects, adds and normalises, then does
 * the same around a gated MLP. Matrix products go to the selected back end, while the other steps
 * run here in parallel over rows, each task writing only its own rows.
 */
#include "encoder/forward.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <limits>
#include <new>
#include <stdexcept>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "encoder/gemm_gpu.h"
#include "encoder/gemm_i8.h"
#include "encoder/stage_clock.h"

namespace pelnar::encoder::forward {

namespace {

// Calls body once per row index, in no fixed order and from several threads, so body may write
// only to data belonging to its row.
template <class F>
void rows_parallel(size_t rows, F&& body) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t t = r.begin(); t < r.end(); ++t) body(t);
  });
}

// Where each sequence lies in the packed batch. Lengths 3 and 2 give offsets {0, 3, 5}, and tokens
// 3 and 4 both get the span {3, 5}.
struct Packed {
  std::vector<uint64_t> offsets;
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  size_t tokens = 0;
  size_t longest = 0;
};

// Attention of one token row over the keys [start, end) of its sequence, head
// by head. Scores are 64-bit dot products summed in column order from 0.0,
// then scaled; the softmax takes the maximum, the exponentials and their sum
// in key order; the context is the weighted sum of the value rows in key order.
// Keys are read from key_cols, the key matrix stored column by column (T
// entries per column), so four keys' scores fill the lanes of one vector.
struct Attention {
  const float* q;
  const float* key_cols;
  const float* v;
  float* context;
  size_t tokens, d, heads, hd;
  double scale;

  // Fills row t of context. The caller supplies scratch: score needs at least end - start entries
  // and acc at least hd.
  void row(size_t t, size_t start, size_t end, double* score, double* acc) const;
};

// Walks the key matrix one column at a time, adding that column's product to all m scores. Each
// score still receives its terms in column order, which is the order the vector version must keep.
void scores_portable(const float* kc, size_t stride, const float* q, size_t hd, size_t m, double* score) {
  for (size_t k = 0; k < m; ++k) score[k] = 0.0;
  for (size_t l = 0; l < hd; ++l) {
    const double ql = static_cast<double>(q[l]);
    const float* col = kc + l * stride;
    for (size_t k = 0; k < m; ++k) score[k] += static_cast<double>(col[k]) * ql;
  }
}

void weighted_values_portable(const float* v, size_t d, const double* weight, size_t m, size_t hd, double* acc,
                              float* out) {
  std::fill(acc, acc + hd, 0.0);
  for (size_t k = 0; k < m; ++k) {
    const float* vr = v + k * d;
    for (size_t l = 0; l < hd; ++l) acc[l] += static_cast<double>(vr[l]) * weight[k];
  }
  for (size_t l = 0; l < hd; ++l) out[l] = static_cast<float>(acc[l]);
}

#if defined(__x86_64__)
// Plain AVX2 without FMA: every product and sum is rounded on its own, as in
// the portable loops.
#pragma GCC push_options
#pragma GCC target("avx2")

void scores_avx2(const float* kc, size_t stride, const float* q, size_t hd, size_t m, double* score) {
  // Sixteen keys at a time, one key per lane. Lanes are never added to each other, so each key's
  // sum sees the same additions in the same order as in the portable loop.
  size_t k = 0;
  for (; k + 16 <= m; k += 16) {
    __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), a2 = _mm256_setzero_pd(), a3 = _mm256_setzero_pd();
    for (size_t l = 0; l < hd; ++l) {
      const __m256d ql = _mm256_set1_pd(static_cast<double>(q[l]));
      const float* col = kc + l * stride + k;
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(col)), ql));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(col + 4)), ql));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(col + 8)), ql));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(col + 12)), ql));
    }
    _mm256_storeu_pd(score + k, a0);
    _mm256_storeu_pd(score + k + 4, a1);
    _mm256_storeu_pd(score + k + 8, a2);
    _mm256_storeu_pd(score + k + 12, a3);
  }
  for (; k + 4 <= m; k += 4) {
    __m256d a = _mm256_setzero_pd();
    for (size_t l = 0; l < hd; ++l)
      a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(kc + l * stride + k)),
                                         _mm256_set1_pd(static_cast<double>(q[l]))));
    _mm256_storeu_pd(score + k, a);
  }
  // Passing kc + k shifts every column by k keys while the stride stays the same, so the last one
  // to three keys are scored from the right place.
  if (k < m) scores_portable(kc + k, stride, q, hd, m - k, score + k);
}

void weighted_values_avx2(const float* v, size_t d, const double* weight, size_t m, size_t hd, double* acc,
                          float* out) {
  size_t l = 0;
  // Here the lanes are value columns and the inner loop runs over keys, so each output column sums
  // its keys in order. Narrowing to float happens once, after the whole sum.
  for (; l + 16 <= hd; l += 16) {
    __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), a2 = _mm256_setzero_pd(), a3 = _mm256_setzero_pd();
    for (size_t k = 0; k < m; ++k) {
      const __m256d wk = _mm256_set1_pd(weight[k]);
      const float* vr = v + k * d + l;
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(vr)), wk));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(vr + 4)), wk));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(vr + 8)), wk));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(vr + 12)), wk));
    }
    _mm_storeu_ps(out + l, _mm256_cvtpd_ps(a0));
    _mm_storeu_ps(out + l + 4, _mm256_cvtpd_ps(a1));
    _mm_storeu_ps(out + l + 8, _mm256_cvtpd_ps(a2));
    _mm_storeu_ps(out + l + 12, _mm256_cvtpd_ps(a3));
  }
  if (l < hd) weighted_values_portable(v + l, d, weight, m, hd - l, acc, out + l);
}

#pragma GCC pop_options

// Guards every call to the AVX2 functions, which would raise an illegal instruction on a processor
// without it. The answer is kept after the first call.
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

void Attention::row(size_t t, size_t start, size_t end, double* score, double* acc) const {
  const size_t m = end - start;
  for (size_t h = 0; h < heads; ++h) {
    const size_t col = h * hd;
    const float* qh = q + t * d + col;
    // A column of key_cols holds all T tokens, so the head's first column begins at col * tokens,
    // and start skips to the first key of this sequence.
    const float* kc = key_cols + col * tokens + start;
    const float* vh = v + start * d + col;
    float* out = context + t * d + col;
#if defined(__x86_64__)
    const bool vec = have_avx2();
#else
    const bool vec = false;
#endif
#if defined(__x86_64__)
    if (vec)
      scores_avx2(kc, tokens, qh, hd, m, score);
    else
#endif
      scores_portable(kc, tokens, qh, hd, m, score);
    double M = -std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < m; ++k) {
      score[k] = score[k] * scale;
      M = std::max(M, score[k]);
    }
    double S = 0.0;
    for (size_t k = 0; k < m; ++k) {
      // Subtracting the maximum makes the largest exponential 1, so none overflows and S is at
      // least 1 for finite scores. Scores 1000 and 999 become 1 and 0.368, giving weights of about
      // 0.731 and 0.269.
      score[k] = std::exp(score[k] - M);
      S += score[k];
    }
    for (size_t k = 0; k < m; ++k) score[k] = score[k] / S;
#if defined(__x86_64__)
    if (vec)
      weighted_values_avx2(vh, d, score, m, hd, acc, out);
    else
#endif
      weighted_values_portable(vh, d, score, m, hd, acc, out);
  }
}

}  // namespace

// Normalises each row in place to zero mean and unit variance, then applies the learned weight and
// bias. Sums are taken in double and in column order within a single task, so the thread count
// cannot change the result.
void layer_norm(std::span<float> rows, size_t d, std::span<const float> weight, std::span<const float> bias,
                double epsilon) {
  if (d == 0) return;
  const size_t n = rows.size() / d;
  const size_t width = std::min({weight.size(), bias.size(), d});
  rows_parallel(n, [&](size_t r) {
    float* x = rows.data() + r * d;
    double sum = 0.0;
    for (size_t c = 0; c < d; ++c) sum += static_cast<double>(x[c]);
    const double mean = sum / static_cast<double>(d);
    double var = 0.0;
    for (size_t c = 0; c < d; ++c) {
      const double dx = static_cast<double>(x[c]) - mean;
      var += dx * dx;
    }
    var /= static_cast<double>(d);
    // epsilon keeps the divisor above zero when all entries of a row are equal.
    const double inv = 1.0 / std::sqrt(var + epsilon);
    for (size_t c = 0; c < width; ++c) {
      const double v = static_cast<double>(bias[c]) +
                       static_cast<double>(weight[c]) * ((static_cast<double>(x[c]) - mean) * inv);
      x[c] = static_cast<float>(v);
    }
  });
}

// Computes g / (1 + e^-g) in single precision. e^x is split into 2^n * e^r with a small r, and a
// polynomial approximates e^r. For g = 1, x = -1 gives n = -1 and r = -0.307, so e is about 0.736,
// the exponential 0.368 and the result 0.731.
float silu_poly(float g) {
  float x = -g;
  // These bounds keep n between -126 and 127, so the exponent field built below stays within 1 to
  // 254 and pow2n is a normal number.
  x = std::min(std::max(x, -87.0f), 88.0f);
  const float fx = x * 1.442695f;
  const float n = std::trunc(fx + std::copysign(0.49999997f, fx));
  // ln 2 is subtracted in two parts. The first has few enough bits that n times it is exact in a
  // float, which preserves the low bits of r.
  const float r = (x - n * 0.693359375f) + n * 2.1219444e-4f;
  const float p = ((((1.9875693e-4f * r + 1.3981999e-3f) * r + 8.3334520e-3f) * r + 4.1665796e-2f) * r +
                   1.6666666e-1f) * r + 0.5f;
  const float e = ((p * r) * r + r) + 1.0f;
  const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23;
  float pow2n;
  std::memcpy(&pow2n, &bits, 4);
  return g / (pow2n * e + 1.0f);
}

// Returns one row of n_embd floats per sequence, in input order and not scaled to unit length. Bad
// constants, an empty sequence, an unknown token id or a failed product end the whole batch with
// an error; there are no partial results.
Result<Rows, std::string> forward_batch_with(const ModelWeights& wt, const std::vector<std::vector<uint32_t>>& seqs,
                                             GemmSelector backend) {
  const size_t d = wt.n_embd;
  const size_t H = wt.n_head;
  if (d == 0 || H == 0 || d % H != 0) return Err(std::string("encoder: degenerate architecture constants"));
  const size_t hd = d / H;
  // Rotary encoding turns columns in pairs, one from each half of the head, so an odd width would
  // leave one without a partner.
  if (hd % 2 != 0) return Err(std::string("encoder: rotary needs an even head dim"));
  if (seqs.empty()) return Rows{};
  const size_t half = hd / 2;
  const size_t I = wt.n_inner;

  Packed pk;
  pk.offsets.reserve(seqs.size() + 1);
  pk.offsets.push_back(0);
  for (const auto& s : seqs) {
    if (s.empty()) return Err(std::string("encoder: empty token sequence"));
    for (uint32_t id : s)
      if (id >= wt.vocab_size) return Err("encoder: token id " + std::to_string(id) + " outside the embedding table");
    pk.offsets.push_back(pk.offsets.back() + s.size());
    pk.longest = std::max(pk.longest, s.size());
  }
  const size_t T = pk.offsets.back();
  // Spans hold 32-bit token positions.
  if (T >= (uint64_t{1} << 32)) return Err("encoder: batch of " + std::to_string(T) + " tokens is too large");
  // The embedding table and every layer matrix must be as large as the model
  // constants say; the model directory checks this, callers that assemble
  // weights themselves are checked here.
  if (wt.word_embeddings.size() / d < wt.vocab_size || wt.token_type_row.size() < d)
    return Err(std::string("encoder: embedding tables smaller than the model constants"));
  // The activation buffers hold T x 3d and T x n_inner floats; model
  // constants read from a file can make those products overflow.
  size_t td = 0, t3d = 0, ti = 0;
  // td needs no size check of its own because t3d is at least as large.
  if (__builtin_mul_overflow(T, d, &td) || __builtin_mul_overflow(td, size_t{3}, &t3d) ||
      __builtin_mul_overflow(T, I, &ti) || t3d > std::vector<float>().max_size() ||
      ti > std::vector<float>().max_size())
    return Err("encoder: out of memory for a batch of " + std::to_string(T) + " tokens");

  // Allocation failures from here on become an error text, including those thrown inside parallel
  // tasks, which TBB rethrows in the calling thread.
  try {
    pk.spans.resize(T);
    for (size_t s = 0; s < seqs.size(); ++s)
      for (uint64_t t = pk.offsets[s]; t < pk.offsets[s + 1]; ++t)
        pk.spans[t] = {static_cast<uint32_t>(pk.offsets[s]), static_cast<uint32_t>(pk.offsets[s + 1])};

    std::vector<float> hidden(td), qkv(t3d), Q(td), K(td), V(td), context(td), projected(td), value(ti),
        gate(ti), mlp_out(td);

    // Embeddings: word row + token-type row 0, then the embedding norm.
    rows_parallel(T, [&](size_t t) {
      // Finds the sequence that owns token t. With offsets {0, 3, 5} and t = 3, the first larger
      // offset is 5 at index 2, so s = 1 and the token is at position 0. A lower_bound would
      // wrongly pick sequence 0 here.
      size_t s = std::upper_bound(pk.offsets.begin(), pk.offsets.end(), t) - pk.offsets.begin() - 1;
      const uint32_t id = seqs[s][t - pk.offsets[s]];
      const float* we = wt.word_embeddings.data() + static_cast<size_t>(id) * d;
      float* h = hidden.data() + t * d;
      for (size_t c = 0; c < d; ++c) h[c] = we[c] + wt.token_type_row[c];
    });
    layer_norm(hidden, d, wt.emb_ln_weight, wt.emb_ln_bias, wt.layer_norm_epsilon);

    // Rotary tables.
    const size_t L = pk.longest;
    // Tables are indexed by position within a sequence, so the longest one sets their size and a
    // sequence gets the same angles wherever it sits in the batch.
    std::vector<double> cos_t(L * half), sin_t(L * half);
    for (size_t j = 0; j < half; ++j) {
      // Frequencies fall as j grows. With a base of 10000 and hd = 64, j = 0 gives 1 and j = 16
      // gives 0.01, so position 3 turns that pair by 0.03 radians.
      const double inv = 1.0 / std::pow(wt.rotary_emb_base, static_cast<double>(2 * j) / static_cast<double>(hd));
      for (size_t p = 0; p < L; ++p) {
        const double angle = inv * static_cast<double>(p);
        cos_t[p * half + j] = std::cos(angle);
        sin_t[p * half + j] = std::sin(angle);
      }
    }
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));

    StageClock clock;
    auto rotate = [&](std::vector<float>& m, size_t t) {
      float* x = m.data() + t * d;
      const size_t p = t - pk.spans[t].first;
      for (size_t h = 0; h < H; ++h) {
        for (size_t j = 0; j < half; ++j) {
          const size_t i = h * hd + j;
          const double c = cos_t[p * half + j], s = sin_t[p * half + j];
          // Both old values are read before either is written, since the second result still needs
          // the original a.
          const double a = x[i], b = x[i + half];
          x[i] = static_cast<float>(c * a - s * b);
          x[i + half] = static_cast<float>(s * a + c * b);
        }
      }
    };

    // hidden += out, row by row.
    auto add_residual = [&](const std::vector<float>& out) {
      rows_parallel(T, [&](size_t t) {
        float* h = hidden.data() + t * d;
        const float* o = out.data() + t * d;
        for (size_t c = 0; c < d; ++c) h[c] = o[c] + h[c];
      });
    };

    // Layers run strictly in order, each reading the hidden matrix the previous one left. The work
    // buffers are reused, so nothing but hidden carries over.
    for (const LayerWeights& lw : wt.layers) {
      // The layer's int8 matrix of each product, or none.
      const gemm_i8::Int8Layer* q8 = lw.int8;
      const gemm_i8::Int8Matrix* q8_wqkv = q8 ? &q8->wqkv : nullptr;
      const gemm_i8::Int8Matrix* q8_out = q8 ? &q8->out_proj : nullptr;
      const gemm_i8::Int8Matrix* q8_fc11 = q8 ? &q8->fc11 : nullptr;
      const gemm_i8::Int8Matrix* q8_fc12 = q8 ? &q8->fc12 : nullptr;
      const gemm_i8::Int8Matrix* q8_fc2 = q8 ? &q8->fc2 : nullptr;
      // One product yields queries, keys and values side by side in rows of 3 * d floats, which
      // the next step splits apart.
      if (auto r = clock.time(Stage::Gemm, [&] { return gemm(backend, hidden, d, lw.wqkv, q8_wqkv, 3 * d, qkv); });
          !r.ok())
        return Err(std::move(r).error());

      clock.time(Stage::Other, [&] {
        rows_parallel(T, [&](size_t t) {
          const float* src = qkv.data() + t * 3 * d;
          std::memcpy(Q.data() + t * d, src, d * sizeof(float));
          std::memcpy(K.data() + t * d, src + d, d * sizeof(float));
          std::memcpy(V.data() + t * d, src + 2 * d, d * sizeof(float));
        });
        // Only queries and keys are rotated, so position affects the scores but not the values
        // being mixed. This must finish before the keys are copied into key_cols below.
        rows_parallel(T, [&](size_t t) { rotate(Q, t); });
        rows_parallel(T, [&](size_t t) { rotate(K, t); });
      });

      clock.time(Stage::Attention, [&] {
        // The keys column by column (projected is free until the output
        // projection), so the scores of consecutive keys can be summed side
        // by side, each still over its own columns in order.
        float* key_cols = projected.data();
        // Each task fills its own range of token rows in every column, so tasks never write the
        // same element.
        tbb::parallel_for(tbb::blocked_range<size_t>(0, T, 64), [&](const tbb::blocked_range<size_t>& range) {
          for (size_t c = 0; c < d; ++c)
            for (size_t t = range.begin(); t < range.end(); ++t) key_cols[c * T + t] = K[t * d + c];
        });
        const Attention att{Q.data(), key_cols, V.data(), context.data(), T, d, H, hd, scale};
        tbb::parallel_for(tbb::blocked_range<size_t>(0, T), [&](const tbb::blocked_range<size_t>& range) {
          // Scratch belongs to the task, so threads do not share it; sizing it by the longest
          // sequence lets it serve any token in the range.
          std::vector<double> score(pk.longest), acc(hd);
          for (size_t t = range.begin(); t < range.end(); ++t)
            att.row(t, pk.spans[t].first, pk.spans[t].second, score.data(), acc.data());
        });
      });

      // This overwrites projected, the memory behind key_cols, so the attention step must be
      // complete by now.
      if (auto r = clock.time(Stage::Gemm,
                              [&] { return gemm(backend, context, d, lw.out_proj, q8_out, d, projected); });
          !r.ok())
        return Err(std::move(r).error());

      clock.time(Stage::Other, [&] { add_residual(projected); });
      // The norm comes after the residual sum, so the MLP reads normalised rows.
      clock.time(Stage::Norm, [&] { layer_norm(hidden, d, lw.norm1_weight, lw.norm1_bias, wt.layer_norm_epsilon); });

      // Under Gpu the whole MLP is offered to the device first; when it fails
      // the back end is retired and the steps below run on the CPU.
      bool mlp_done = false;
      // The device takes all three MLP matrices in one call, so success replaces the three
      // products and the gate below. mlp_done stays false both without a device and after a
      // failure.
      if (backend == GemmBackend::Gpu && backend.gpu != nullptr) {
        clock.time(Stage::Gemm, [&] {
          auto r = backend.gpu->mlp(hidden, d, lw.fc11, lw.fc12, lw.fc2, I, T, mlp_out);
          if (r.ok())
            mlp_done = true;
          else
            backend.gpu->retire(std::move(r).error());
        });
      }
      if (!mlp_done) {
        if (auto r = clock.time(Stage::Gemm, [&] { return gemm(backend, hidden, d, lw.fc11, q8_fc11, I, value); });
            !r.ok())
          return Err(std::move(r).error());
        if (auto r = clock.time(Stage::Gemm, [&] { return gemm(backend, hidden, d, lw.fc12, q8_fc12, I, gate); });
            !r.ok())
          return Err(std::move(r).error());

        clock.time(Stage::Gate, [&] {
          rows_parallel(T, [&](size_t t) {
            float* v = value.data() + t * I;
            const float* g = gate.data() + t * I;
            // The fixed-order back end evaluates the gate in double with std::exp; the others use
            // the float polynomial. The two can differ in the last bits, so the choice of back end
            // can affect the embedding.
            if (backend == GemmBackend::FixedOrder) {
              for (size_t c = 0; c < I; ++c) {
                const double gd = g[c];
                v[c] = static_cast<float>((gd / (std::exp(-gd) + 1.0)) * static_cast<double>(v[c]));
              }
            } else {
              for (size_t c = 0; c < I; ++c) v[c] = silu_poly(g[c]) * v[c];
            }
          });
        });

        // value now holds the gated product, written in place, so this step must follow the gate.
        if (auto r = clock.time(Stage::Gemm, [&] { return gemm(backend, value, I, lw.fc2, q8_fc2, d, mlp_out); });
            !r.ok())
          return Err(std::move(r).error());
      }

      clock.time(Stage::Other, [&] { add_residual(mlp_out); });
      clock.time(Stage::Norm, [&] { layer_norm(hidden, d, lw.norm2_weight, lw.norm2_bias, wt.layer_norm_epsilon); });
    }

    clock.report(backend.backend, T);

    Rows out(seqs.size());
    for (size_t s = 0; s < seqs.size(); ++s) {
      // The row at a sequence's offset is its first token, which stands for the whole sequence;
      // the other rows are dropped.
      const float* h = hidden.data() + pk.offsets[s] * d;
      out[s].assign(h, h + d);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return Err("encoder: out of memory for a batch of " + std::to_string(T) + " tokens");
  } catch (const std::length_error&) {
    return Err("encoder: out of memory for a batch of " + std::to_string(T) + " tokens");
  }
}

}  // namespace pelnar::encoder::forward
