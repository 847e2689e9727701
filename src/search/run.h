// One query against a searcher: the five channel lists (name, vector,
// graph, BM25, dense) under the query's filter, the fusion input in channel
// order, reciprocal-rank fusion with per-channel provenance, and the run
// that ties them together. Every list is sorted with a total tie-break (node
// id or row) and every float sort uses the IEEE total order, so results do
// not depend on thread interleaving and a NaN never breaks a sort.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kg/kg.h"
#include "search/filter.h"
#include "search/searcher.h"
#include "util/result.h"

namespace pelnar::search {

// Channel identifiers: a list's position in the fused input.
enum class Channel : uint8_t { Name = 0, Vector = 1, Graph = 2, Bm25 = 3, Dense = 4 };
inline constexpr size_t kChannelCount = 5;
// "name", "vector", "graph", "bm25", "dense"; "" past the last.
std::string_view channel_text(size_t id);

// The lists of one query, each best first and at most the depth long.
struct Channels {
  std::vector<kg::NodeId> name;
  std::vector<kg::NodeId> vector;
  std::vector<float> vector_distances;  // squared L2, same order as `vector`
  std::vector<kg::NodeId> graph;        // the name list by referential in-degree
  std::vector<kg::NodeId> bm25;         // empty when the channel does not run
  std::vector<kg::NodeId> dense;        // empty without a query embedding
};

// One node of a fused result.
struct FusedHit {
  kg::NodeId id = 0;
  float score = 0.0f;
  // Entry i: the 0-based position of the node in fused list i, or absent.
  std::vector<std::optional<uint64_t>> provenance;
};

// The provenance of a hit in one channel, as records carry it.
struct ChannelRank {
  std::optional<uint64_t> phrase;  // phrase index of a multi-phrase query
  std::string channel;             // channel text
  uint64_t rank = 0;               // 1-based position in that channel's list
};

// One ChannelRank per present provenance entry below 5, ascending, rank =
// entry + 1, no phrase.
std::vector<ChannelRank> channel_ranks(const FusedHit& hit);

// The channel depth of a search for k hits: max(4k, 50), saturating.
uint64_t search_depth(uint64_t k);

// The query's token sequence (duplicates kept) and its distinct terms in
// ascending byte order.
struct QueryTokens {
  std::vector<std::string> sequence;
  std::vector<std::string> terms;
  static QueryTokens of(std::string_view query);
};

// The name channel: nodes whose name equals the query (tier 0), tokenizes
// to the query's tokens (tier 1) or holds every query token (tier 2),
// ordered by (tier, name byte length, id) and cut to `depth`. With postings
// and tokens the candidates are the postings intersection of the terms.
std::vector<kg::NodeId> name_channel(const Searcher& s, std::string_view query,
                                     const QueryTokens& tokens, uint64_t depth,
                                     const NodePredicate& admit, bool filter_empty);

// The BM25 channel: empty when `enabled` is false; the ranked variant over
// usable postings, else the exhaustive one over the searcher's name terms
// (or the names themselves when it holds none).
std::vector<kg::NodeId> bm25_list(const Searcher& s, const QueryTokens& tokens, uint64_t depth,
                                  const index::NodePredicate* filter, bool enabled);

// The graph channel: `name_list` by referential in-degree, highest first,
// equal degrees by id.
std::vector<kg::NodeId> graph_channel(const kg::Kg& graph, std::vector<kg::NodeId> name_list);

// The static query vector: learned text embedding, or lexical hashing then
// normalisation; the active embedder's dimension.
std::vector<float> static_query_vector(const Searcher& s, std::string_view query);

// The vector channel: ids and distances, at most `depth`. Fails only when
// the overlay path cannot load the generation's carried "ann.bin".
struct VectorList {
  std::vector<kg::NodeId> ids;
  std::vector<float> distances;
};
Result<VectorList, SearchError> vector_channel(const Searcher& s, std::span<const float> query_vector,
                                               uint64_t depth, const SearchFilter& filter,
                                               const NodePredicate& admit);

// The dense channel: empty without an embedding of the sidecar's dimension,
// a sidecar, or depth; else at most `depth` ids.
std::vector<kg::NodeId> dense_channel(const Searcher& s, std::optional<std::span<const float>> embedding,
                                      uint64_t depth, const NodePredicate& admit, bool filter_empty);

// Every channel of one query at `depth`. Errors: the filter's compile
// error, the vector channel's load error.
Result<Channels, SearchError> channel_lists_with_bm25(const Searcher& s, std::string_view query,
                                                      uint64_t depth, const SearchFilter& filter,
                                                      bool bm25,
                                                      std::optional<std::span<const float>> embedding);

// The fusion input in channel order: name, vector, graph; BM25 when the
// searcher's switch is on; with an embedding, the BM25 list (an empty
// placeholder when not added) and then the dense list. List position always
// equals the channel identifier.
std::vector<std::vector<kg::NodeId>> fused_lists(const Searcher& s, Channels channels,
                                                 bool has_embedding);

// Reciprocal-rank fusion: 1 / (r + 60) in f32 per list entry, provenance
// per list (a repeated node keeps its later position), best first by score
// in the IEEE total order, equal scores by id, cut to k.
std::vector<FusedHit> rrf_fuse_explained(const std::vector<std::vector<kg::NodeId>>& lists, uint64_t k);

// A run before the encoder rerank: the fused hits and the query embedding
// computed for the dense channel (absent when none was made).
struct FusedRun {
  std::vector<FusedHit> hits;
  std::optional<std::vector<float>> embedding;
};
Result<FusedRun, SearchError> run_fused(const Searcher& s, std::string_view query, uint64_t k,
                                        const SearchFilter& filter);

}  // namespace pelnar::search
