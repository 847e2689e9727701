// What the defs-changed planning hands its graph surgery: the re-resolved
// changed files (edited files first, then their dirty referrers), the
// unmoved flags of the edited files and the repaired similarity state.
// Every row number in a plan is a successor row.
#pragma once

#include <cstdint>
#include <vector>

#include "graph_splice/defs_stable.h"
#include "graph_splice/shift.h"
#include "families/dataflow.h"
#include "families/evidence.h"
#include "families/sigstore.h"
#include "kg/kg.h"

namespace pelnar::graph_splice::defs_changed {

using PlanEdge = defs_stable::PlanEdge;
using SimilarityPair = defs_stable::SimilarityPair;

// One changed file: its fresh relations and its key.
struct ChangedFilePlan {
  std::vector<families::evidence::EvidenceRow> evidence;
  std::vector<PlanEdge> edges;          // reference-derived edges
  std::vector<PlanEdge> request_edges;  // requests / notifies edges
  std::vector<families::dataflow::DataflowRow> dataflow;
  uint64_t file_key = 0;
};

struct DefsChangedPlan {
  std::vector<ChangedFilePlan> files;   // edited files first, then dirty referrers
  std::vector<UnmovedEntry> unmoved;    // per edited file, one flag per prior row
  MovedRows moved;                      // rows of edited files that only moved
  std::vector<SimilarityPair> pairs;    // repaired similarity pairs
  std::vector<uint32_t> touched_rows;   // sorted, unique
  std::vector<families::sigstore::SigFamilyRow> sig_rows;  // the whole successor sigs family
};

// An edited file's one-file graph, borrowed from its seal.
struct SealGraph {
  uint64_t file_key = 0;
  const kg::Kg* graph = nullptr;
};

}  // namespace pelnar::graph_splice::defs_changed
