// The dense channel's two ranking steps over encoder vectors stored twice:
// int8 code rows with a scale per row (scanned) and 16-bit float rows
// (used to rescore the kept candidates exactly).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace pelnar::ann::dense {

// A query's int8 codes (all components, no padding) and its scale.
struct DenseQuery {
  std::vector<int8_t> codes;
  float scale = 0.0f;
};
DenseQuery quantize_query(std::span<const float> q);

struct Candidate {
  float score = 0.0f;
  uint64_t row = 0;
};

// At most `keep` admitted rows of the first n, by (code dot query codes) *
// row scale * s_q, best first (ties by row). Chunks run on the shared pool.
std::vector<Candidate> scan_i8(std::span<const int8_t> codes, uint64_t d, std::span<const float> scales,
                               uint64_t n, std::span<const int8_t> query_codes, float query_scale,
                               uint64_t keep, const std::function<bool(uint64_t)>& admit);

// The candidates rescored with their 16-bit rows and the unquantised query
// (64-bit sums, one rounding), best first, ties by row; a candidate whose
// row lies outside `halves` is dropped.
std::vector<std::pair<uint64_t, float>> rescore_f16(std::span<const uint16_t> halves, uint64_t d,
                                                    std::span<const float> query,
                                                    std::span<const Candidate> candidates);

}  // namespace pelnar::ann::dense
