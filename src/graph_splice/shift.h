// The row shift map of a defs-changed composition: each edited file
// occupies a block of consecutive prior rows that becomes a block of its
// successor row count; every later row moves by the running difference.
// Inside a block only rows marked unmoved (same definition, same ordinal)
// have a successor row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kg/nodes_toc.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::graph_splice::defs_changed {

// (file key, one byte per prior row of the file: 1 keeps its ordinal).
struct UnmovedEntry {
  uint64_t file_key = 0;
  std::vector<uint8_t> unmoved;
};

// What the shift needs of a freshly sealed edited file.
struct SealInfo {
  uint64_t file_key = 0;
  uint64_t row_count = 0;
};

struct ShiftBlock {
  std::span<const uint8_t> unmoved;  // borrowed from the plan's entry
  uint64_t file_key = 0;
  uint64_t old_start = 0;  // prior first row
  uint64_t old_end = 0;    // prior first row + prior row count
  uint64_t new_start = 0;  // successor first row
  uint32_t bucket = 0;     // prior node bucket holding old_start
  uint32_t new_count = 0;  // successor row count
  size_t seal = 0;         // index of the block's seal in the seal list
  uint64_t prior_count() const { return old_end - old_start; }
};

struct Shift {
  std::vector<ShiftBlock> blocks;  // by old_start
  std::vector<int64_t> deltas;     // blocks.size() + 1 running differences

  // Builds the map from the plan's unmoved list (which it borrows), the
  // prior node id map and the sealed edited files.
  static Result<Shift, IoError> build(std::span<const UnmovedEntry> unmoved,
                                      const kg::NodeIdMap& prior,
                                      std::span<const SealInfo> seals);

  // The successor row of a carried prior row, or none when it lies in an
  // edited block and is not unmoved.
  std::optional<uint64_t> translate(uint64_t row) const {
    // Rows before the first block (most of them, for an edit in the middle
    // of the tree) take the first running difference without a search.
    if (!blocks.empty() && row < blocks.front().old_start) {
      return row + static_cast<uint64_t>(deltas.empty() ? 0 : deltas.front());
    }
    return translate_searched(row);
  }
  // The block whose prior rows hold `row`.
  const ShiftBlock* block_containing_old(uint64_t row) const;
  // The blocks of prior bucket `bucket`, in block order.
  std::vector<const ShiftBlock*> blocks_of_bucket(uint32_t bucket) const;
  // The blocks of prior bucket `bucket` with their prior rows made local
  // to the bucket (minus `bucket_first`): (local start, local end, block).
  struct LocalBlock {
    uint64_t start = 0;
    uint64_t end = 0;
    const ShiftBlock* block = nullptr;
  };
  std::vector<LocalBlock> local_blocks(uint32_t bucket, uint64_t bucket_first) const;
  // The running difference before the first block whose old_end is above
  // `row` (what a row between blocks moves by).
  int64_t delta_before(uint64_t row) const;

 private:
  size_t index_after(uint64_t row) const;
  std::optional<uint64_t> translate_searched(uint64_t row) const;
};

// The prior rows of edited files that hold the same definition on another
// row of the successor (matched, not unmoved), with their successor rows.
struct MovedRows {
  std::vector<std::pair<uint64_t, uint64_t>> rows;  // (prior row, successor row), ascending
  std::optional<uint64_t> find(uint64_t prior_row) const;
  // The shift's successor row, else the moved one.
  std::optional<uint64_t> translate(const Shift& shift, uint64_t row) const {
    if (auto t = shift.translate(row)) return t;
    return rows.empty() ? std::nullopt : find(row);
  }
};

// translate() for the 32-bit rows of stored families: fails with
// "defs-changed: a carried row targets the edited block" where translate
// answers none, and with "defs-changed: successor row beyond the row space"
// where the successor row does not fit 32 bits.
Result<uint32_t, IoError> translate_u32(const Shift& shift, uint32_t row);

}  // namespace pelnar::graph_splice::defs_changed
