// The node store of a generation, in either layout: flat (`nodes.pseg`
// with `strings.heap`) or bucketed (`nodes/toc.bin` with one node slab
// "0007.pseg" and one heap slab "0007.heap" per bucket; unchanged buckets
// of a prior generation are carried by hard link). Writing and reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "families/store.h"
#include "kg/kg.h"
#include "kg/nodes_toc.h"
#include "mem/pod_column.h"
#include "segment/segment.h"
#include "segment/segment_error.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::kgstore {

// One bucket encoded in memory during a bucketed save.
struct BuiltBucket {
  std::vector<uint8_t> node_bytes;
  uint64_t node_hash = 0;
  uint64_t heap_start = 0;
  uint64_t heap_end = 0;
  uint64_t heap_hash = 0;
  uint32_t rows = 0;

  kg::NodesTocRow toc_row() const {
    return {rows, node_bytes.size(), node_hash, heap_end - heap_start, heap_hash};
  }
};

// The slab of rows [start, end) of a sealed single-segment graph, with
// text offsets rebased onto the bucket's own heap range.
Result<BuiltBucket, IoError> build_bucket_slab(const kg::Kg& kg, uint64_t start, uint64_t end);

// Writes nodes.pseg and strings.heap into `dir` (and removes a bucketed
// store left there).
Result<Unit, IoError> save_flat_nodes(const kg::Kg& kg, const std::string& dir);

struct NodeSave {
  uint64_t digest = 0;  // XXH3-64 of all node slabs in bucket order
  families::SaveStats stats;
};

// Writes nodes/ by the buckets of `map`, carrying unchanged buckets of
// `prior`, then removes a flat store left in `dir` and sweeps stale slabs.
Result<NodeSave, IoError> save_bucketed_nodes(const kg::Kg& kg, const std::string& dir,
                                              const kg::NodeIdMap& map,
                                              const std::optional<std::string>& prior);

// A generation's node store as read.
struct LoadedNodes {
  std::vector<segment::Segment> segments;
  std::vector<mem::PodColumn<uint8_t>> heaps;
  std::vector<kg::SegmentBase> bases;
  std::optional<std::string> heap_path;  // flat only
  bool bucketed = false;
  uint64_t node_digest = 0;  // bucketed, and only when asked for
  uint64_t total_rows = 0;
};

// True when `gen_dir`/nodes/toc.bin is a regular file.
bool is_bucketed(const std::string& gen_dir);
// Opens the node store of `gen_dir`. `with_digest` also hashes every node
// slab of a bucketed store into `node_digest` (what the graph.stamp of a
// generation without the adjacency cache family is checked against); a
// load that does not check that stamp skips reading every slab.
Result<LoadedNodes, segment::SegmentError> load_nodes(const std::string& gen_dir, bool with_digest = false);

}  // namespace pelnar::kgstore
