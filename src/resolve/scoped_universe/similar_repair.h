// Similarity carried from a prior generation into one derived by scoped
// re-resolution: the pairs a loaded graph already holds, and the repair
// that swaps the edited files' signature rows into the prior row list and
// updates the pairs only when some file's rows really changed.
#pragma once

#include <cstdint>
#include <vector>

#include "kg/kg.h"
#include "kg/nodes_toc.h"
#include "resolve/scoped_universe/universe.h"
#include "similar/similar_pairs.h"
#include "util/result.h"

namespace pelnar::resolve::scoped {

// The new signature rows of one edited file, ids in the universe's numbering.
struct SigSwap {
  uint64_t file_key = 0;
  std::vector<similar::SigRow> rows;
};

struct SimilarRepair {
  std::vector<similar::SimilarPair> pairs;  // ascending by (first, second, score)
  std::vector<uint32_t> touched;            // ascending, no repeats
  std::vector<similar::SigRow> rows;
};

// The similar_to pairs of `graph`, each once (from the smaller id),
// ascending by (first, second, score).
std::vector<similar::SimilarPair> similar_pairs_of_kg(const kg::Kg& graph);

// Which pairs a repair gives.
enum class RepairPairs {
  kAll,           // every pair after the change
  kAroundChange,  // the pairs after the change with a row in `touched` or among the swapped files' rows
};

// `rows` must be grouped by file in ascending (key & (B - 1), key) order,
// B the universe's bucket count. `prior_pairs` are the search over `rows`,
// except for rows that left with no id in the universe's numbering:
// `departed`, whose pairs are left out and whose partners are named in
// `departed_partners`. The pairs are updated from the prior ones where the
// update stands for the search, else searched again; `which` says whether
// every pair comes back or only those a rewrite of the touched rows and the
// swapped files' rows reads (then the work follows the change, and the
// carried pairs are not checked against the rows). Fails with "scoped: duplicate file in the
// pairing swap set", "scoped: swap file outside the universe", "scoped: sig
// row outside the universe" or, when the rows are not grouped in that order,
// "scoped: sig rows out of file order".
Result<SimilarRepair, ScopedError> scoped_similar_repair(const kg::NodeIdMap& universe,
                                                         std::vector<similar::SigRow> rows,
                                                         std::vector<similar::SimilarPair> prior_pairs,
                                                         const std::vector<SigSwap>& swaps,
                                                         const std::vector<similar::SigRow>& departed = {},
                                                         const std::vector<uint32_t>& departed_partners = {},
                                                         RepairPairs which = RepairPairs::kAll);

}  // namespace pelnar::resolve::scoped
