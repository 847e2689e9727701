#include "index/compose/rungs.h"

namespace pelnar::index::compose {

// No strategy derives an edit yet: every build past the stamp-only cutoff
// takes the full pipeline.
RungOutcome try_respan_compose(const std::string&, const std::string&, const PriorContext&,
                               const outline::OutlineExtractor&, const PriorGraph&) {
  return RungOutcome::not_applicable();
}
RungOutcome try_defs_stable_compose(const std::string&, const std::string&, const PriorContext&,
                                    const outline::OutlineExtractor&, const PriorGraph&) {
  return RungOutcome::not_applicable();
}
RungOutcome try_defs_changed_compose(const std::string&, const std::string&, const PriorContext&,
                                     const outline::OutlineExtractor&, const PriorGraph&) {
  return RungOutcome::not_applicable();
}

}  // namespace pelnar::index::compose
