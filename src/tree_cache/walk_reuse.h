// The pure steps of extraction walk reuse that need nothing of the outline:
// the dirty window of an incremental re-parse, the line index that recomputes
// rows and columns, shifting captured spans into the new text, and the
// mapping of the previous walk's entity indices onto the new walk's. Every
// step either succeeds or refuses (none); a refusal means a full walk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tree_sitter.h"

namespace pelnar::walk_reuse {

struct DirtyWindow {
  uint32_t old_start = 0;  // everything before is unchanged text
  uint32_t old_end = 0;    // everything from here on moved by `delta`
  uint32_t new_start = 0;
  uint32_t new_end = 0;
  int64_t delta = 0;       // new length minus old length
  friend bool operator==(const DirtyWindow&, const DirtyWindow&) = default;
};

// A byte range (start, end) of the previous walk.
using Range32 = std::pair<uint32_t, uint32_t>;

// The window of an edit: the text between the common prefix and suffix,
// widened by the parser's changed ranges (new-text coordinates, mapped to the
// old text) and then, to a fixpoint, by every item range that overlaps it
// strictly (touching is not overlapping). None when a length or offset does
// not fit in 32 bits.
std::optional<DirtyWindow> compute_dirty(std::span<const Range32> item_ranges, const core::IncrementalDelta& edit);

// Start offsets of a text's lines: 0, then just after every line feed.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text);
  // (row, column) of a byte offset: the row of the last line start at or
  // before it, the column in UTF-8 characters from that line start.
  std::pair<uint64_t, uint64_t> position(std::string_view text, uint64_t offset) const;
  const std::vector<uint32_t>& starts() const { return starts_; }

 private:
  std::vector<uint32_t> starts_;
};

// A captured span (s, e) moved by `shift` into `text`: none unless both ends
// stay within the text and fall on UTF-8 character boundaries.
std::optional<std::pair<uint64_t, uint64_t>> shift_span(std::string_view text, uint32_t start, uint32_t end,
                                                        int64_t shift);

// One entity of the new walk's list: (start, end, index).
struct NewEntity {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t index = 0;
};

class EntityRemap {
 public:
  // The new index of an old entity, or none when it lies in or across the
  // window or has no counterpart in the new walk.
  std::optional<uint32_t> map(uint32_t old_index) const;

 private:
  friend std::optional<EntityRemap> entity_remap(std::span<const Range32>, std::span<const NewEntity>,
                                                 const DirtyWindow&);
  std::vector<Range32> old_;
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> by_range_;
  DirtyWindow window_;
};

// `old_entities` by old index (0 is the file); `new_entities` ordered by start
// with the file first. None when two new entities share a range.
std::optional<EntityRemap> entity_remap(std::span<const Range32> old_entities, std::span<const NewEntity> new_entities,
                                        const DirtyWindow& window);

}  // namespace pelnar::walk_reuse
