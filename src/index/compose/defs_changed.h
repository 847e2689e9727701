// The defs-changed compose strategy: edited files that add, remove or
// reorder definitions. The edited files are sealed (seal.h), the files the
// prior usage family lists under a changed name (the dirty referrers) are
// re-resolved with them against the successor universe, signature rows and
// similarity pairs are carried under the row shift, the pairing is repaired,
// and the graph surgery writes the successor generation.
#pragma once

#include <string>
#include <string_view>

#include "index/driver/rung.h"
#include "index/compose/common.h"
#include "outline/extractor.h"

namespace pelnar::index::compose {

// The note of a defs-changed compose in all three pass notes.
inline constexpr std::string_view kDefsChangedNote =
    "defs-changed compose: the edited files and their usage-dirty referrers re-resolved against the "
    "successor universe; every other file's relations carried byte-identically under the shift law";

// The strategy: a published generation, not applicable, or a publishing
// failure.
RungOutcome defs_changed_compose(const std::string& index_dir, const std::string& prior_dir,
                                 const PriorContext& cx, const outline::OutlineExtractor& extractor,
                                 const PriorGraph& prior);

}  // namespace pelnar::index::compose
