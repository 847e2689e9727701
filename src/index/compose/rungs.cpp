#include "index/compose/rungs.h"

#include "kgstore/kgstore.h"

namespace pelnar::index::compose {

std::optional<PriorGraph> load_prior_graph(const std::string& prior_dir) {
  auto g = kgstore::load(prior_dir);
  if (!g.ok()) return std::nullopt;
  return PriorGraph{std::move(g).value()};
}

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
