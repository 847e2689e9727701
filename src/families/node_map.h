// What the node-bucketed families (sigs, evidence, edges) need of a
// generation's node numbering. A bucketed generation numbers nodes globally
// but the families store node references as (file key, ordinal within the
// file) so a slab stays valid when other files are renumbered; a NodeMap
// translates both ways and gives the node bucket bounds.
//
// The node id map of the knowledge graph implements this interface (or is
// adapted to it); `TableNodeMap` builds one from the bases and file table
// directly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace pelnar::families {

// A stored node reference. The no-node pair (all ones, all ones) names no
// node.
struct NodeRef {
  uint64_t key = 0;
  uint32_t ordinal = 0;
  friend bool operator==(const NodeRef&, const NodeRef&) = default;
};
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

// A file's block of node rows.
struct FileRows {
  uint64_t key = 0;
  uint64_t first = 0;
  uint32_t count = 0;
};

// A NodeMap over a bases list and a file table (first rows non-decreasing).
// The dense id-to-reference table is built once, on first use.
class TableNodeMap final : public NodeMap {
 public:
  TableNodeMap(std::vector<uint64_t> bases, std::vector<FileRows> files);

  std::span<const uint64_t> node_bases() const override { return bases_; }
  std::optional<NodeRef> node_ref(uint64_t id) const override;
  std::optional<uint64_t> node_id(uint64_t key, uint32_t ordinal) const override;

 private:
  const std::vector<NodeRef>& dense() const;

  std::vector<uint64_t> bases_;
  std::vector<FileRows> files_;
  std::vector<FileRows> by_key_;
  mutable std::once_flag dense_once_;
  mutable std::vector<NodeRef> dense_;
};

}  // namespace pelnar::families
