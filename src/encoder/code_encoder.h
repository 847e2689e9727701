// An opened encoder model directory (config.json, tokenizer.json,
// model.safetensors): the strict configuration, the tokenizer, the weights,
// the model identity and the query / passage embedding operations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/forward.h"
#include "encoder/gemm_i8.h"
#include "encoder/safetensors.h"
#include "encoder/wordpiece.h"
#include "util/result.h"

namespace pelnar::encoder {

// XXH3-128 (seed 0) over the weight file's head, its size and the two JSON files.
struct ModelId {
  uint64_t low = 0;
  uint64_t high = 0;
  friend bool operator==(const ModelId&, const ModelId&) = default;
};

class CodeEncoder {
 public:
  // The instruction placed before every query.
  static constexpr std::string_view kQueryPrefix = "Represent this query for searching relevant code: ";

  static Result<std::unique_ptr<CodeEncoder>, std::string> open(const std::string& dir);

  // The weight view of one forward pass, borrowing from this encoder.
  Result<ModelWeights, std::string> model_weights() const;

  // A unit-length embedding of the query (prefixed, cut, encoded, normalised).
  Result<std::vector<float>, std::string> embed_query(std::string_view query) const;
  // Unit-length embeddings of passages (no prefix), one forward pass for all.
  Result<std::vector<std::vector<float>>, std::string> embed_passages(const std::vector<std::string>& passages) const;
  // Number of token ids `text` occupies after the cut (no prefix).
  uint64_t sequence_len(std::string_view text) const;
  // Token ids of `text` after the cut (no prefix).
  std::vector<uint32_t> encode_cut(std::string_view text) const;

  const WordPiece& tokenizer() const { return tokenizer_; }
  const ModelId& model_id() const { return id_; }
  uint64_t n_embd() const { return n_embd_; }
  uint64_t n_head() const { return n_head_; }
  uint64_t n_layer() const { return n_layer_; }
  uint64_t n_inner() const { return n_inner_; }
  uint64_t vocab_size() const { return vocab_size_; }
  uint64_t max_trained_positions() const { return max_positions_; }
  double layer_norm_epsilon() const { return eps_; }
  double rotary_emb_base() const { return rotary_base_; }
  const std::string& weights_path() const { return weights_path_; }

 private:
  CodeEncoder() = default;

  WordPiece tokenizer_;
  ModelId id_;
  uint64_t n_embd_ = 0, n_head_ = 0, n_layer_ = 0, n_inner_ = 0, vocab_size_ = 0, max_positions_ = 0;
  double eps_ = 0, rotary_base_ = 0;
  std::unique_ptr<safetensors::SafeTensors> weights_;
  std::string weights_path_;
  // The int8 weight set: one Int8Layer per layer in layer order, or the text
  // of the failure to build it. Nothing in the system builds int8 weights, so
  // the slot stays empty and every LayerWeights carries no int8 reference.
  std::optional<Result<std::vector<gemm_i8::Int8Layer>, std::string>> int8_layers_;
  // The document-side back-end state (DocSideRung): a GPU back end with its
  // device, pipelines, scratch and recorded fault. Nothing in the system
  // makes one, so the slot stays empty and every pass runs fixed-order.
  std::shared_ptr<GpuGemm> doc_side_rung_;
};

// Scales a row to unit length (sums in doubles); an all-zero row stays as is.
void normalize_row(std::vector<float>& row);

// Cuts a sequence longer than `limit` to its first limit - 1 ids followed by
// its last id.
void cut_sequence(std::vector<uint32_t>& ids, uint64_t limit);

}  // namespace pelnar::encoder
