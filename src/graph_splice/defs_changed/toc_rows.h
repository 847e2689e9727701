// Small pieces the evidence, edge and graph-cache steps of the surgery
// share: the bucket of a row and the patching of a family table of contents
// read whole from the prior generation. Every count read from a prior file
// is checked before it is used.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::graph_splice::defs_changed {

inline IoError surgery_fail(std::string text) { return IoError::invalid_data(std::move(text)); }

// The bucket holding `row`: the last bucket whose first row is not above it
// (`bases` lists every bucket's first row, then the total, at least two
// entries). Rows at or past the total give the last bucket.
inline uint32_t bucket_holding(std::span<const uint64_t> bases, uint64_t row) {
  auto ub = std::upper_bound(bases.begin(), bases.end() - 1, row);
  return static_cast<uint32_t>(std::max<ptrdiff_t>(0, (ub - bases.begin()) - 1));
}

// In a table of contents whose u64 at byte 12 is the family's row total:
// the bucket row at `at` (`width` bytes, its first u64 the bucket's row
// count) takes `rows` and the total follows. `short_text` when the row lies
// beyond the buffer, `total_text` when the prior total cannot hold the
// prior bucket count or the new total overflows.
inline Result<Unit, IoError> patch_bucket_count(std::vector<uint8_t>& toc, size_t at, size_t width,
                                                uint64_t rows, const char* short_text,
                                                const char* total_text) {
  if (toc.size() < 20 || at > toc.size() || toc.size() - at < width) {
    return Err(surgery_fail(short_text));
  }
  const uint64_t total = util::load_le<uint64_t>(toc.data() + 12);
  const uint64_t old_rows = util::load_le<uint64_t>(toc.data() + at);
  if (old_rows > total) return Err(surgery_fail(total_text));
  auto next = util::checked_add(total - old_rows, rows);
  if (!next) return Err(surgery_fail(total_text));
  util::store_le<uint64_t>(toc.data() + 12, *next);
  util::store_le<uint64_t>(toc.data() + at, rows);
  return Unit{};
}

}  // namespace pelnar::graph_splice::defs_changed
