#include "ingest/scoped/session.h"

namespace pelnar::ingest::scoped {

Result<std::vector<ScopedOutcome>, resolve::ScopedError> resolve_session(
    resolve::Interner&, const resolve::UniverseView&, const resolve::Resolver&, const ProductSource&,
    const std::vector<SessionFile>&, uint64_t, const resolve::ReachGraph*) {
  // Replaced by the session proper in the next change.
  return Err(resolve::ScopedError{"scoped: session not available in this build"});
}

}  // namespace pelnar::ingest::scoped
