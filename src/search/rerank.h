// The encoder rerank of a fused result: the first hit keeps its place and
// every other hit is ordered by the cosine of the query with the hit's
// passage ("{name} {signature} {basename}"), as computed by the code
// encoder. Passage vectors are cached per searcher (first in, first out, at
// most 4096), so a node is encoded once while it stays cached. Failures of
// the encoder never fail the rerank: they leave the fused order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "encoder/code_encoder.h"
#include "kg/kg.h"

namespace pelnar::search {

inline constexpr size_t kPassageCacheCapacity = 4096;

// What one rerank reads and updates: the graph, the encoder, and the
// searcher's passage cache (node id to unit vector, ids in insertion
// order) with the mutex that guards it. All borrowed.
struct RerankModel {
  const kg::Kg& graph;
  const encoder::CodeEncoder& encoder;
  std::mutex& cache_mutex;
  std::unordered_map<uint64_t, std::vector<float>>& vectors;
  std::deque<uint64_t>& order;
};

// "{} {} {}": the node's name, its signature and the part of its path after
// the last "/" (the whole path without one).
std::string passage_text(const kg::KgNode& node);

// The reranked order of `ids` (best first, as fused) as positions into
// `ids`: position 0 first, then the others by dot product with the query
// vector descending (IEEE total order; a node without a vector scores
// negative infinity), equal scores by position. `query_vector`, when given,
// is used as is; otherwise the prefixed query is encoded in the same
// forward pass as the passages. A failing pass gives 0, 1, 2, ...
std::vector<size_t> rerank_positions(const RerankModel& model, std::string_view query,
                                     std::span<const kg::NodeId> ids,
                                     std::optional<std::span<const float>> query_vector);

// The reranked order with the score behind it: `scores[p]` is the dot
// product of position p's passage vector with the query vector (negative
// infinity without one). The first position keeps its place; its score is
// computed too when `score_first` is set (from the cache, or encoded alone
// and not cached, so the other passages are encoded exactly as without
// it). `scores` is empty when the rerank fell back to the fused order.
struct RerankScored {
  std::vector<size_t> order;
  std::vector<double> scores;
};
RerankScored rerank_scored(const RerankModel& model, std::string_view query, std::span<const kg::NodeId> ids,
                           std::optional<std::span<const float>> query_vector, bool score_first);

// `hits` in the order rerank_positions gives for their ids; `id_of` reads a
// hit's node id. Hits are moved unchanged.
template <class Hit, class IdOf>
std::vector<Hit> rerank_hits(const RerankModel& model, std::string_view query,
                             std::vector<Hit> hits, IdOf id_of,
                             std::optional<std::span<const float>> query_vector) {
  if (hits.size() < 2) return hits;
  std::vector<kg::NodeId> ids;
  ids.reserve(hits.size());
  for (const Hit& h : hits) ids.push_back(id_of(h));
  std::vector<size_t> order = rerank_positions(model, query, ids, query_vector);
  std::vector<Hit> out;
  out.reserve(hits.size());
  for (size_t p : order) out.push_back(std::move(hits[p]));
  return out;
}

}  // namespace pelnar::search
