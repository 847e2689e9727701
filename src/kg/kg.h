// Kg: the knowledge graph of one generation as every reader sees it: node
// segments (one for a sealed or flat graph, one per bucket for a bucketed
// load) with their string heaps, the forward and reverse adjacency, and an
// optional names index. Node ids are global rows: id x lies in the segment
// whose base entry has first <= x < first + rows. A Kg is immutable once
// assembled and read by any number of threads without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/edge_type.h"
#include "graph/graph.h"
#include "kg/identity.h"
#include "kg/symbol_kind.h"
#include "mem/pod_column.h"
#include "segment/segment.h"
#include "segment/segment_error.h"
#include "util/dir_lock.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::kg {

using NodeId = uint64_t;

// A failure inside the graph writer or sealing that stops the build; it
// carries a fixed text.
struct InternalError {
  std::string text;
  const std::string& message() const { return text; }
};

// One node column of a segment: its directory index and its bytes.
struct ColumnRef {
  size_t index = 0;
  std::span<const uint8_t> bytes;
  uint32_t stride = 0;

  // The byte at the start of `row`'s element.
  std::optional<uint8_t> byte_at(uint64_t row) const {
    if (stride == 0 || row >= bytes.size() / stride) return std::nullopt;
    return bytes[row * stride];
  }
  std::optional<uint32_t> u32_at(uint64_t row) const;
  std::optional<uint64_t> u64_at(uint64_t row) const;
};

// The names of the fourteen node columns, in segment order.
inline constexpr const char* kNodeColumnNames[14] = {
    "kind",    "name_off", "name_len", "path_off", "path_len",   "sig_off",  "sig_len",
    "content_hash", "eid_lo", "eid_hi", "flags", "span_start", "span_end", "scc_size"};

// Where each node column of one segment lies. Nine are required, five
// optional.
struct NodeColumns {
  ColumnRef kind, name_off, name_len, path_off, path_len, sig_off, sig_len, content_hash, flags;
  std::optional<ColumnRef> span_start, span_end, eid_lo, eid_hi, scc_size;

  // None when a required column is missing. Required columns are found by
  // the XXH3-64 id of their name, optional ones with Segment::column_index.
  static std::optional<NodeColumns> resolve(const segment::Segment& seg);
};

// (first node id, row count, segment index).
struct SegmentBase {
  uint64_t first = 0;
  uint64_t rows = 0;
  uint32_t segment = 0;
  friend bool operator==(const SegmentBase&, const SegmentBase&) = default;
};

// The record of one node.
struct KgNode {
  std::optional<EntityId> eid;
  std::string_view name;
  std::string_view path;
  std::string_view signature;
  uint64_t content_hash = 0;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  bool exported = false;
  uint8_t arity = 0;  // util/arity.h
  SymbolKind kind;
};

// One node bucket's part of a bucketed names index: (key, row) pairs
// sorted by key, then row, each row an offset from the bucket's first id.
struct NamesSlab {
  mem::PodColumn<uint64_t> keys;
  mem::PodColumn<uint32_t> rows;
  uint64_t base = 0;
};

// The names index: (XXH3-64 of the name, node id) pairs sorted by key,
// then id. Either two u64 columns (normally over a mapped names.idx), or,
// in the bucketed layout, one slab per node bucket in bucket order (the
// columns then empty).
struct NamesIndex {
  mem::PodColumn<uint64_t> keys;
  mem::PodColumn<uint64_t> values;
  std::vector<NamesSlab> slabs;
};

// Owned copies of the columns of a single-segment graph.
struct RawNodeRows {
  std::vector<uint8_t> kind;
  std::vector<uint32_t> name_off, name_len, path_off, path_len, sig_off, sig_len;
  std::vector<uint64_t> content_hash, eid_lo, eid_hi;
  std::vector<uint8_t> flags;
  std::vector<uint32_t> span_start, span_end;
  std::vector<uint8_t> heap;
};

// A node-store layout of a save: flat, or bucketed by the files' tree-
// relative paths under `root`, carrying unchanged buckets of `prior`.
struct SegmentLayout {
  enum class Kind : uint8_t { Flat, Bucketed };
  Kind kind = Kind::Flat;
  std::string root;
  std::optional<std::string> prior;
  uint64_t file_count_hint = 0;

  static SegmentLayout flat() { return {}; }
  static SegmentLayout bucketed(std::string root, std::optional<std::string> prior,
                                uint64_t file_count_hint) {
    return {Kind::Bucketed, std::move(root), std::move(prior), file_count_hint};
  }
};

class NodeIdMap;
struct BucketBounds;

class Kg {
 public:
  Kg(Kg&&) noexcept = default;
  Kg& operator=(Kg&&) noexcept = default;

  // Assembles a graph from its node segments, one heap column per segment,
  // and the adjacency. Fails Corrupt when the counts differ or a segment
  // lacks a required column.
  static Result<Kg, segment::SegmentError> with_slabs(
      std::vector<segment::Segment> segments, std::vector<mem::PodColumn<uint8_t>> heaps,
      std::optional<std::string> heap_path, std::optional<std::string> generation_dir,
      graph::Graph graph, std::vector<SegmentBase> bases);
  static Result<Kg, segment::SegmentError> with_heap_column(segment::Segment segment,
                                                            mem::PodColumn<uint8_t> heap,
                                                            std::optional<std::string> heap_path,
                                                            graph::Graph graph,
                                                            std::vector<SegmentBase> bases);

  uint64_t node_count() const { return node_count_; }
  const graph::Graph& graph() const { return graph_; }
  const std::vector<segment::Segment>& segments() const { return segments_; }
  const std::vector<NodeColumns>& node_columns() const { return columns_; }
  const std::vector<mem::PodColumn<uint8_t>>& heaps() const { return heaps_; }
  const std::vector<SegmentBase>& segment_bases() const { return bases_; }
  const std::optional<std::string>& heap_path() const { return heap_path_; }
  const std::optional<std::string>& generation_dir() const { return generation_dir_; }
  bool has_names_index() const { return names_.has_value(); }
  // The attached names index, when there is one.
  const std::optional<NamesIndex>& names_index() const { return names_; }
  // Attaches a names index (done by the loader before the graph is shared).
  void attach_names_index(NamesIndex index) { names_ = std::move(index); }
  // Holds the loaded generation's directory pinned (a shared lock that
  // collection respects) for as long as this graph lives.
  void hold_generation(std::shared_ptr<const util::SharedDirLock> pin) { pin_ = std::move(pin); }

  // (segment index, local row) of a node id, or none.
  std::optional<std::pair<uint32_t, uint64_t>> locate(NodeId id) const;
  // The text at (offset column, length column) of `row` in segment `seg`'s
  // heap; none when the row, the range or the UTF-8 is bad.
  std::optional<std::string_view> heap_str(uint32_t seg, const ColumnRef& off,
                                           const ColumnRef& len, uint64_t row) const;

  // The once-only evidence slot. The store's type belongs to the layer
  // above (families::evidence::EvidenceStore), so it is held type-erased
  // here; kgstore::evidence_of reads it typed. The first fill wins; answers
  // whether this call filled it.
  bool fill_evidence(std::shared_ptr<const void> store) const;
  const std::shared_ptr<const void>& evidence_slot() const { return evidence_->store; }
  // What was wrong with the generation's evidence family when the graph was
  // loaded (its slot then stays empty): the readers of evidence fail with
  // it rather than answer as if there were none.
  void set_evidence_defect(std::string text) { evidence_defect_ = std::move(text); }
  const std::optional<std::string>& evidence_defect() const { return evidence_defect_; }

  // Queries.
  std::optional<KgNode> node(NodeId id) const;
  // The kind alone, read without the node's texts; `node` may still refuse
  // the node.
  std::optional<SymbolKind> node_kind(NodeId id) const;
  std::optional<std::string_view> node_name(NodeId id) const;
  std::optional<std::string_view> node_path(NodeId id) const;
  std::optional<NodeId> container_of(uint32_t id) const;
  std::span<const uint32_t> graph_out_targets(uint32_t id) const;
  std::span<const uint16_t> graph_out_edge_types(uint32_t id) const;
  uint64_t in_degree_referential(uint32_t id) const;
  std::vector<std::pair<NodeId, uint8_t>> incoming_with_confidence(uint32_t id,
                                                                   graph::EdgeType type) const;
  std::vector<std::pair<NodeId, uint8_t>> outgoing_with_confidence(uint32_t id,
                                                                   graph::EdgeType type) const;
  // Ids of the nodes named exactly `name`, ascending: through the names
  // index when attached, else a parallel scan.
  std::vector<NodeId> nodes_named(std::string_view name) const;

  // Writes names.idx of this graph into `dir`.
  Result<Unit, IoError> write_names_index(const std::string& dir) const;

  // Bulk readers of a single-segment graph.
  Result<RawNodeRows, IoError> raw_node_rows() const;
  // Rows [start, end) of column `index` of segment 0, for bucket slabs.
  Result<std::vector<uint8_t>, IoError> slice_bytes(size_t index, uint64_t start,
                                                    uint64_t end) const;
  Result<std::vector<uint32_t>, IoError> slice_u32(size_t index, uint64_t start,
                                                   uint64_t end) const;
  Result<std::vector<uint64_t>, IoError> slice_u64(size_t index, uint64_t start,
                                                   uint64_t end) const;

  // The bounds of a bucketed save of this sealed graph (see nodes_toc.h).
  Result<BucketBounds, IoError> bucket_bounds(std::string_view root, uint64_t hint) const;
  // None for the flat layout, else the node id map of the bucketed layout.
  Result<std::optional<NodeIdMap>, IoError> node_id_map(const SegmentLayout& layout) const;

 private:
  Kg() = default;
  std::vector<std::pair<NodeId, uint8_t>> with_confidence(const graph::DirectedCsr& csr,
                                                          uint32_t id,
                                                          graph::EdgeType type) const;

  graph::Graph graph_;
  std::optional<NamesIndex> names_;
  std::vector<segment::Segment> segments_;
  std::vector<NodeColumns> columns_;
  std::vector<mem::PodColumn<uint8_t>> heaps_;
  std::vector<SegmentBase> bases_;
  std::optional<std::string> heap_path_;
  std::optional<std::string> generation_dir_;
  uint64_t node_count_ = 0;
  struct EvidenceSlot {
    std::once_flag once;
    std::shared_ptr<const void> store;
  };
  std::unique_ptr<EvidenceSlot> evidence_ = std::make_unique<EvidenceSlot>();
  std::optional<std::string> evidence_defect_;
  std::shared_ptr<const util::SharedDirLock> pin_;
};

}  // namespace pelnar::kg
