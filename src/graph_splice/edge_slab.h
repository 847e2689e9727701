// Edge slab rows as the compositions rewrite them: reading and encoding a
// bucket's slab of the edge family, the class of an edge type (the log
// phase that fixes the order of a node's rows), and the conversion of a
// global edge into a row of its source's bucket. Texts begin "defs-stable: "
// whichever composition calls them.
//
// Slab order: the rows of one source form one run, runs by increasing source
// offset, classes never decreasing within a run.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "families/edge_family.h"
#include "kg/nodes_toc.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::graph_splice::defs_stable {

using SlabRow = families::edgestore::SlabRow;

// The rows of the slab at `path`, which must name `bucket`. The version
// field is not examined.
Result<std::vector<SlabRow>, IoError> read_edge_slab(const std::string& path, uint32_t bucket);

// (image, XXH3-64 of the whole image).
std::pair<std::vector<uint8_t>, uint64_t> encode_edge_slab(uint32_t bucket,
                                                            std::span<const SlabRow> rows);

// 0: defines, has_method, has_field (0, 7, 8); 1: changes_with (11);
// 2: reference resolution (1-6, 9, 10 and every type above 14);
// 3: similar_to (12); 4: requests, notifies (13, 14).
uint8_t edge_class(uint16_t word);

// The row of the slab of the source's bucket for the global edge
// (source row, target row, word).
Result<SlabRow, IoError> localize(const kg::NodeIdMap& map, uint64_t bucket_first_row,
                                  uint64_t source_row, uint32_t target_row, uint16_t word);

// The rows of `run` (one source's rows) reordered class by class, each
// class in run order.
std::vector<SlabRow> order_by_class(std::span<const SlabRow> run);

}  // namespace pelnar::graph_splice::defs_stable
