// Saving a sealed graph as a generation and loading the live generation of
// an index. These sit above both the graph record (src/kg) and the family
// stores (src/families, where the edge family lives), so they are free
// functions here rather than members of Kg.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "families/evidence_store.h"
#include "families/store.h"
#include "kg/index_dir.h"
#include "kg/kg.h"
#include "kg/nodes_toc.h"
#include "segment/segment_error.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::kgstore {

// What a save wrote (for reports and benchmarks).
struct SaveReport {
  families::SaveStats nodes;  // node and heap slabs (bucketed) or nothing
  families::SaveStats edges;  // edge slabs (bucketed)
  bool cache_written = false; // graph.bin (+ graph.stamp when bucketed)
};

// Writes `kg` (sealed: one segment) into the generation directory `dir`:
// the node store of `layout` and graph.bin with names.idx when flat; when
// bucketed, the edge, graph-cache and names families instead. Two saver threads run beside the caller.
Result<SaveReport, IoError> save_with(const kg::Kg& kg, const std::string& dir,
                                      const kg::SegmentLayout& layout);

// Whether `index_dir` may be loaded, by what its CURRENT said (see
// kg::read_current): a damaged CURRENT fails, naming the file, and so
// does a Linked one, naming the link; a missing
// one fails as "<index_dir>/CURRENT: No such file or directory" unless the
// directory holds a node store, a manifest or a graph at its top (a
// generation directory asked for itself, or an index of the flat layout).
Result<Unit, segment::SegmentError> check_current(const std::string& index_dir, const kg::CurrentFile& current);

// The live generation of `index_dir`, loaded through memory maps; fails at
// once where check_current refuses the directory, or where a folder of the
// generation is a symbolic link (kg::generation_link). A
// bucketed generation whose graph cache is missing or stale is rebuilt
// from its edge family and the cache rewritten.
Result<kg::Kg, segment::SegmentError> load(const std::string& index_dir);
// The same, also handing out the id map of the generation's nodes/toc.bin
// through `id_map` (none for a flat generation).
Result<kg::Kg, segment::SegmentError> load(const std::string& index_dir, std::optional<kg::NodeIdMap>* id_map);

// The evidence store a load attached, or null (see Kg::evidence_defect for
// a family that was there but damaged).
const families::evidence::EvidenceStore* evidence_of(const kg::Kg& kg);

// The node count of the live generation without loading it.
Result<uint64_t, segment::SegmentError> peek_node_count(const std::string& index_dir);

}  // namespace pelnar::kgstore
