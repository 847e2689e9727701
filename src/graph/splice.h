// Splicing a cached adjacency: a prior Graph with the out-edges of some
// source rows replaced, optionally over a renumbering of its rows, built by
// copying the unchanged parts instead of sorting every edge again.
#pragma once

#include <cstdint>
#include <span>

#include "graph/graph.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::graph {

// A run of source rows [lo, hi).
struct RowRange {
  uint32_t lo = 0;
  uint32_t hi = 0;
};

// `prior` with the out-edges of every source in `ranges` (ascending,
// disjoint) replaced by `fresh` (sources within the ranges, in ascending
// source order, each source's edges in their order). Equal to `from_parts`
// over prior's edges in source order with the ranges' edges replaced, when
// prior's reverse lists hold their sources in ascending order (ties in
// forward order), as `from_parts` makes them; unchanged runs are copied
// whole. Refused when a range or a fresh edge breaks those rules.
Result<Graph, IoError> splice_out_edges(const Graph& prior, std::span<const RowRange> ranges,
                                        const EdgeLog& fresh);

// A prior row with no row in a renumbering.
inline constexpr uint32_t kDroppedRow = UINT32_MAX;

// The same over a renumbering: prior row p is row `to[p]` of the n rows of
// the result, or none (kDroppedRow); the numbering keeps the rows' order.
// `ranges` and `fresh` are in the new numbering; a dropped row's out-edges
// go with it, a row outside the ranges must have a prior row, and a kept
// edge must not target a dropped row.
Result<Graph, IoError> splice_out_edges(const Graph& prior, std::span<const RowRange> ranges,
                                        const EdgeLog& fresh, uint32_t n, std::span<const uint32_t> to);

}  // namespace pelnar::graph
