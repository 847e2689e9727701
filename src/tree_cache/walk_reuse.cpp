/*
 * Works out which parts of an earlier walk still hold after an edit. compute_dirty turns the edit
 * into one window in old and new coordinates; entity_remap stores that window with the old and new
 * ranges, and its map then answers one old index at a time. shift_span and LineIndex stand apart,
 * working on a text and offsets the caller passes in.
 */
#include "tree_cache/walk_reuse.h"

#include <algorithm>

namespace pelnar::walk_reuse {
namespace {

constexpr uint64_t k32 = uint64_t{1} << 32;
constexpr uint64_t k63 = uint64_t{1} << 63;

bool is_boundary(std::string_view text, uint64_t at) {
  // The end has no byte to read, so it is tested first; callers keep `at` within the size.
  if (at == text.size()) return true;
  const auto b = static_cast<unsigned char>(text[at]);
  return b < 0x80 || b > 0xBF;
}

}  // namespace

std::optional<DirtyWindow> compute_dirty(std::span<const Range32> item_ranges, const core::IncrementalDelta& edit) {
  const uint64_t old_len = edit.old_len, new_len = edit.new_len;
  const uint64_t prefix = edit.common_prefix, suffix = edit.common_suffix;
  if (old_len >= k32 || new_len >= k32 || prefix >= k32 || suffix >= k32) return std::nullopt;
  const int64_t delta = static_cast<int64_t>(new_len) - static_cast<int64_t>(old_len);
  uint64_t lo = std::min(old_len, prefix);
  // Prefix and suffix may overlap in the old text: lengths 2 and 3 with both 2 would end at 0, so
  // the end is raised to 2, an empty window.
  uint64_t hi = std::max(old_len >= suffix ? old_len - suffix : 0, lo);
  const uint64_t new_tail = new_len >= suffix ? new_len - suffix : 0;

  // Takes a new-text offset back to the old text. With lengths 100 and 103, prefix 40 and suffix
  // 50, offset 60 becomes 57, while 45 lies in the replaced text and gives the window's current
  // start or end.
  auto to_old = [&](uint64_t v, bool is_start) -> uint64_t {
    if (v <= prefix) return v;
    if (v < new_tail) return is_start ? lo : hi;
    const int64_t shifted = static_cast<int64_t>(v) - delta;
    return shifted < 0 ? 0 : static_cast<uint64_t>(shifted);
  };
  for (const auto& [s, e] : edit.changed_ranges) {
    if (s >= k63 || e >= k63) return std::nullopt;
    const uint64_t ms = to_old(s, true), me = to_old(e, false);
    if (ms >= k32 || me >= k32) return std::nullopt;
    lo = std::min(lo, ms);
    hi = std::max(hi, std::min(me, old_len));
  }

  // Widening can reach an item already passed over, so the pass repeats until nothing moves: 40-57
  // grows to 70 through 55-70, and only then overlaps 65-80.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [s, e] : item_ranges) {
      if (s < hi && e > lo) {
        const uint64_t nlo = std::min<uint64_t>(lo, s), nhi = std::max<uint64_t>(hi, e);
        if (nlo != lo || nhi != hi) changed = true;
        lo = nlo;
        hi = nhi;
      }
    }
  }

  const int64_t hi_new = static_cast<int64_t>(hi) + delta;
  if (hi_new >= static_cast<int64_t>(k32)) return std::nullopt;
  DirtyWindow w;
  w.old_start = static_cast<uint32_t>(lo);
  w.old_end = static_cast<uint32_t>(hi);
  w.new_start = static_cast<uint32_t>(lo);
  w.new_end = static_cast<uint32_t>(std::min<int64_t>(static_cast<int64_t>(new_len), std::max<int64_t>(hi_new, 0)));
  w.delta = delta;
  return w;
}

LineIndex::LineIndex(std::string_view text) {
  starts_.reserve(text.size() / 32 + 1);
  starts_.push_back(0);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts_.push_back(static_cast<uint32_t>(i + 1));
  }
}

std::pair<uint64_t, uint64_t> LineIndex::position(std::string_view text, uint64_t offset) const {
  // The first start is 0, so the row cannot underflow. With starts 0 and 3, offset 4 gives row 1.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  const uint64_t row = static_cast<uint64_t>(it - starts_.begin()) - 1;
  const uint64_t from = starts_[row];
  const uint64_t to = std::min<uint64_t>(offset, text.size());
  uint64_t column = 0;
  for (uint64_t i = from; i < to; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80 || b > 0xBF) ++column;
  }
  return {row, column};
}

std::optional<std::pair<uint64_t, uint64_t>> shift_span(std::string_view text, uint32_t start, uint32_t end,
                                                        int64_t shift) {
  const int64_t s = static_cast<int64_t>(start) + shift, e = static_cast<int64_t>(end) + shift;
  // These bounds come first because is_boundary indexes the text.
  if (s < 0 || e < 0 || s > e || static_cast<uint64_t>(e) > text.size()) return std::nullopt;
  if (!is_boundary(text, static_cast<uint64_t>(s)) || !is_boundary(text, static_cast<uint64_t>(e))) {
    return std::nullopt;
  }
  return std::pair<uint64_t, uint64_t>{static_cast<uint64_t>(s), static_cast<uint64_t>(e)};
}

std::optional<EntityRemap> entity_remap(std::span<const Range32> old_entities, std::span<const NewEntity> new_entities,
                                        const DirtyWindow& window) {
  EntityRemap remap;
  // Skips the file itself, which map answers directly; an entity with the file's own range would
  // otherwise count as a duplicate.
  for (size_t i = 1; i < new_entities.size(); ++i) {
    const NewEntity& n = new_entities[i];
    if (!remap.by_range_.emplace(std::pair{n.start, n.end}, n.index).second) return std::nullopt;
  }
  remap.old_.assign(old_entities.begin(), old_entities.end());
  remap.window_ = window;
  return remap;
}

std::optional<uint32_t> EntityRemap::map(uint32_t old_index) const {
  if (old_index == 0) return 0;
  if (old_index >= old_.size()) return std::nullopt;
  const auto [s, e] = old_[old_index];
  std::pair<uint64_t, uint64_t> key;
  // Ending exactly at the window's start still counts as before it, so the range is looked up
  // unmoved.
  if (e <= window_.old_start) {
    key = {s, e};
  } else if (s < window_.old_end) {
    return std::nullopt;
  } else {
    const int64_t ns = static_cast<int64_t>(s) + window_.delta, ne = static_cast<int64_t>(e) + window_.delta;
    if (ns < 0 || ne < 0) return std::nullopt;
    key = {static_cast<uint64_t>(ns), static_cast<uint64_t>(ne)};
  }
  auto it = by_range_.find(key);
  if (it == by_range_.end()) return std::nullopt;
  return it->second;
}

}  // namespace pelnar::walk_reuse
