// Defs-stable composition: the successor of a generation whose edited files
// kept exactly their node rows (same definitions, same order), so no global
// row moves. The families are carried by hard link; only the buckets holding
// edited files or rows whose similarity edges are re-emitted are decoded
// and rewritten, each file through "<name>.tmp" and a rename.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graph_splice/respan.h"
#include "families/dataflow.h"
#include "families/evidence.h"
#include "families/sigstore.h"
#include "kg/kg.h"
#include "similar/similar_pairs.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::graph_splice::defs_stable {

// A global edge (rows global, edge word).
struct PlanEdge {
  uint32_t source = 0;
  uint32_t target = 0;
  uint16_t word = 0;
};

// (smaller row, larger row, score): the pairing's own pair, so a repaired
// pair list moves into a plan without a copy.
using SimilarityPair = similar::SimilarPair;

struct DefsStableFilePlan {
  uint64_t file_key = 0;
  // One entry per node row of the file, in ordinal order.
  std::vector<respan::RowSpan> spans;
  std::vector<families::evidence::EvidenceRow> evidence;
  std::vector<PlanEdge> edges;          // fresh out-edges of reference resolution
  std::vector<PlanEdge> request_edges;  // fresh requests / notifies edges
  std::vector<families::dataflow::DataflowRow> dataflow;
};

struct DefsStablePlan {
  std::vector<DefsStableFilePlan> files;
  // Similarity pairs holding after the edit with a row in `touched_rows` or
  // in an edited file (pairs of other rows may be left out).
  std::vector<SimilarityPair> pairs;
  // Rows whose similarity edges are re-emitted.
  std::vector<uint32_t> touched_rows;
  std::vector<families::sigstore::SigFamilyRow> sig_rows;
};

// Writes the graph side of the successor of `prior` (whose loaded graph is
// `prior_kg`) into `staging`.
Result<Unit, IoError> compose_defs_stable(const std::string& staging, const std::string& prior,
                                          const kg::Kg& prior_kg, const DefsStablePlan& plan);

}  // namespace pelnar::graph_splice::defs_stable
