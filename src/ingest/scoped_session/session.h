// Scoped re-resolution, the session half (the universes it resolves against
// are the resolver half, in resolve/scoped_universe): the references of a
// handful of files resolved again against a universe (the prior graph, or
// the prior graph overlaid with freshly built blocks), giving per file what
// the link phase of a full build gives: edges, data-flow rows, evidence,
// request edges, signature rows and the four resolution counters.
// Composition reaches it through `scoped_resolve_files` (defs-stable: edited
// files keep their rows) and `resolve_defs_changed` (edited files get new
// rows; their dirty referrers are resolved with them). Every failure is a
// `ScopedError` whose text begins "scoped: "; nothing thrown leaves these
// functions.
//
// File paths (of session files and inputs) are written as the prior graph's
// File nodes hold them, the form the full build interned: the universe's
// candidates, the include graph of reach.bin and the pack are keyed by it.
#pragma once

#include <cstdint>
#include <vector>

#include "families/dataflow.h"
#include "families/evidence.h"
#include "ingest/scoped_session/collect.h"
#include "ingest/scoped_session/product_source.h"
#include "ingest/scoped_session/session_files.h"
#include "kg/kg.h"
#include "kg/nodes_toc.h"
#include "resolve/intern.h"
#include "resolve/reach.h"
#include "resolve/reference.h"
#include "resolve/resolver.h"
#include "resolve/scoped_universe/universe.h"
#include "similar/similar_pairs.h"
#include "util/result.h"

namespace pelnar::ingest::scoped {

// One graph edge of an outcome: the low 32 bits of source and target and
// the edge word (confidence << 8) | edge type.
struct ScopedEdge {
  uint32_t source = 0;
  uint32_t target = 0;
  uint16_t word = 0;
  friend bool operator==(const ScopedEdge&, const ScopedEdge&) = default;
};

// What re-resolving one session file gives.
struct ScopedOutcome {
  // One row per resolved reference in resolution order, then one per
  // unresolved reference.
  std::vector<families::evidence::EvidenceRow> evidence;
  // Resolved edges; a data_flows edge (type 10) directly follows the first
  // calls edge of each (caller, callee) pair that has argument rows.
  std::vector<ScopedEdge> edges;
  // Request-to-route edges (type 13), then emit-to-channel edges (type 14).
  std::vector<ScopedEdge> request_edges;
  // The data-flow rows of the file's call edges, in edge order.
  std::vector<families::dataflow::DataflowRow> flows;
  std::vector<similar::SigRow> sigs;
  // resolved, ambiguous, external, masked.
  resolve::ResolveStats stats;
};

// Re-resolves `files` against `universe`, decoding at most `decode_cap`
// further products fetched from `source`. `reach` is the prior
// generation's include graph (null when its reach.bin was missing or
// unreadable; the session then declines). Returns one outcome per file, in
// order.
Result<std::vector<ScopedOutcome>, resolve::ScopedError> resolve_session(
    resolve::Interner& interner, const resolve::UniverseView& universe, const resolve::Resolver& resolver,
    const ProductSource& source, const std::vector<SessionFile>& files, uint64_t decode_cap,
    const resolve::ReachGraph* reach);

// The edited files of a defs-stable composition, resolved against the prior
// graph unchanged; one outcome per input in input order. Fails with
// "scoped: file outside the prior universe", the session's texts, or
// "scoped: session outcome count mismatch".
Result<std::vector<ScopedOutcome>, resolve::ScopedError> scoped_resolve_files(
    resolve::Interner& interner, const kg::Kg& prior, const kg::NodeIdMap& map, const resolve::Resolver& resolver,
    const ProductSource& source, const std::vector<ScopedFileInput>& inputs, uint64_t decode_cap,
    const resolve::ReachGraph* reach);

// The edited files of a defs-changed composition (each with the graph built
// from its new product alone) and their dirty referrers, resolved against
// the prior graph overlaid with the edited files' fresh blocks. Outcomes:
// edited files first in input order, then the dirty referrers in input
// order. Fails with the texts of `plan_defs_changed`, the session's texts,
// or "scoped: session outcome count mismatch".
Result<std::vector<ScopedOutcome>, resolve::ScopedError> resolve_defs_changed(
    resolve::Interner& interner, const kg::Kg& prior, const kg::NodeIdMap& map, const resolve::Resolver& resolver,
    const ProductSource& source, const std::vector<EditedFileInput>& edited,
    const std::vector<DirtyFileInput>& dirty, uint64_t decode_cap, const resolve::ReachGraph* reach);

}  // namespace pelnar::ingest::scoped
