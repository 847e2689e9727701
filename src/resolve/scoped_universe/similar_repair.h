// Similarity carried from a prior generation into one derived by scoped
// re-resolution: the pairs a loaded graph already holds, and the repair
// that swaps the edited files' signature rows into the prior row list and
// reruns the pair search only when some file's rows really changed.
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

// `rows` must be grouped by file in ascending (key & (B - 1), key) order,
// B the universe's bucket count. Fails with "scoped: duplicate file in the
// pairing swap set", "scoped: swap file outside the universe", "scoped: sig
// row outside the universe" or, when the rows are not grouped in that order,
// "scoped: sig rows out of file order".
Result<SimilarRepair, ScopedError> scoped_similar_repair(const kg::NodeIdMap& universe,
                                                         std::vector<similar::SigRow> rows,
                                                         const std::vector<similar::SimilarPair>& prior_pairs,
                                                         const std::vector<SigSwap>& swaps);

}  // namespace pelnar::resolve::scoped
