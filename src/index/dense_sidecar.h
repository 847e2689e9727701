// The dense sidecar of a generation: ann.dense.json (the description
// record) and ann.dense (node ids, int8 code rows with scales, 16-bit
// float rows), read but never written here. A sidecar that is missing,
// stale or made for another encoder is simply not loaded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mem/mapped_store.h"

namespace pelnar::index::dense {

struct U128 {
  uint64_t lo = 0;
  uint64_t hi = 0;
  friend bool operator==(const U128&, const U128&) = default;
};

struct DenseRecord {
  uint64_t coverage = 0;
  uint64_t population = 0;
  uint64_t referenced = 0;
  std::string surface;
  std::string rerank_surface;
  uint64_t stamp = 0;
  U128 model_identity;
  U128 weights_digest;
  std::string gemm_path;
  uint64_t eligible = 0;
  uint64_t exported_only = 0;
  std::string coverage_rule;
  bool complete = false;
  std::optional<double> cap_secs;
  double measured_s_per_token = 0;
  uint64_t covered_tokens = 0;
  uint64_t surface_fallbacks = 0;
  uint64_t surface_truncations = 0;
  double fill_secs = 0;
  uint64_t checkpoints = 0;
};

// An optional "+", then 1 or more hex digits within 128 bits.
std::optional<U128> parse_hex128(std::string_view text);

// The record of a parsed ann.dense.json; none when it is not an object or
// a required field is absent.
std::optional<DenseRecord> read_record(const nlohmann::json& value);

// (rows, dimension) from the first 32 bytes of `path` when the magic,
// version and stamp check out.
std::optional<std::pair<uint64_t, uint32_t>> peek_header(const std::string& path, uint64_t stamp);

// Byte offsets of the row columns and the required file length; none when
// a sum overflows or n is above 2^61 - 5.
struct Layout {
  uint64_t ids = 32;
  uint64_t scales = 0;
  uint64_t codes = 0;
  uint64_t halves = 0;
  uint64_t required = 0;
};
std::optional<Layout> layout_of(uint64_t n, uint64_t d);

class DenseSidecar {
 public:
  // Loads the sidecar of `generation_dir` for an open encoder with the
  // given identity and output dimension; none when any check fails. Rows
  // whose node id is at or past `node_count` are never returned.
  static std::optional<DenseSidecar> load(const std::string& generation_dir, uint64_t stamp,
                                          const U128& model_identity, uint64_t encoder_dim,
                                          uint64_t node_count);

  // Node ids of the dense channel, best first: an int8 scan keeping
  // 4 x depth rows, then an exact rescoring from the 16-bit rows. `admit`
  // is null for a filter without constraints.
  std::vector<uint64_t> search_scored(std::span<const float> query, uint64_t depth,
                                      const std::function<bool(uint64_t)>* admit) const;

  const DenseRecord& record() const { return record_; }
  uint64_t rows() const { return n_; }
  uint64_t dim() const { return d_; }

 private:
  DenseSidecar() = default;
  DenseRecord record_;
  uint64_t n_ = 0;
  uint64_t d_ = 0;
  uint64_t node_count_ = 0;
  Layout layout_;
  std::shared_ptr<mem::MappedStore> map_;
};

}  // namespace pelnar::index::dense
