// AnnIndex: the loaded, read-only nearest-neighbour index of a generation
// (ann.bin). Three search tiers, fixed by the header: 0 exact over float
// vectors, 1 sign-bit prefilter then exact, 2 greedy beam search over a
// neighbour graph with int8 codes. Tier 2 is used in place (every column
// views the one mapping); tiers 0 and 1 copy their vectors and sign codes.
//
// File layout (little-endian), header of 48 bytes: magic u32 0x414E4E35
// ("5NNA"), dim u32, count u64 (n), config_tag u32 (tier), code_words u32,
// entry u32, reserved u32, edge_count u64 (E), stamp u64. Then ids (n u64);
// tier 2: offsets (n+1 u64), scales (n f32), norms_sq (n f32), neighbours
// (E u32), codes (n x padded_dim i8); tiers 0/1: vectors (n x dim f32),
// sign_codes (n x code_words u64).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ann/kernels.h"
#include "mem/pod_column.h"
#include "util/result.h"

namespace pelnar::ann {

inline constexpr uint32_t kAnnMagic = 0x414E4E35;
inline constexpr uint64_t kAnnHeaderLen = 48;

// The error of a load: one message.
struct AnnError {
  std::string text;
  const std::string& message() const { return text; }
};

// The neighbour graph in compressed sparse rows (tier 2).
struct AnnGraphStore {
  mem::PodColumn<uint64_t> offsets;
  mem::PodColumn<uint32_t> neighbours;
};

// One answer: the vector's id and its squared distance to the query.
struct AnnHit {
  uint64_t id = 0;
  float distance = 0.0f;
  friend bool operator==(const AnnHit&, const AnnHit&) = default;
};

// The beam multiplier: PELNAR_ANN_BEAM as "[+]digits", read once per
// process; 2 when unset, unparsable or 0.
uint64_t ann_beam_mult();
// The rule behind it, for a given value of the variable.
uint64_t beam_mult_from(std::optional<std::string_view> value);

class AnnIndex {
 public:
  static Result<AnnIndex, AnnError> load(const std::string& path);
  // (dim, stamp) when the file's first 48 bytes can be read and begin with
  // the magic; none otherwise. Never fails.
  static std::optional<std::pair<uint64_t, uint64_t>> peek_header(const std::string& path);
  // The length of the whole file that the 48-byte header `head` records
  // (its count, tier, dimension, code words and edge count); none when
  // `head` is short, has another magic or tier, or the length overflows.
  static std::optional<uint64_t> recorded_len(std::span<const uint8_t> head);

  // The k nearest vectors to `query` (at most `dim` components, padded with
  // zeros and normalised), best first.
  std::vector<AnnHit> search(std::span<const float> query, uint64_t k) const;
  // Tier 2 with an explicit beam multiplier (the search reads it from the
  // environment).
  std::vector<AnnHit> search_with_beam(std::span<const float> query, uint64_t k, uint64_t beam_mult) const;

  // Tier 2 only (none otherwise): every admitted vector scored by its code's
  // estimated distance, the k best in (distance total order, id) order.
  std::optional<std::vector<AnnHit>> scan_codes(std::span<const float> query, uint64_t k,
                                                const std::function<bool(uint64_t)>& admit) const;

  uint64_t size() const { return ids.size(); }

  mem::PodColumn<uint64_t> ids;
  std::optional<QuantMatrix> quant_matrix;
  AnnGraphStore graph;
  std::vector<float> vectors;
  std::vector<uint64_t> sign_codes;
  uint64_t stamp = 0;
  uint64_t dim = 0;
  uint64_t code_words = 0;
  uint32_t entry = 0;
  uint8_t config_tag = 0;

 private:
  std::vector<float> prepared_query(std::span<const float> query) const;
  std::vector<AnnHit> search_exact(const std::vector<float>& q, uint64_t k) const;
  std::vector<AnnHit> search_signs(const std::vector<float>& q, uint64_t k) const;
  std::vector<AnnHit> search_graph(const std::vector<float>& q, uint64_t k, uint64_t beam_mult) const;
};

}  // namespace pelnar::ann
