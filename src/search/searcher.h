// Searcher: one index generation opened for queries. It holds the graph,
// the static query embedder, and each optional part whose side file passed
// its own checks: the nearest-neighbour index, the postings, the vector
// channel's calibration, the dense sidecar and its switch, the code encoder
// and the BM25 switch. A side file that is missing, stale (its stamp is not
// the generation stamp) or malformed only switches its feature off; only a
// graph that cannot be loaded fails the open. Nothing here prints.
//
// A searcher is immutable after open except for what it computes lazily,
// each once only (the embedding root, the node vectors, lexical rows and
// name terms of the exhaustive paths), and the encoder's passage cache (own mutex), so
// every query of a generation shares one through a shared pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ann/index.h"
#include "encoder/code_encoder.h"
#include "index/dense_sidecar.h"
#include "models/node_embed.h"
#include "models/tier_record.h"
#include "index/postings.h"
#include "kg/kg.h"
#include "search/lexical_rows.h"

namespace pelnar::search {

// The error of an open, a channel run or a search: one text.
struct SearchError {
  std::string text;
  const std::string& message() const { return text; }
};

// Passage vectors the encoder rerank already computed: node id to unit
// vector, and the ids in insertion order (first in, first evicted).
struct EncoderCache {
  std::unordered_map<uint64_t, std::vector<float>> vectors;
  std::deque<uint64_t> order;
};

// The dimension of the lexical embedder a searcher falls back to.
inline constexpr uint64_t kLexicalDim = 256;

// The most memory the node vectors of one searcher may take (node count x
// dimension x 4 bytes); a larger graph embeds its nodes on every scan.
inline constexpr uint64_t kNodeVectorLimit = uint64_t{512} << 20;

// Every node's vector under a searcher's static embedder, exactly as the
// scans would compute it: row `id` of `rows` (zeros for an id that names
// no node), and whether a full scan visits the node (it exists and is not
// an import).
struct NodeVectors {
  uint64_t dim = 0;
  std::vector<float> rows;
  std::vector<uint8_t> scanned;
  uint64_t size() const { return scanned.size(); }
  std::span<const float> row(uint64_t id) const {
    return std::span<const float>(rows.data() + id * dim, static_cast<size_t>(dim));
  }
};

class Searcher {
 public:
  // Opens `dir` (an index directory, or a generation directory given
  // directly). Fails only with the graph's load error.
  static Result<std::shared_ptr<Searcher>, SearchError> open(const std::string& dir);

  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;

  kg::Kg graph;
  models::ActiveEmbedder embedder = models::ActiveEmbedder::lexical(kLexicalDim);
  std::optional<ann::AnnIndex> ann;
  std::string generation_dir;
  // The generation's tier record as read at the open; none when missing or refused.
  std::optional<models::PersistedTierRecord> tier_record;
  std::optional<index::Postings> postings;
  // Why a selected encoder is inactive: "encoder disabled: {} ({})".
  std::optional<std::string> encoder_status;
  std::optional<index::dense::DenseSidecar> dense;
  // The vector channel's threshold for an exhaustive scan.
  uint64_t calibration = 0;
  std::unique_ptr<encoder::CodeEncoder> encoder;
  bool bm25_enabled = false;
  bool dense_enabled = false;

  // The encoder rerank's passage cache, guarded by `encoder_cache_mutex`.
  mutable std::mutex encoder_cache_mutex;
  mutable EncoderCache encoder_cache;

  // The memory bound of the caches below, read when they are first built;
  // 0 keeps every query on the uncached paths.
  uint64_t cache_limit = kNodeVectorLimit;

  // The root text node embeddings strip from names; computed on first use.
  const std::string& embedding_root() const;
  // Every node's vector, built on first use; none when they would take
  // more than `cache_limit` bytes or could not be allocated.
  const NodeVectors* node_vectors() const;
  // The tokens of every node name for the exhaustive BM25 variant, built
  // on first use under the same bound.
  const index::postings::NameTerms* name_terms() const;
  // The lexical node vectors by dimension for the full scan, built on first
  // use under the same bound; none under a learned embedder.
  const LexicalRows* lexical_rows() const;

  // The bytes the caches above hold now (those not built yet count zero).
  uint64_t cache_bytes() const;

 private:
  explicit Searcher(kg::Kg g) : graph(std::move(g)) {}
  static Result<std::shared_ptr<Searcher>, SearchError> open_unguarded(const std::string& dir);

  mutable std::once_flag root_once_;
  mutable std::string root_;
  mutable std::once_flag vectors_once_;
  mutable std::optional<NodeVectors> vectors_;
  mutable std::once_flag names_once_;
  mutable std::optional<index::postings::NameTerms> names_;
  mutable std::once_flag rows_once_;
  mutable std::optional<LexicalRows> rows_;
  // Set once each cache above is built (or declined), so `cache_bytes`
  // reads only finished ones.
  mutable std::atomic<bool> vectors_done_{false}, names_done_{false}, rows_done_{false};
};

namespace open_steps {

// The generation stamp: XXH3-64 (seed 0) over the bytes of the graph's
// node segment files, whole and in segment order, as if concatenated.
uint64_t generation_stamp(const kg::Kg& graph);

// The stamp of `path` when it is exactly 8 bytes long; none otherwise.
std::optional<uint64_t> read_ann_stamp(const std::string& path);

// The calibration for a graph of `node_count` nodes: the node count, or
// the value of a valid 32-byte "ann.calib" image (magic "PCAL", version 1,
// the stamp, checksum XXH3-64 of its first 24 bytes) clamped to
// [1, max(node_count, 1)], 0 giving 1.
uint64_t calibration_from(const std::optional<std::vector<uint8_t>>& image, uint64_t stamp,
                          uint64_t node_count);

// The dense switch text: false only for "off" after trimming white space.
bool dense_switch_on(const std::optional<std::string>& text);

}  // namespace open_steps

}  // namespace pelnar::search
