/*
 * Forwards the build driver's three compose entry points to the functions that implement them,
 * keeping no state and making no decision of its own.
 */
#include "index/compose/rungs.h"

#include "index/compose/defs_changed.h"
#include "index/compose/defs_stable.h"
#include "index/compose/respan.h"

namespace pelnar::index::compose {

// Each rung is its strategy's driver.
RungOutcome try_respan_compose(const std::string& index_dir, const std::string& prior_dir,
                               const PriorContext& prior, const outline::OutlineExtractor& extractor,
                               const PriorGraph& graph) {
  // The arguments go on in the same order and the outcome comes back untouched, here and in the
  // two functions below, so whether an edit is eligible is settled entirely inside the strategy.
  return respan_compose(index_dir, prior_dir, prior, extractor, graph);
}
RungOutcome try_defs_stable_compose(const std::string& index_dir, const std::string& prior_dir,
                                    const PriorContext& prior, const outline::OutlineExtractor& extractor,
                                    const PriorGraph& graph) {
  return defs_stable_compose(index_dir, prior_dir, prior, extractor, graph);
}
RungOutcome try_defs_changed_compose(const std::string& index_dir, const std::string& prior_dir,
                                     const PriorContext& prior, const outline::OutlineExtractor& extractor,
                                     const PriorGraph& graph) {
  return defs_changed_compose(index_dir, prior_dir, prior, extractor, graph);
}

}  // namespace pelnar::index::compose
