// The per-file work every compose strategy does for an edited file: read
// it, extract and encode its fresh product, find its prior product in the
// prior pack, seal the fresh product into a one-file graph, key the file,
// and compare the one-file graph's nodes with the prior rows of the file.
// Every step answers none (or a verdict) instead of failing: a strategy
// declines on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tbb/parallel_for.h>

#include "ingest/manifest.h"
#include "ingest/pack/reader.h"
#include "ingest/product.h"
#include "kg/kg.h"
#include "kg/nodes_toc.h"
#include "outline/extractor.h"
#include "resolve/intern.h"

namespace pelnar::index::compose {

// The file's bytes when it can be read as the scan listed it
// (ingest::read_tree_file) and is UTF-8.
std::optional<std::string> read_utf8_file(const ingest::FileStat& file);

// The file's product extracted with `extractor` from its text, with size and
// modification time taken from the manifest entry, encoded; none when the
// file cannot be read as UTF-8, extracted or encoded, or the parse budget
// leaves it without its tree.
std::optional<std::vector<uint8_t>> fresh_product_bytes(const outline::OutlineExtractor& extractor,
                                                        const ingest::FileStat& file);

// The prior pack's encoded product of `path`, borrowed from the pack's
// mapping; none without an entry or when the entry's offset plus length
// overflows or runs past its bucket's mapped bytes.
std::optional<std::span<const uint8_t>> prior_product_bytes(const ingest::pack::PackReader& pack,
                                                            std::string_view path);

// The file key of a manifest path: the root removed, then one leading '/'.
uint64_t file_key_of(std::string_view path, std::string_view root);

// The prior file table's row of `key`, or none.
std::optional<kg::FileRow> find_file_row(const kg::NodeIdMap& map, uint64_t key);

// A fresh product sealed into a graph of its own.
struct OneFileGraph {
  kg::Kg graph;
  // The ids the file's entries received, in entry order (the file node,
  // then each item followed by its members).
  std::vector<uint64_t> node_ids;
};

// Decodes `fresh` into an owned product, ingests it under `path` with a
// default extractor over `interner`, and seals the one-file graph; none
// on any failure.
std::optional<OneFileGraph> seal_one_file(resolve::Interner& interner, std::string_view path,
                                          std::span<const uint8_t> fresh);

// The fresh values of one node row.
struct FreshSpan {
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint64_t content_hash = 0;
};

// How a one-file graph's nodes compare with the prior rows of the file.
struct NodeAgreement {
  enum class Kind : uint8_t {
    Agree,       // every node agrees; `spans` holds the fresh values
    Missing,     // a node of either graph could not be read (at `ordinal`)
    FieldMoved,  // a compared field differs at `ordinal`
  };
  Kind kind = Kind::Agree;
  uint32_t ordinal = 0;
  std::vector<FreshSpan> spans;
};

// Compares node j of `fresh` with node `first + j` of `prior` for j below
// `count`: entity identity (both absent or equal), name, path, signature,
// kind and exported flag must agree; span and content hash may differ.
NodeAgreement compare_nodes(const kg::Kg& fresh, const kg::Kg& prior, uint64_t first, uint32_t count);

// The first of the checks every strategy makes between a file's prior and
// fresh product views, as its label ("grammar digest", "error accounting",
// "error span count", "swallow recoveries"); none when all agree.
std::optional<std::string_view> views_header_difference(const ingest::product::ProductView& prior,
                                                        const ingest::product::ProductView& fresh);

// "entity params" or "returns" when the views' parameter lists or return
// types differ (checked in that order); none when both agree.
std::optional<std::string_view> views_signature_difference(const ingest::product::ProductView& prior,
                                                           const ingest::product::ProductView& fresh);

// Runs `one(i)` (answering std::optional<T>) for every i below `n` on the
// shared pool and answers the results in index order; none as soon as one
// file declines. Nothing thrown may leave a pool task: an exception
// declines the file.
template <typename T, typename F>
std::optional<std::vector<T>> each_file_or_none(size_t n, F&& one) {
  std::vector<std::optional<T>> slots(n);
  std::atomic<bool> declined{false};
  tbb::parallel_for(size_t{0}, n, [&](size_t i) {
    if (declined.load(std::memory_order_relaxed)) return;
    try {
      slots[i] = one(i);
    } catch (...) {
      slots[i].reset();
    }
    if (!slots[i]) declined.store(true, std::memory_order_relaxed);
  });
  if (declined.load()) return std::nullopt;
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace pelnar::index::compose
