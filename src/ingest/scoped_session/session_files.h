// The session files of composition's two scoped entry points: where each
// given file starts in the universe it is resolved against and how many
// rows it has there. Edited files that keep their rows are placed by the
// prior file table; edited files with new rows get an overlay around their
// fresh graphs, and their dirty referrers are placed at translated starts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ingest/scoped_session/collect.h"
#include "kg/kg.h"
#include "kg/nodes_toc.h"
#include "resolve/scoped_universe/universe.h"
#include "util/result.h"

namespace pelnar::ingest::scoped {

// One file given to an entry point.
struct ScopedFileInput {
  std::string path;
  const ProductView* product = nullptr;
  std::span<const uint64_t> layout;  // row offset within the file per entity index
  uint64_t file_key = 0;
};
using DirtyFileInput = ScopedFileInput;

// An edited file with new rows and the graph built from its new product.
struct EditedFileInput {
  DirtyFileInput file;
  const kg::Kg* fresh = nullptr;
};

// The files in input order, placed by the prior file table; fails with
// "scoped: file outside the prior universe".
Result<std::vector<SessionFile>, resolve::ScopedError> prior_session_files(
    const kg::NodeIdMap& map, const std::vector<ScopedFileInput>& inputs);

struct DefsChangedPlan {
  resolve::OverlayUniverse overlay;
  std::vector<SessionFile> files;  // edited files first, then dirty referrers
};

// Fails with "scoped: defs-changed session with no edited file" (before
// anything else), the overlay's errors, "scoped: edited block missing from
// the overlay", "scoped: fresh seal beyond the row space", "scoped: dirty
// file outside the prior universe" or "scoped: dirty file overlaps an
// edited block".
Result<DefsChangedPlan, resolve::ScopedError> plan_defs_changed(
    const kg::Kg& prior, const kg::NodeIdMap& map, const std::vector<EditedFileInput>& edited,
    const std::vector<DirtyFileInput>& dirty);

}  // namespace pelnar::ingest::scoped
