// The near-clone search after a few rows changed, from the pairs of the
// search before the change: only rows whose kept partners can move are
// searched again, so the cost follows the change, not the tree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "similar/similar_pairs.h"

namespace pelnar::similar {

// `rows` are the rows after the change, ascending by id without repeated
// ids; `changed` the ids whose row was added, removed or altered (ascending,
// no repeats); `before` the rows those ids had before the change (ascending
// by id; none for an added id); `prior` the pairs of the search over the rows
// before the change, ascending by (first, second, score). Rows that left the
// search with no id in the new numbering (a renumbering dropped them) are
// `departed`, their pairs left out of `prior` and the other rows of those
// pairs named in `departed_partners`.
//
// Gives the pairs `similar_pairs(rows, nullptr, ceiling)` gives (the search
// before the change had the same ceiling), or none when a carried prior pair
// disagrees with the rows (a prior that was not the search of its rows).
std::optional<std::vector<SimilarPair>> similar_pairs_after_change(
    std::span<const SigRow> rows, std::span<const uint64_t> changed, std::span<const SigRow> before,
    std::span<const SimilarPair> prior, std::span<const SigRow> departed = {},
    std::span<const uint64_t> departed_partners = {}, uint64_t ceiling = kCandidateCeiling);

// What the change does to the pairs, as a list of the pairs before it and
// one of the pairs after it would show: the pairs after the change are the
// prior pairs less `removed`, plus `decided`.
struct PairChanges {
  std::vector<uint64_t> dirty;        // ascending: the ids whose pairs were decided again
  std::vector<SimilarPair> removed;   // the prior pairs touching a dirty id, in prior order
  std::vector<SimilarPair> decided;   // the pairs touching a dirty id after the change, ascending
};

// The same update as `similar_pairs_after_change`, its work following the
// change: the prior pairs touching no dirty id are neither scored again nor
// copied, so a prior that is not the search of its rows is not noticed
// here. None only when the ids do not fit the search's 32-bit rows or the
// prior's candidate counts cannot be those of the rows.
std::optional<PairChanges> similar_pair_changes(std::span<const SigRow> rows, std::span<const uint64_t> changed,
                                                std::span<const SigRow> before, std::span<const SimilarPair> prior,
                                                std::span<const SigRow> departed = {},
                                                std::span<const uint64_t> departed_partners = {},
                                                uint64_t ceiling = kCandidateCeiling);

}  // namespace pelnar::similar
