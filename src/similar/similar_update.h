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

}  // namespace pelnar::similar
