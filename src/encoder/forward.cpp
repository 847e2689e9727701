#include "encoder/forward.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "encoder/stage_clock.h"

namespace pelnar::encoder::forward {

namespace {

template <class F>
void rows_parallel(size_t rows, F&& body) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t t = r.begin(); t < r.end(); ++t) body(t);
  });
}

struct Packed {
  std::vector<uint64_t> offsets;
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  size_t tokens = 0;
  size_t longest = 0;
};

}  // namespace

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
    const double inv = 1.0 / std::sqrt(var + epsilon);
    for (size_t c = 0; c < width; ++c) {
      const double v = static_cast<double>(bias[c]) +
                       static_cast<double>(weight[c]) * ((static_cast<double>(x[c]) - mean) * inv);
      x[c] = static_cast<float>(v);
    }
  });
}

float silu_poly(float g) {
  float x = -g;
  x = std::min(std::max(x, -87.0f), 88.0f);
  const float fx = x * 1.442695f;
  const float n = std::trunc(fx + std::copysign(0.49999997f, fx));
  const float r = (x - n * 0.693359375f) + n * 2.1219444e-4f;
  const float p = ((((1.9875693e-4f * r + 1.3981999e-3f) * r + 8.3334520e-3f) * r + 4.1665796e-2f) * r +
                   1.6666666e-1f) * r + 0.5f;
  const float e = ((p * r) * r + r) + 1.0f;
  const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23;
  float pow2n;
  std::memcpy(&pow2n, &bits, 4);
  return g / (pow2n * e + 1.0f);
}

Result<Rows, std::string> forward_batch_with(const ModelWeights& wt, const std::vector<std::vector<uint32_t>>& seqs,
                                             GemmBackend backend) {
  const size_t d = wt.n_embd;
  const size_t H = wt.n_head;
  if (d == 0 || H == 0 || d % H != 0) return Err(std::string("encoder: degenerate architecture constants"));
  const size_t hd = d / H;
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

  try {
    pk.spans.resize(T);
    for (size_t s = 0; s < seqs.size(); ++s)
      for (uint64_t t = pk.offsets[s]; t < pk.offsets[s + 1]; ++t)
        pk.spans[t] = {static_cast<uint32_t>(pk.offsets[s]), static_cast<uint32_t>(pk.offsets[s + 1])};

    std::vector<float> hidden(T * d), qkv(T * 3 * d), Q(T * d), K(T * d), V(T * d), context(T * d),
        projected(T * d), value(T * I), gate(T * I), mlp_out(T * d);

    // Embeddings: word row + token-type row 0, then the embedding norm.
    rows_parallel(T, [&](size_t t) {
      size_t s = std::upper_bound(pk.offsets.begin(), pk.offsets.end(), t) - pk.offsets.begin() - 1;
      const uint32_t id = seqs[s][t - pk.offsets[s]];
      const float* we = wt.word_embeddings.data() + static_cast<size_t>(id) * d;
      float* h = hidden.data() + t * d;
      for (size_t c = 0; c < d; ++c) h[c] = we[c] + wt.token_type_row[c];
    });
    layer_norm(hidden, d, wt.emb_ln_weight, wt.emb_ln_bias, wt.layer_norm_epsilon);

    // Rotary tables.
    const size_t L = pk.longest;
    std::vector<double> cos_t(L * half), sin_t(L * half);
    for (size_t j = 0; j < half; ++j) {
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
          const double a = x[i], b = x[i + half];
          x[i] = static_cast<float>(c * a - s * b);
          x[i + half] = static_cast<float>(s * a + c * b);
        }
      }
    };

    for (const LayerWeights& lw : wt.layers) {
      if (auto r = clock.time(Stage::Gemm, [&] { return gemm(backend, hidden, d, lw.wqkv, 3 * d, qkv); }); !r.ok())
        return Err(std::move(r).error());

      clock.time(Stage::Other, [&] {
        rows_parallel(T, [&](size_t t) {
          const float* src = qkv.data() + t * 3 * d;
          std::memcpy(Q.data() + t * d, src, d * sizeof(float));
          std::memcpy(K.data() + t * d, src + d, d * sizeof(float));
          std::memcpy(V.data() + t * d, src + 2 * d, d * sizeof(float));
        });
        rows_parallel(T, [&](size_t t) { rotate(Q, t); });
        rows_parallel(T, [&](size_t t) { rotate(K, t); });
      });

      clock.time(Stage::Attention, [&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, T), [&](const tbb::blocked_range<size_t>& range) {
          std::vector<double> score(pk.longest), acc(hd);
          for (size_t t = range.begin(); t < range.end(); ++t) {
            const size_t start = pk.spans[t].first;
            const size_t m = pk.spans[t].second - start;
            const float* q = Q.data() + t * d;
            for (size_t h = 0; h < H; ++h) {
              const size_t col = h * hd;
              double M = -std::numeric_limits<double>::infinity();
              for (size_t k = 0; k < m; ++k) {
                const float* kr = K.data() + (start + k) * d + col;
                double dot = 0.0;
                for (size_t l = 0; l < hd; ++l) dot += static_cast<double>(kr[l]) * static_cast<double>(q[col + l]);
                score[k] = dot * scale;
                M = std::max(M, score[k]);
              }
              double S = 0.0;
              for (size_t k = 0; k < m; ++k) {
                score[k] = std::exp(score[k] - M);
                S += score[k];
              }
              std::fill(acc.begin(), acc.end(), 0.0);
              for (size_t k = 0; k < m; ++k) {
                const double wgt = score[k] / S;
                const float* vr = V.data() + (start + k) * d + col;
                for (size_t l = 0; l < hd; ++l) acc[l] += static_cast<double>(vr[l]) * wgt;
              }
              float* out = context.data() + t * d + col;
              for (size_t l = 0; l < hd; ++l) out[l] = static_cast<float>(acc[l]);
            }
          }
        });
      });

      if (auto r = clock.time(Stage::Gemm, [&] { return gemm(backend, context, d, lw.out_proj, d, projected); });
          !r.ok())
        return Err(std::move(r).error());

      clock.time(Stage::Other, [&] {
        rows_parallel(T, [&](size_t t) {
          float* h = hidden.data() + t * d;
          const float* p = projected.data() + t * d;
          for (size_t c = 0; c < d; ++c) h[c] = p[c] + h[c];
        });
      });
      clock.time(Stage::Norm, [&] { layer_norm(hidden, d, lw.norm1_weight, lw.norm1_bias, wt.layer_norm_epsilon); });

      if (auto r = clock.time(Stage::Gemm, [&] { return gemm(backend, hidden, d, lw.fc11, I, value); }); !r.ok())
        return Err(std::move(r).error());
      if (auto r = clock.time(Stage::Gemm, [&] { return gemm(backend, hidden, d, lw.fc12, I, gate); }); !r.ok())
        return Err(std::move(r).error());

      clock.time(Stage::Gate, [&] {
        rows_parallel(T, [&](size_t t) {
          float* v = value.data() + t * I;
          const float* g = gate.data() + t * I;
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

      if (auto r = clock.time(Stage::Gemm, [&] { return gemm(backend, value, I, lw.fc2, d, mlp_out); }); !r.ok())
        return Err(std::move(r).error());

      clock.time(Stage::Other, [&] {
        rows_parallel(T, [&](size_t t) {
          float* h = hidden.data() + t * d;
          const float* o = mlp_out.data() + t * d;
          for (size_t c = 0; c < d; ++c) h[c] = o[c] + h[c];
        });
      });
      clock.time(Stage::Norm, [&] { layer_norm(hidden, d, lw.norm2_weight, lw.norm2_bias, wt.layer_norm_epsilon); });
    }

    clock.report(backend, T);

    Rows out(seqs.size());
    for (size_t s = 0; s < seqs.size(); ++s) {
      const float* h = hidden.data() + pk.offsets[s] * d;
      out[s].assign(h, h + d);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return Err("encoder: out of memory for a batch of " + std::to_string(T) + " tokens");
  }
}

}  // namespace pelnar::encoder::forward
