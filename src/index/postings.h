// The BM25 channel: the postings side file (postings.bin, read whole and
// checked against the generation stamp) with its list and candidate
// intersection reads, the ranked variant over the postings, and the
// exhaustive variant that tokenizes every node name when no usable
// postings exist. Lists are ordered by score descending in the IEEE total
// order, equal scores by node id ascending.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kg/kg.h"
#include "util/recorded_read.h"

namespace pelnar::index {

// A node predicate of a filter with at least one constraint; a null
// pointer stands for a filter without constraints.
using NodePredicate = std::function<bool(uint64_t)>;

class Postings {
 public:
  // Parses a whole postings.bin image. None when the image is malformed,
  // its stamp differs from `stamp`, or a term entry runs past the end or
  // is not UTF-8. Document lengths of ids at or past `node_count` are
  // dropped, so outside ids are never scored.
  static std::optional<Postings> parse(std::vector<uint8_t> bytes, uint64_t stamp,
                                       uint64_t node_count);
  // The length of a postings.bin image: its header, document lengths and
  // term table, then the postings the table's counts add up to
  // (util/recorded_read.h).
  static util::MeasureLength length();
  // Reads `path` up to that length and parses it; none when it cannot be
  // read or is of another length.
  static std::optional<Postings> read_file(const std::string& path, uint64_t stamp,
                                           uint64_t node_count);

  // The term's postings (5 bytes each) as a slice of the postings region.
  std::optional<std::span<const uint8_t>> list(std::string_view term) const;
  // Node ids present in the lists of every term, in the shortest list's
  // order; empty when a term has no list.
  std::vector<uint64_t> candidates(const std::vector<std::string>& terms) const;
  // The ranked variant over `terms` (deduplicated and sorted here).
  std::vector<uint64_t> bm25_ranked(const std::vector<std::string>& terms, uint64_t depth,
                                    const NodePredicate* filter) const;

  uint64_t doc_count() const { return doc_count_; }
  float avgdl() const { return avgdl_; }
  uint64_t stamp() const { return stamp_; }

 private:
  Postings() = default;
  std::vector<uint8_t> bytes_;
  size_t region_offset_ = 0;
  size_t region_size_ = 0;
  size_t doclen_offset_ = 0;
  size_t doclen_size_ = 0;
  uint64_t doc_count_ = 0;
  float avgdl_ = 0;
  uint64_t stamp_ = 0;
  std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> terms_;
};

namespace postings {

// Distinct terms in ascending byte order.
std::vector<std::string> distinct_terms(std::vector<std::string> tokens);

// The exhaustive variant over the names of every node of `graph`.
std::vector<uint64_t> bm25_exhaustive(const kg::Kg& graph, const std::vector<std::string>& tokens,
                                      uint64_t depth, const NodePredicate* filter);

// The tokens of every node name of a graph, each as its number in a
// vocabulary, made once so repeated exhaustive queries tokenize nothing.
// Node `id`'s tokens are terms[offsets[id] .. offsets[id + 1]), in name
// order, duplicates kept; an id that names no node has none.
struct NameTerms {
  std::unordered_map<std::string, uint32_t> vocabulary;
  std::vector<uint64_t> offsets;  // node_count + 1 entries
  std::vector<uint32_t> terms;
  uint64_t docs = 0;   // nodes with at least one token
  uint64_t total = 0;  // their token counts, each capped at 255
  // Per node: whether the id names a node, its name's byte length and
  // XXH3-64 (seed 0).
  std::vector<uint8_t> present;
  std::vector<uint64_t> name_bytes;
  std::vector<uint64_t> name_hash;
  // Term `t`'s nodes: ascending ids of the names that hold it, each once,
  // at term_nodes[term_offsets[t] .. term_offsets[t + 1]).
  std::vector<uint64_t> term_offsets;  // vocabulary size + 1 entries
  std::vector<uint32_t> term_nodes;
  std::span<const uint32_t> of_node(uint64_t id) const {
    return std::span<const uint32_t>(terms.data() + offsets[id], terms.data() + offsets[id + 1]);
  }
  std::span<const uint32_t> nodes_with(uint32_t term) const {
    return std::span<const uint32_t>(term_nodes.data() + term_offsets[term],
                                     term_nodes.data() + term_offsets[term + 1]);
  }
  // The bytes the tables hold.
  uint64_t bytes() const;
  // The vocabulary numbers of `tokens`; none when one is not in it.
  std::optional<std::vector<uint32_t>> numbers_of(const std::vector<std::string>& tokens) const;
  // Built over chunks of `chunk` node ids on the pool (any chunk size
  // gives the same tables).
  static NameTerms of(const kg::Kg& graph, uint64_t chunk = 65536);
};

// The exhaustive variant over `names` made from the graph: the same list,
// score for score, as the one over the graph itself. Only the names that
// hold enough of the query's terms are scored, found through the terms'
// node lists.
std::vector<uint64_t> bm25_exhaustive(const NameTerms& names, const std::vector<std::string>& tokens,
                                      uint64_t depth, const NodePredicate* filter);

// The BM25 list of one query: empty when the switch is off; the ranked
// variant when usable postings exist, else the exhaustive one.
std::vector<uint64_t> bm25_channel(const kg::Kg& graph, const Postings* postings,
                                   const std::vector<std::string>& tokens, uint64_t depth,
                                   const NodePredicate* filter, bool enabled,
                                   const NameTerms* names = nullptr);

// Orders (score, id) pairs by score descending in the IEEE total order,
// then id ascending, and keeps the first `depth` ids.
std::vector<uint64_t> top_ids(std::vector<std::pair<float, uint64_t>> scored, uint64_t depth);

}  // namespace postings
}  // namespace pelnar::index
