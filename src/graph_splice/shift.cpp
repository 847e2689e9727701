/*
 * Maps prior row numbers to successor row numbers after edited files changed their row counts.
 * Building the shift yields one block per edited file, sorted by prior rows, and a parallel list
 * of running offsets. The lookups share one binary search over the blocks' prior end rows, so they
 * rely on that order and on blocks that do not overlap. Rows outside the blocks move by the offset
 * at their place, while rows inside one survive only if flagged unmoved.
 */
#include "graph_splice/shift.h"

#include <algorithm>

namespace pelnar::graph_splice::defs_changed {

namespace {

IoError fail(const char* text) { return IoError::invalid_data(text); }

}  // namespace

Result<Shift, IoError> Shift::build(std::span<const UnmovedEntry> unmoved,
                                    const kg::NodeIdMap& prior,
                                    std::span<const SealInfo> seals) {
  if (unmoved.empty()) return Err(fail("defs-changed: empty plan"));
  if (seals.size() != unmoved.size()) {
    return Err(fail("defs-changed: seal set disagrees with the edited set"));
  }
  const auto& by_key = prior.files_by_key();
  const auto& bases = prior.bases();
  Shift out;
  out.blocks.reserve(unmoved.size());
  for (const UnmovedEntry& e : unmoved) {
    // Needs the file list sorted by key.
    auto it = std::lower_bound(by_key.begin(), by_key.end(), e.file_key,
                               [](const kg::FileRow& f, uint64_t k) { return f.key < k; });
    if (it == by_key.end() || it->key != e.file_key) {
      return Err(fail("defs-changed: edited file outside the prior universe"));
    }
    // There is one flag per prior row of the file, indexed by offset within its block.
    if (e.unmoved.size() != it->count) {
      return Err(fail("defs-changed: unmoved set disagrees with the prior block"));
    }
    // Seals may come in another order than the plan, so the match is by key, and the block
    // remembers the seal's index.
    size_t s = 0;
    while (s < seals.size() && seals[s].file_key != e.file_key) ++s;
    if (s == seals.size()) return Err(fail("defs-changed: edited file has no seal"));
    // Checked before the count is narrowed to 32 bits below.
    if (seals[s].row_count > 0xffffffffull) {
      return Err(fail("defs-changed: fresh seal beyond the row space"));
    }
    ShiftBlock b;
    b.unmoved = e.unmoved;
    b.file_key = e.file_key;
    b.old_start = it->first;
    b.old_end = it->first + it->count;
    b.new_count = static_cast<uint32_t>(seals[s].row_count);
    b.seal = s;
    // The last bucket whose first row is not above the block's first row.
    uint32_t bucket = 0;
    // The closing total is kept out of the search, so a block starting at the very end belongs to
    // the last bucket.
    if (bases.size() >= 2) {
      auto ub = std::upper_bound(bases.begin(), bases.end() - 1, b.old_start);
      bucket = static_cast<uint32_t>(std::max<ptrdiff_t>(0, (ub - bases.begin()) - 1));
    }
    b.bucket = bucket;
    out.blocks.push_back(b);
  }
  // By prior first row, plan order among equals; a file without prior rows
  // goes before the non-empty block starting at the same row, so that the
  // prior end rows are ordered too (translation searches them).
  std::stable_sort(out.blocks.begin(), out.blocks.end(), [](const ShiftBlock& a, const ShiftBlock& b) {
    return a.old_start != b.old_start ? a.old_start < b.old_start : a.old_end < b.old_end;
  });
  // Overlapping neighbours would break the searches on prior end rows.
  for (size_t i = 1; i < out.blocks.size(); ++i) {
    if (out.blocks[i].old_start < out.blocks[i - 1].old_end) {
      return Err(fail("defs-changed: edited file listed twice"));
    }
  }
  out.deltas.reserve(out.blocks.size() + 1);
  // deltas[i] is the offset for rows with i blocks before them. If [10, 15) becomes 7 rows and
  // [20, 24) becomes 1, deltas are {0, 2, -1} and the blocks start at 10 and 22; prior row 17
  // moves to 19 and row 30 to 29.
  int64_t running = 0;
  out.deltas.push_back(0);
  for (ShiftBlock& b : out.blocks) {
    // A negative offset wraps when cast to unsigned, and the addition wraps back to the right row.
    b.new_start = b.old_start + static_cast<uint64_t>(running);
    running += static_cast<int64_t>(b.new_count) - static_cast<int64_t>(b.prior_count());
    out.deltas.push_back(running);
  }
  return out;
}

// Counts the blocks that end at or before `row`. With blocks [10, 15) and [20, 24), row 14 gives
// 0, row 15 gives 1 and row 24 gives 2.
size_t Shift::index_after(uint64_t row) const {
  auto it = std::upper_bound(blocks.begin(), blocks.end(), row,
                             [](uint64_t r, const ShiftBlock& b) { return r < b.old_end; });
  return static_cast<size_t>(it - blocks.begin());
}

std::optional<uint64_t> Shift::translate_searched(uint64_t row) const {
  const size_t i = index_after(row);
  if (i < blocks.size() && row >= blocks[i].old_start) {
    const ShiftBlock& b = blocks[i];
    const uint64_t off = row - b.old_start;
    // An unmoved row keeps its offset within the block, so just the block's start changes. Other
    // rows have no successor here.
    if (off < b.unmoved.size() && b.unmoved[off] == 1) return b.new_start + off;
    return std::nullopt;
  }
  const int64_t d = deltas.empty() ? 0 : deltas[i];
  return row + static_cast<uint64_t>(d);
}

// A block without prior rows is never returned, since no row lies before its end and not before
// its start.
const ShiftBlock* Shift::block_containing_old(uint64_t row) const {
  const size_t i = index_after(row);
  if (i < blocks.size() && row >= blocks[i].old_start) return &blocks[i];
  return nullptr;
}

// The pointers refer into `blocks` and hold only while that vector is unchanged; they come in
// prior row order.
std::vector<const ShiftBlock*> Shift::blocks_of_bucket(uint32_t bucket) const {
  std::vector<const ShiftBlock*> out;
  for (const ShiftBlock& b : blocks) {
    if (b.bucket == bucket) out.push_back(&b);
  }
  return out;
}

std::vector<Shift::LocalBlock> Shift::local_blocks(uint32_t bucket, uint64_t bucket_first) const {
  std::vector<LocalBlock> out;
  for (const ShiftBlock* b : blocks_of_bucket(bucket)) {
    out.push_back({b->old_start - bucket_first, b->old_end - bucket_first, b});
  }
  return out;
}

// For a row inside a block this is the offset ahead of that block, without the block's own growth.
int64_t Shift::delta_before(uint64_t row) const {
  const size_t i = index_after(row);
  return deltas.empty() ? 0 : deltas[i];
}

std::optional<uint64_t> MovedRows::find(uint64_t prior_row) const {
  // Needs `rows` sorted by prior row. Pairing the key with 0, the smallest second value, lands on
  // the first entry for that row.
  auto it = std::lower_bound(rows.begin(), rows.end(), std::pair<uint64_t, uint64_t>{prior_row, 0});
  if (it == rows.end() || it->first != prior_row) return std::nullopt;
  return it->second;
}

// For stored references that must survive: a target without a successor is an error here, not an
// empty result.
Result<uint32_t, IoError> translate_u32(const Shift& shift, uint32_t row) {
  auto t = shift.translate(row);
  if (!t) return Err(fail("defs-changed: a carried row targets the edited block"));
  if (*t > 0xffffffffull) return Err(fail("defs-changed: successor row beyond the row space"));
  return static_cast<uint32_t>(*t);
}

}  // namespace pelnar::graph_splice::defs_changed
