// Composition's two scoped entry points: place the given files in their
// universe and run the session over them.
#include <string>
#include <utility>

#include "ingest/scoped_session/failure.h"
#include "ingest/scoped_session/session.h"

namespace pelnar::ingest::scoped {
namespace {

using resolve::ScopedError;
using Outcomes = std::vector<ScopedOutcome>;

// A failure passes through unchanged. On success there must be one outcome per file handed to the
// session, because outcomes carry no path and can only be matched to their files by position.
Result<Outcomes, ScopedError> counted(Result<Outcomes, ScopedError> r, size_t expected) {
  if (!r) return r;
  if (r.value().size() != expected) return Err(ScopedError{"scoped: session outcome count mismatch"});
  return r;
}

}  // namespace

Result<Outcomes, ScopedError> scoped_resolve_files(resolve::Interner& interner, const kg::Kg& prior,
                                                   const kg::NodeIdMap& map, const resolve::Resolver& resolver,
                                                   const ProductSource& source,
                                                   const std::vector<ScopedFileInput>& inputs, uint64_t decode_cap,
                                                   const resolve::ReachGraph* reach) {
  try {
    // Both this placement step and the construction of the universe can throw before
    // resolve_session is entered, so they sit inside the try as well.
    PELNAR_TRY_ASSIGN(std::vector<SessionFile> files, prior_session_files(map, inputs));
    const resolve::PriorUniverse universe(prior, map);
    return counted(resolve_session(interner, universe, resolver, source, files, decode_cap, reach), inputs.size());
  } catch (...) {
    return Err(failure_of(std::current_exception()));
  }
}

Result<Outcomes, ScopedError> resolve_defs_changed(resolve::Interner& interner, const kg::Kg& prior,
                                                   const kg::NodeIdMap& map, const resolve::Resolver& resolver,
                                                   const ProductSource& source,
                                                   const std::vector<EditedFileInput>& edited,
                                                   const std::vector<DirtyFileInput>& dirty, uint64_t decode_cap,
                                                   const resolve::ReachGraph* reach) {
  try {
    PELNAR_TRY_ASSIGN(DefsChangedPlan plan, plan_defs_changed(prior, map, edited, dirty));
    // The session runs over the files the plan settled on, so the expected count is taken from the
    // plan and not from the sizes of `edited` and `dirty`.
    const size_t expected = plan.files.size();
    // The session only borrows the overlay and the file list, so `plan` has to stay alive and
    // unmoved until this call returns.
    return counted(resolve_session(interner, plan.overlay, resolver, source, plan.files, decode_cap, reach),
                   expected);
  } catch (...) {
    return Err(failure_of(std::current_exception()));
  }
}

}  // namespace pelnar::ingest::scoped
