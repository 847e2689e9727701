// The transformer forward pass: packed batches (no padding; attention stays
// inside each sequence), rotary positions on queries and keys, bias-free
// projections, a SiLU-gated MLP and post-norm layers. Every reduction runs in
// a fixed order and attention, norms, rotary mixing and the gate compute in
// doubles, so a sequence's row is bit-identical whatever the thread count and
// whatever else shares its batch.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "encoder/gemm.h"
#include "util/result.h"

namespace pelnar::encoder {

namespace gemm_i8 {
struct Int8Layer;
}

namespace forward {

// One transformer layer; every matrix is row-major, one row per output feature.
struct LayerWeights {
  std::span<const float> wqkv;      // [3h, h]
  std::span<const float> out_proj;  // [h, h]
  std::span<const float> norm1_weight, norm1_bias;  // [h]
  std::span<const float> norm2_weight, norm2_bias;  // [h]
  std::span<const float> fc11;  // value projection [i, h]
  std::span<const float> fc12;  // gate projection [i, h]
  std::span<const float> fc2;   // output projection [h, i]
  // The layer's int8 weights, read only by the Int8 back end; none here
  // unless a test or benchmark supplies them.
  const gemm_i8::Int8Layer* int8 = nullptr;
};

}  // namespace forward

// The weights one forward pass reads; borrowed, nothing is copied.
struct ModelWeights {
  std::vector<forward::LayerWeights> layers;
  std::span<const float> word_embeddings;  // [vocab_size, h]
  std::span<const float> token_type_row;   // row 0 of the token-type table, [h]
  std::span<const float> emb_ln_weight, emb_ln_bias;
  uint64_t n_embd = 0;
  uint64_t n_head = 0;
  uint64_t n_inner = 0;
  double layer_norm_epsilon = 0;
  double rotary_emb_base = 0;
  uint64_t vocab_size = 0;
};

namespace forward {

using Rows = std::vector<std::vector<float>>;

// One row per sequence: the final hidden state of its first token (not
// normalised). The encoder always passes FixedOrder; the BLAS back end is
// there for throughput comparisons.
Result<Rows, std::string> forward_batch_with(const ModelWeights& weights,
                                             const std::vector<std::vector<uint32_t>>& sequences,
                                             GemmSelector backend = GemmBackend::FixedOrder);

// Normalises every row of width d in place (population variance, doubles).
void layer_norm(std::span<float> rows, size_t d, std::span<const float> weight, std::span<const float> bias,
                double epsilon);

// The float SiLU gate of the non-deterministic back ends: g / (exp(-g) + 1)
// with a polynomial exponential.
float silu_poly(float g);

}  // namespace forward

}  // namespace pelnar::encoder
