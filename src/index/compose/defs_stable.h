// The defs-stable compose strategy: every edited file still defines the
// same things in the same node rows, only its references, requests or
// similarity sketches moved. The edited files are re-extracted on the
// shared pool and checked against their prior products and prior node
// rows, their references re-resolved against the prior universe, the
// near-clone pairs repaired over the sigs family, and the successor
// generation written by graph_splice::defs_stable::compose_defs_stable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "index/driver/rung.h"
#include "index/compose/common.h"
#include "ingest/product.h"
#include "outline/extractor.h"

namespace pelnar::index::compose {

inline constexpr std::string_view kDefsStableNote =
    "defs-stable compose: unchanged files' relations carried byte-identically; the edited files "
    "re-resolved against the prior universe and the near-clone pair set repaired over the sigs family";

// The first check on which a file's fresh product differs from its prior
// one in what defs-stable keeps fixed, as its label ("grammar digest",
// "error accounting", "error span count", "swallow recoveries",
// "definition set", "entity params", "returns"); none when all agree.
// Positions, references, requests and sketches are never compared.
std::optional<std::string_view> views_defs_stable_reject(const ingest::product::ProductView& prior,
                                                         const ingest::product::ProductView& fresh);

// The most files a scoped session of a tree of `files` files may decode:
// max(1, files / 4).
uint64_t defs_stable_file_cap(uint64_t files);

// The defs-stable rung: not applicable unless every edited file keeps its
// definitions and node rows; errors only from publishing.
RungOutcome defs_stable_compose(const std::string& index_dir, const std::string& prior_dir, const PriorContext& cx,
                                const outline::OutlineExtractor& extractor, const PriorGraph& prior);

}  // namespace pelnar::index::compose
