// What the node-bucketed families (sigs, evidence, edges) need of a
// generation's node numbering. A bucketed generation numbers nodes globally
// but the families store node references as (file key, ordinal within the
// file) so a slab stays valid when other files are renumbered; a NodeMap
// translates both ways and gives the node bucket bounds.
//
// `IdMapNodes` presents the knowledge graph's `kg::NodeIdMap` as a NodeMap;
// `TableNodeMap` builds one from a bases list and a file table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kg/nodes_toc.h"

namespace pelnar::families {

// A stored node reference (file key, ordinal within the file). The no-node
// pair (all ones, all ones) names no node.
using NodeRef = kg::NodeRef;
inline constexpr NodeRef kNoNode{~uint64_t{0}, ~uint32_t{0}};
inline constexpr uint32_t kNoNodeId = 0xFFFFFFFFu;

class NodeMap {
 public:
  virtual ~NodeMap() = default;
  // The first node of every node bucket, then the node count (ascending).
  virtual std::span<const uint64_t> node_bases() const = 0;
  // (file key, ordinal) of node `id`; none when the id is beyond the map
  // or its node belongs to no file. Called once per stored row: constant
  // time.
  virtual std::optional<NodeRef> node_ref(uint64_t id) const = 0;
  // The node at `ordinal` of the file with `key` (its first row +
  // ordinal); none when the file is unknown or the ordinal not below its
  // row count.
  virtual std::optional<uint64_t> node_id(uint64_t key, uint32_t ordinal) const = 0;

  uint32_t bucket_count() const {
    auto b = node_bases();
    return b.empty() ? 0 : static_cast<uint32_t>(b.size() - 1);
  }
  // The bucket i with base[i] <= id < base[i + 1]; none outside.
  std::optional<uint32_t> bucket_of(uint64_t id) const;
};

// The graph's node id map as a NodeMap: the dense table answers node_ref,
// the file table by key answers node_id.
class IdMapNodes : public NodeMap {
 public:
  // Refers to `map`, which the caller keeps alive.
  explicit IdMapNodes(const kg::NodeIdMap& map) : map_(&map) {}
  // Owns `map`.
  explicit IdMapNodes(kg::NodeIdMap&& map)
      : owned_(std::make_unique<kg::NodeIdMap>(std::move(map))), map_(owned_.get()) {}

  // The map of `gen_dir`'s node table of contents, or null when it does
  // not load.
  static std::shared_ptr<const IdMapNodes> from_dir(const std::string& gen_dir);

  const kg::NodeIdMap& map() const { return *map_; }
  std::span<const uint64_t> node_bases() const override { return map_->bases(); }
  std::optional<NodeRef> node_ref(uint64_t id) const override;
  std::optional<uint64_t> node_id(uint64_t key, uint32_t ordinal) const override;

 private:
  std::unique_ptr<kg::NodeIdMap> owned_;
  const kg::NodeIdMap* map_;
};

// A file's block of node rows.
struct FileRows {
  uint64_t key = 0;
  uint64_t first = 0;
  uint32_t count = 0;
};

// A NodeMap over a bases list and a file table (first rows non-decreasing).
class TableNodeMap final : public IdMapNodes {
 public:
  TableNodeMap(std::vector<uint64_t> bases, const std::vector<FileRows>& files);
};

}  // namespace pelnar::families
