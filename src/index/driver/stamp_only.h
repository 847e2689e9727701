// The stamp-only cutoff: a few files changed on disk but extract to the
// same products apart from the header fields that record their size,
// modification time and content hash. The prior generation is republished
// with those header fields and the manifest refreshed; nothing is parsed
// but the changed files.
#pragma once

#include <cstdint>
#include <string>

#include "index/driver/rung.h"
#include "outline/extractor.h"

namespace pelnar::index {

inline constexpr size_t kStampOnlyMaxChanged = 64;
inline constexpr std::string_view kStampOnlyNote = "carried forward from prior generation (stamp-only commit)";

RungOutcome try_stamp_only_cutoff(const std::string& index_dir, const std::string& prior_dir,
                                  const PriorContext& prior, const outline::OutlineExtractor& extractor);

}  // namespace pelnar::index
