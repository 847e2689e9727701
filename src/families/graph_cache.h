// The `graph` family: the adjacency cache of a bucketed generation, one
// slab per node bucket holding the out-edges of that bucket's rows as a
// compressed row list, each target stored as (index of its file in the
// node table's file list, ordinal within the file). A slab names the edge
// slab it was computed from (that slab's XXH3-64) and the rows it covers
// (the bucket digest: XXH3-64 of the file list digest, then the key and row
// count of each of the bucket's files; the file list digest is XXH3-64 of
// the file keys in row order). While both are unchanged the slab is right,
// so a successor generation carries it by hard link and an edit rewrites
// only the slabs of the buckets whose edge slab changed.
//
// The loader builds the forward adjacency from the slabs and the reverse
// adjacency from what each slab says its bucket adds to it (its out-edges
// again, by target): a bucket whose slab is missing or names something else
// is read from its edge slab instead. The Graph equals the one
// `Graph::from_parts` makes from the edge family in bucket order (each
// target's sources ascending, a source's parallel edges in forward order).
// In-edges are not stored by target bucket: an edit's in-edges land in
// most buckets.
//
// Slab of bucket b (little-endian): "PGRF", u32 version 1, u32 b, u64 edge
// count m, u64 edge-slab hash, u64 bucket digest, u32 row count r; then the
// out-edges: r + 1 u32 offsets (0 .. m), m u32 target file indexes, m u32
// target ordinals, m u16 edge words; then the same edges ordered by target
// (file index, ordinal; ties in forward order): m u32 file indexes, m u32
// ordinals, m u32 source rows within the bucket, m u16 edge words:
// 40 + 4 (r + 1) + 24 m bytes. The table of contents is the shared one
// (store.h): "PGRT", rows (m, bytes, hash).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "families/edge_family.h"
#include "families/store.h"
#include "graph/graph.h"
#include "kg/nodes_toc.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::families::graphcache {

inline constexpr FamilySpec kGraphFamily{"graph", ".bin", magic_u32("PGRT"), magic_u32("PGRF"),
                                         1, 3, 40};

// True for "graph/toc.bin" and "graph/" + one to five digits + ".bin".
inline bool is_graph_member(std::string_view name) { return is_member(kGraphFamily, name); }

// True when `dir`/graph/toc.bin is a regular file.
bool has_family(const std::string& dir);

// XXH3-64 of the map's file keys in row order (u64 little-endian each).
uint64_t file_list_digest(const kg::NodeIdMap& map);

// Makes `dir`/graph agree with `dir`'s edge family and `map`: the slab of a
// bucket is kept when one in place names the bucket's edge slab and rows,
// else hard-linked from `prior` (when given) when its slab does (copied
// when the link fails), else built from the edge slab and written through
// "<name>.tmp" and a rename. Then toc.bin is written and stale slabs and
// temporaries are swept. With `graph`, the graph the edge family was just
// saved from, a slab is built from its forward lists instead of reading
// the edge slab back (the same bytes).
// With `written` (one entry per bucket), a bucket whose entry is set and
// whose slab in place names its edge slab and rows takes that entry as its
// TOC row: a slab a caller wrote with write_slab.
Result<SaveStats, IoError> refresh(const std::string& dir, const kg::NodeIdMap& map,
                                   const std::string* prior = nullptr, const graph::Graph* graph = nullptr,
                                   std::span<const std::optional<TocRow>> written = {});

// Builds single slabs as refresh would build them, for a caller that has a
// bucket's edge slab rows in hand (an edit rewriting its buckets side by
// side): the file index of every key and the digest of every bucket of
// `map`, worked out once.
class SlabWriter {
 public:
  explicit SlabWriter(const kg::NodeIdMap& map);
  // With `graph`, whose rows are `map`'s, slabs can also be built from its
  // forward lists (the row of each file as the slabs name it is worked out
  // once too).
  SlabWriter(const kg::NodeIdMap& map, const graph::Graph& graph);
  // Writes bucket `b`'s slab into `dir` from `rows`, the bucket's edge slab
  // rows in slab order, whose slab file hashes to `edge_hash`; its TOC row.
  Result<TocRow, IoError> write(const std::string& dir, uint32_t b, std::span<const edgestore::SlabRow> rows,
                                uint64_t edge_hash) const;
  // Writes bucket `b`'s slab into `dir` from the graph's forward lists of
  // the bucket's rows, which an edge slab hashing to `edge_hash` was just
  // written from; its TOC row. Fails without a graph.
  Result<TocRow, IoError> write_from_graph(const std::string& dir, uint32_t b, uint64_t edge_hash) const;

 private:
  const kg::NodeIdMap& map_;
  std::unordered_map<uint64_t, uint32_t> index_;
  std::vector<uint64_t> digest_;
  const graph::Graph* graph_ = nullptr;
  std::vector<uint32_t> file_of_row_;
};

// The adjacency of `dir` over `map`'s rows (see above). Fails when the edge
// family is unreadable, disagrees with the node table, or names a row
// outside it; a defective cache slab only sends its bucket to the edges.
Result<graph::Graph, IoError> load(const std::string& dir, const kg::NodeIdMap& map);

}  // namespace pelnar::families::graphcache
