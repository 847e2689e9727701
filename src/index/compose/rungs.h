// The compose strategies as the build driver calls them: respan,
// defs-stable and defs-changed, each deriving a new generation from the
// prior one for small edits and publishing it through commit_generation.
#pragma once

#include <optional>
#include <string>

#include "index/driver/rung.h"
#include "index/compose/common.h"
#include "outline/extractor.h"

namespace pelnar::index::compose {

// Each strategy answers not applicable while it cannot derive the edit.
RungOutcome try_respan_compose(const std::string& index_dir, const std::string& prior_dir,
                               const PriorContext& prior, const outline::OutlineExtractor& extractor,
                               const PriorGraph& graph);
RungOutcome try_defs_stable_compose(const std::string& index_dir, const std::string& prior_dir,
                                    const PriorContext& prior, const outline::OutlineExtractor& extractor,
                                    const PriorGraph& graph);
RungOutcome try_defs_changed_compose(const std::string& index_dir, const std::string& prior_dir,
                                     const PriorContext& prior, const outline::OutlineExtractor& extractor,
                                     const PriorGraph& graph);

}  // namespace pelnar::index::compose
