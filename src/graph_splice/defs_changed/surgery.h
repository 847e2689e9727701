// The defs-changed graph surgery: writes every graph file of the successor
// generation into a staging directory by editing the prior generation's
// files. Steps 1 and 2 run first; the later ones write disjoint families
// and run side by side, a step that reads another's result after it; each
// ends with a phase line. Only the
// edited files change their node rows; every other row moves by the shift
// law, and every carried file is replaced through "<name>.tmp" and a rename,
// so the prior generation never changes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "families/store.h"
#include "graph_splice/defs_changed/plan.h"
#include "graph_splice/edge_slab.h"
#include "graph_splice/shift.h"
#include "kg/kg.h"
#include "kg/nodes_toc.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::graph_splice::defs_changed {

// The entry: staging (existing, empty), prior generation directory, the
// prior graph, the seals in the driver's order and the plan.
Result<Unit, IoError> compose_defs_changed(const std::string& staging, const std::string& prior_dir,
                                           const kg::Kg& prior, std::span<const SealGraph> seals,
                                           const DefsChangedPlan& plan);

// What step 1 establishes; every later step reads it.
struct Surgery {
  const std::string& staging;
  const std::string& prior_dir;
  const kg::Kg& prior;
  std::span<const SealGraph> seals;
  const DefsChangedPlan& plan;

  kg::NodeIdMap prior_map;
  Shift shift;
  kg::NodeIdMap successor_map;
  std::vector<uint32_t> edited_buckets;  // sorted, unique prior node buckets
  std::vector<uint64_t> changed_keys;    // plan.files' keys in plan order
  // Per plan.files entry, its successor rows [first, end).
  std::vector<std::pair<uint64_t, uint64_t>> changed_ranges;
  // Step 2: one component size per successor row; none when the prior
  // sizes are carried.
  std::optional<std::vector<uint32_t>> scc;
  // Step 4: the prior evidence rows of the changed files, by file key (the
  // rows step 4 does not carry); step 7 removes their usage pairs.
  std::map<uint64_t, std::vector<families::evidence::EvidenceRow>> changed_prior_evidence;
  // Step 5: the full slab rows written for each rewritten edge bucket (the
  // graph cache step reads them instead of the slabs).
  std::map<uint32_t, std::vector<defs_stable::SlabRow>> rewritten_edges;
  // Step 5 too: per successor bucket, the TOC row of the adjacency cache
  // slab written beside its rewritten edge slab (step 6 keeps those).
  std::vector<std::optional<families::TocRow>> cache_rows;
};

// Steps 1 to 10. Step 1 builds the context; the others fail with the
// first failure as its text says. Steps from 3 on may run concurrently
// with each other, except usage after evidence and the graph cache after
// edges: each writes only its own fields of the context.
Result<Surgery, IoError> surgery_identity(const std::string& staging, const std::string& prior_dir,
                                          const kg::Kg& prior, std::span<const SealGraph> seals,
                                          const DefsChangedPlan& plan);
Result<Unit, IoError> surgery_scc(Surgery& s);
Result<Unit, IoError> surgery_nodes(Surgery& s);
Result<Unit, IoError> surgery_evidence(Surgery& s);
Result<Unit, IoError> surgery_edges(Surgery& s);
Result<Unit, IoError> surgery_graph_cache(Surgery& s);
Result<Unit, IoError> surgery_usage(Surgery& s);
Result<Unit, IoError> surgery_sigs(Surgery& s);
Result<Unit, IoError> surgery_dataflow(Surgery& s);
Result<Unit, IoError> surgery_names(Surgery& s);

}  // namespace pelnar::graph_splice::defs_changed
