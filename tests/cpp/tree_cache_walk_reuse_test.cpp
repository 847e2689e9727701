#include "tree_cache/walk_reuse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelnar::walk_reuse {
namespace {

core::IncrementalDelta edit(size_t prefix, size_t suffix, size_t old_len, size_t new_len,
                            std::vector<std::pair<size_t, size_t>> ranges = {}) {
  core::IncrementalDelta d;
  d.changed_ranges = std::move(ranges);
  d.common_prefix = prefix;
  d.common_suffix = suffix;
  d.old_len = old_len;
  d.new_len = new_len;
  return d;
}

// Five functions of 20 bytes each, separated by one newline: [0,20) [21,41)
// [42,62) [63,83) [84,104), text length 105.
const std::vector<Range32> kFive = {{0, 20}, {21, 41}, {42, 62}, {63, 83}, {84, 104}};

TEST(WalkReuseDirty, WindowCases) {
  struct Row {
    const char* what;
    std::vector<Range32> items;
    core::IncrementalDelta edit;
    DirtyWindow want;
  };
  const Row rows[] = {
      // One byte inserted at 50, inside the third body; the parser reports
      // the changed range inside that function.
      {"insert in third", kFive, edit(50, 55, 105, 106, {{48, 52}}), {42, 62, 42, 63, 1}},
      // Whitespace between the second and third items only.
      {"whitespace between", kFive, edit(41, 64, 105, 106), {41, 41, 41, 42, 1}},
      // An edit in an item that ends where the next one starts: touching
      // does not pull the neighbour in.
      {"touching", {{0, 10}, {10, 20}}, edit(5, 15, 20, 20), {0, 10, 0, 10, 0}},
      // A deletion spanning two items widens over both.
      {"delete across", kFive, edit(30, 50, 105, 95), {21, 62, 21, 52, -10}},
      // A changed range after the edit, in new coordinates, maps back.
      {"range after", kFive, edit(50, 55, 105, 106, {{86, 88}}), {42, 104, 42, 105, 1}},
  };
  for (const Row& r : rows) {
    auto w = compute_dirty(r.items, r.edit);
    ASSERT_TRUE(w) << r.what;
    EXPECT_EQ(*w, r.want) << r.what << ": " << w->old_start << ".." << w->old_end << " new " << w->new_start
                          << ".." << w->new_end << " delta " << w->delta;
  }
}

TEST(WalkReuseDirty, RefusesBeyond32Bits) {
  const size_t big = size_t{1} << 32;
  EXPECT_FALSE(compute_dirty(kFive, edit(10, 10, big, 100)));
  EXPECT_FALSE(compute_dirty(kFive, edit(10, 10, 100, big)));
  EXPECT_FALSE(compute_dirty(kFive, edit(big, 0, 100, 100)));
  EXPECT_FALSE(compute_dirty(kFive, edit(10, 10, 100, 100, {{size_t{1} << 63, 5}})));
  EXPECT_TRUE(compute_dirty(kFive, edit(10, 10, big - 1, big - 1)));
}

TEST(WalkReuseLines, RowsAndCharacterColumns) {
  const std::string text = "ab\n\xc3\xa9x\n\nz";
  LineIndex index(text);
  EXPECT_EQ(index.starts(), (std::vector<uint32_t>{0, 3, 7, 8}));
  EXPECT_EQ(index.position(text, 0), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(index.position(text, 2), (std::pair<uint64_t, uint64_t>{0, 2}));
  EXPECT_EQ(index.position(text, 5), (std::pair<uint64_t, uint64_t>{1, 1}));  // after the 2-byte é
  EXPECT_EQ(index.position(text, 6), (std::pair<uint64_t, uint64_t>{1, 2}));
  EXPECT_EQ(index.position(text, 8), (std::pair<uint64_t, uint64_t>{3, 0}));
  EXPECT_EQ(index.position(text, 9), (std::pair<uint64_t, uint64_t>{3, 1}));
}

TEST(WalkReuseSpans, ShiftStaysInsideAndOnBoundaries) {
  const std::string text = "a\xc3\xa9" "bc";  // a é b c: é at 1..3
  EXPECT_EQ(shift_span(text, 0, 1, 0), (std::pair<uint64_t, uint64_t>{0, 1}));
  EXPECT_EQ(shift_span(text, 0, 2, 3), (std::pair<uint64_t, uint64_t>{3, 5}));  // end at the length
  EXPECT_FALSE(shift_span(text, 0, 1, 2));   // starts inside é
  EXPECT_FALSE(shift_span(text, 1, 2, 0));   // ends inside é
  EXPECT_FALSE(shift_span(text, 0, 2, -1));  // negative
  EXPECT_FALSE(shift_span(text, 3, 5, 1));   // beyond the text
}

TEST(WalkReuseRemap, MapsAroundTheWindowAndRefusesDuplicates) {
  // Old: file, f1 [0,20), f2 [21,41), f3 [42,62) edited, f4 [63,83).
  const std::vector<Range32> old = {{0, UINT32_MAX}, {0, 20}, {21, 41}, {42, 62}, {63, 83}};
  const DirtyWindow w{42, 62, 42, 63, 1};
  // New: a member added inside f3 gives f4 a new index.
  const std::vector<NewEntity> fresh = {
      {0, UINT64_MAX, 0}, {0, 20, 1}, {21, 41, 2}, {42, 63, 3}, {50, 55, 4}, {64, 84, 5}};
  auto remap = entity_remap(old, fresh, w);
  ASSERT_TRUE(remap);
  EXPECT_EQ(remap->map(0), 0u);
  EXPECT_EQ(remap->map(1), 1u);
  EXPECT_EQ(remap->map(2), 2u);
  EXPECT_FALSE(remap->map(3));  // inside the window
  EXPECT_EQ(remap->map(4), 5u);
  EXPECT_FALSE(remap->map(5));  // beyond the old list

  const std::vector<NewEntity> twins = {{0, UINT64_MAX, 0}, {0, 20, 1}, {0, 20, 2}};
  EXPECT_FALSE(entity_remap(old, twins, w));
}

}  // namespace
}  // namespace pelnar::walk_reuse
