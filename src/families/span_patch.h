// Moving the byte spans of one file's rows inside a slab image, without
// decoding the slab: what a respan (an edit that only moves text) does to
// the evidence and data-flow slabs of the edited file's bucket.
//
// Both families store fixed-width rows sorted first by the bucket-local
// source node (a u32 at the row's start), then by their node reference
// and, among rows of the same source and reference, by fields that
// include the span. A patch rewrites the spans of the rows whose source
// lies in a range and keeps every other byte; it is the slab the full
// encoder writes for the remapped rows exactly when the remapping keeps the
// rows' order, which the patch checks between neighbours.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "families/store.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::families {

// Where a family's rows keep what the patch reads.
struct SpanRowLayout {
  size_t row = 0;      // row width in bytes
  size_t span_at = 0;  // u32 span start, then u32 span end
  // Byte ranges (offset, length) of the fields that order rows ahead of the
  // span: two rows whose ranges all agree are ordered by their spans first.
  std::vector<std::pair<size_t, size_t>> group;
};

// The new span of a row (given its bytes), or none when it has no mapping.
using RowSpanMap = std::function<std::optional<std::array<uint32_t, 2>>(const uint8_t* row)>;

// The rows of sources lo <= source < hi (bucket-local) and their mapping.
struct SpanRange {
  uint32_t lo = 0;
  uint32_t hi = 0;
  RowSpanMap map;
};

// The error text of a covered row without a mapping.
inline constexpr const char* kNoSpanMapping = "a row of the edited file has no span mapping";

// A patched slab image, its row count and its XXH3-64.
struct PatchedSlab {
  std::vector<uint8_t> bytes;
  uint64_t rows = 0;
  uint64_t hash = 0;
};

// `slab` (a whole slab file of `spec`) with the spans of the rows `ranges`
// cover rewritten. None when the new spans would reorder rows (the caller
// re-encodes the slab from its rows); an error when the image is malformed
// or a covered row has no mapping.
Result<std::optional<PatchedSlab>, IoError> patch_slab_spans(const FamilySpec& spec,
                                                             std::span<const uint8_t> slab,
                                                             const SpanRowLayout& layout,
                                                             std::span<const SpanRange> ranges);

}  // namespace pelnar::families
