/*
 * Turns the files handed to a scoped session into rows of the universe they resolve against,
 * taking a start and a row count from the prior file table or from an overlay built first. One
 * file that cannot be placed fails the whole call, so a returned list has one entry per input, and
 * callers can match by position.
 */
#include "ingest/scoped_session/session_files.h"

#include <algorithm>
#include <utility>

namespace pelnar::ingest::scoped {
namespace {

using resolve::ScopedError;

SessionFile session_file(const ScopedFileInput& in, uint64_t start, uint32_t rows) {
  return SessionFile{in.path, in.product, in.layout, start, rows};
}

}  // namespace

Result<std::vector<SessionFile>, ScopedError> prior_session_files(
    const kg::NodeIdMap& map, const std::vector<ScopedFileInput>& inputs) {
  std::vector<SessionFile> out;
  out.reserve(inputs.size());
  for (const ScopedFileInput& in : inputs) {
    const kg::FileRow* f = map.file_with_key(in.file_key);
    if (!f) return Err(ScopedError{"scoped: file outside the prior universe"});
    out.push_back(session_file(in, f->first, f->count));
  }
  return out;
}

Result<DefsChangedPlan, ScopedError> plan_defs_changed(const kg::Kg& prior, const kg::NodeIdMap& map,
                                                       const std::vector<EditedFileInput>& edited,
                                                       const std::vector<DirtyFileInput>& dirty) {
  if (edited.empty()) return Err(ScopedError{"scoped: defs-changed session with no edited file"});
  std::vector<resolve::OverlayInput> blocks_in;
  blocks_in.reserve(edited.size());
  for (const EditedFileInput& e : edited) {
    if (!e.fresh) return Err(ScopedError{"scoped: edited file without its fresh graph"});
    blocks_in.push_back({e.file.path, e.file.file_key, e.fresh});
  }
  // The overlay has to exist before any file is placed: edited starts are read from its blocks and
  // dirty starts go through its translation.
  PELNAR_TRY_ASSIGN(resolve::OverlayUniverse overlay, resolve::OverlayUniverse::build(prior, map, blocks_in));

  std::vector<SessionFile> files;
  files.reserve(edited.size() + dirty.size());
  const auto& blocks = overlay.blocks();
  for (const EditedFileInput& e : edited) {
    // Blocks are matched by file key, so nothing here depends on the overlay keeping the input
    // order.
    auto b = std::find_if(blocks.begin(), blocks.end(),
                          [&](const resolve::OverlayBlock& x) { return x.file_key == e.file.file_key; });
    if (b == blocks.end()) return Err(ScopedError{"scoped: edited block missing from the overlay"});
    const uint64_t rows = e.fresh->node_count();
    // Guards the narrowing cast below: 4294967295 rows still fit, one more fails instead of
    // wrapping to 0.
    if (rows > UINT32_MAX) return Err(ScopedError{"scoped: fresh seal beyond the row space"});
    files.push_back(session_file(e.file, b->new_start, static_cast<uint32_t>(rows)));
  }
  for (const DirtyFileInput& d : dirty) {
    const kg::FileRow* f = map.file_with_key(d.file_key);
    if (!f) return Err(ScopedError{"scoped: dirty file outside the prior universe"});
    // Only the start is translated. The count stays the prior one, because a dirty referrer keeps
    // its rows and merely moves with the blocks around it.
    auto start = overlay.translate(f->first);
    if (!start) return Err(ScopedError{"scoped: dirty file overlaps an edited block"});
    files.push_back(session_file(d, *start, f->count));
  }
  return DefsChangedPlan{std::move(overlay), std::move(files)};
}

}  // namespace pelnar::ingest::scoped
