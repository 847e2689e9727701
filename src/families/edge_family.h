// The `edges` family: every edge of a bucketed generation, grouped by the
// node bucket of its source, with targets stored as (FileKey, ordinal
// within the file) so that a bucket's slab keeps its bytes when rows of
// other buckets move. And the adjacency cache binding: `graph.stamp`
// ("PGST", u32 1, u64 node digest, u64 edge digest; 24 bytes) says which
// node slabs and edge slabs `graph.bin` was computed from.
//
// Slab of bucket b: "PEDG", u32 1, u32 b, u64 rows, then 18-byte rows (u32
// source ordinal within the bucket, u64 target FileKey, u32 target ordinal,
// u16 edge word), by source row, each source's edges in forward order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "families/edgestore.h"
#include "families/store.h"
#include "graph/graph.h"
#include "kg/nodes_toc.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::families::edgestore {

inline constexpr size_t kEdgeRowLen = 18;
inline constexpr size_t kStampLen = 24;

// One decoded slab row: source row minus the bucket's first row, the
// target as (FileKey, ordinal within its file), the edge word (type in the
// low byte, confidence in the high byte).
struct SlabRow {
  uint32_t source = 0;
  uint64_t target_key = 0;
  uint32_t target_ordinal = 0;
  uint16_t word = 0;
  friend bool operator==(const SlabRow&, const SlabRow&) = default;
};

// The 18 bytes of one row at `p`.
void put_slab_row(uint8_t* p, const SlabRow& r);
SlabRow get_slab_row(const uint8_t* p);

// The slab image of `bucket` holding `rows` in the order given, with the
// XXH3-64 (seed 0) of the whole image.
struct Built;
Built encode_slab(uint32_t bucket, std::span<const SlabRow> rows);

// Decoding a whole slab image. The version field is not examined.
enum class SlabDefect : uint8_t {
  Header,  // shorter than the header, another magic, or another bucket number
  Length,  // not exactly 20 + 18 n bytes
};
Result<std::vector<SlabRow>, SlabDefect> decode_slab(std::span<const uint8_t> bytes,
                                                     uint32_t bucket);

// One encoded slab.
struct Built {
  std::vector<uint8_t> bytes;
  uint64_t rows = 0;
  uint64_t hash = 0;
};

// The slab of bucket `b` (source rows bases[b] .. bases[b + 1]).
Result<Built, IoError> build_slab(const graph::Graph& graph, std::span<const uint64_t> bases,
                                  const kg::NodeIdMap& map, uint32_t b);

// Writes the family into `dir`/edges, carrying unchanged slabs of `prior`.
// `written`, when given, is called with each bucket whose slab was written
// afresh and its TOC row, on the thread that wrote it (see
// PublishOptions::written).
Result<SaveStats, IoError> save(const std::string& dir, const graph::Graph& graph,
                                std::span<const uint64_t> bases, const kg::NodeIdMap& map,
                                const std::optional<std::string>& prior,
                                std::function<void(uint32_t bucket, const TocRow& row)> written = {});

// (node digest, XXH3-64 of the TOC rows' hash fields), or none when
// `dir`/edges/toc.bin does not load.
std::optional<std::pair<uint64_t, uint64_t>> expected_stamp(const std::string& dir,
                                                            uint64_t node_digest);

// The 24 bytes of graph.stamp.
std::vector<uint8_t> encode_stamp(uint64_t node_digest, uint64_t edge_digest);
// The pair a whole, well-formed `dir`/graph.stamp holds, or none.
std::optional<std::pair<uint64_t, uint64_t>> read_stamp(const std::string& dir);

// graph.bin, then graph.stamp, each through a unique temporary and a rename.
Result<Unit, IoError> write_cache(const std::string& dir, const graph::Graph& graph,
                                  uint64_t node_digest, uint64_t edge_digest);
Result<Unit, IoError> write_stamp(const std::string& dir, uint64_t node_digest,
                                  uint64_t edge_digest);

// The adjacency rebuilt from the family, checked against the node id map.
Result<graph::Graph, IoError> rebuild(const std::string& dir, const kg::NodeIdMap& map);

}  // namespace pelnar::families::edgestore
