// Respan: the successor of a generation whose edited files kept every
// definition and reference and moved only byte positions (and definition
// content hashes). Every node keeps its row; the graph families are carried
// by hard link, and only the node slabs of buckets holding edited files, the
// evidence slabs of those buckets, both tables of contents, dataflow.bin and
// graph.stamp are written (each through "<name>.tmp" and a rename over the
// carried link). Remapping is exact lookup, never arithmetic: node rows by
// ordinal, evidence by (start, end, name digest), dataflow by (start, end).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kg/nodes_toc.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::graph_splice::respan {

struct RowSpan {
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint64_t content_hash = 0;
};

// The plan of one file whose node rows keep their places.
struct FileRespan {
  // Fresh values of the file's node rows, in ordinal order.
  std::vector<RowSpan> row_spans;
  // (old start, old end, name digest) -> (new start, new end).
  std::map<std::array<uint32_t, 3>, std::array<uint32_t, 2>> ref_remap;
  // (old start, old end) -> (new start, new end).
  std::map<std::array<uint32_t, 2>, std::array<uint32_t, 2>> span_remap;
  uint64_t file_key = 0;
};

// Writes the successor's node family into `staging`/nodes: buckets holding
// planned files (and, with `scc`, one u32 per prior node row, buckets whose
// scc_size differs) are rewritten, the others stay as carried (or are
// linked when the node directory did not exist); nodes/toc.bin is the
// prior image with the rewritten slabs' lengths and digests patched.
// Returns the node digest (XXH3-64 over every slab in bucket order).
Result<uint64_t, IoError> rebuild_node_buckets(const std::string& staging,
                                               const std::string& prior,
                                               const kg::NodeIdMap& map,
                                               std::span<const uint64_t> starts,
                                               std::span<const FileRespan> files,
                                               std::optional<std::span<const uint32_t>> scc);

// Writes the whole respanned successor of `prior` into `staging` (existing
// and empty). `prior_map`, when given, is the prior generation's node id
// map (else it is read from its node table of contents).
Result<Unit, IoError> respan_generation(const std::string& staging, const std::string& prior,
                                        std::span<const FileRespan> plan,
                                        const kg::NodeIdMap* prior_map = nullptr);

}  // namespace pelnar::graph_splice::respan
