// The lexical node vectors of a searcher, laid out by dimension. A node's
// lexical vector is a few signed token-hash counts over 256 dimensions,
// divided by their norm; this layout keeps, for each (dimension, count)
// pair, the ascending ids of the nodes with that count there, and per node
// its norm and the squared length of its vector. A query reads only the
// lists of its own dimensions.
//
// The full scan over it returns exactly the hits of measuring every node:
// a close estimate of each distance (from the lists, in double) picks the
// nodes that could be among the best, and only those are measured, from
// the node's own entries, adding the same float terms into the same eight
// lanes in the same order as the distance kernel does (a dimension where
// both vectors are zero adds +0, which changes no lane), so every distance
// bit and the (distance, id) order are unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ann/index.h"
#include "kg/kg.h"

namespace pelnar::search {

struct LexicalRows {
  uint64_t dim = 0;
  std::vector<float> norm;         // per node: its counts' norm, 0 without any, -1 when wide
  std::vector<float> inv_norm;     // per node: 1 / norm (0 without entries), for estimates
  std::vector<float> length_sq;    // per node: the squared length of its vector
  std::vector<uint8_t> scanned;    // per node: exists and is not an import
  // Dimension d with count c (a signed byte) lists ids[offsets[key] ..
  // offsets[key + 1]), key = d * 256 + (uint8_t)c; `counts_at[d]` names the
  // counts present at d.
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> ids;
  std::vector<std::vector<int8_t>> counts_at;
  // Nodes with a count outside a signed byte: always measured.
  std::vector<uint32_t> wide;
  // Scanned nodes whose vector is zero, ascending, and the least squared
  // length of the other scanned nodes (those with list entries).
  std::vector<uint32_t> zero_ids;
  float min_length_sq = std::numeric_limits<float>::infinity();
  // Each node's own entries, dimensions ascending, as keys (d * 256 +
  // (uint8_t)c): node_keys[node_offsets[id] .. node_offsets[id + 1]).
  std::vector<uint32_t> node_offsets;
  std::vector<uint16_t> node_keys;

  uint64_t size() const { return scanned.size(); }
  uint64_t bytes() const;

  // The layout for every node of `graph`, embedded as the searcher's
  // lexical embedder of dimension `dim` does with `root` stripped; none
  // when the graph holds 2^32 nodes or more, or the entries would pass
  // `byte_limit`.
  // It is built over chunks of `chunk` node ids on the pool (any chunk
  // size gives the same layout).
  static std::optional<LexicalRows> build(const kg::Kg& graph, uint64_t dim, std::string_view root,
                                          uint64_t byte_limit, uint64_t chunk = 65536);
};

// The k scanned nodes nearest to `query` (the searcher's lexical query
// vector) that pass `admit` (null: every node), best first by squared
// distance in the IEEE total order, ties by id: the answer of measuring
// every such node with `measure(id, buffer)`, which must give the node's
// exact distance (the buffer holds `rows.dim` floats of scratch). Called
// from pool threads, several at once.
using MeasureFn = std::function<float(uint64_t, std::span<float>)>;
std::vector<ann::AnnHit> lexical_scan(const LexicalRows& rows, std::span<const float> query, uint64_t k,
                                      const std::function<bool(uint64_t)>* admit, const MeasureFn& measure);

}  // namespace pelnar::search
