/*
 * Checks how rows of a prior numbering map to new rows once some files' blocks change size.
 * Shift::build takes an unmoved mask and a fresh row count for each edited file, plus the prior
 * layout, and yields blocks sorted by prior row with one delta more than there are blocks. A row
 * outside the blocks moves by the delta of its gap; a row inside one maps only if its mask entry
 * is set. Fixed layouts pin single cases, and a seeded random test compares the mapping with a
 * plain walk over the files.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "graph_splice/shift.h"
#include "kg_test_util.h"

namespace pelnar::graph_splice::defs_changed {
namespace {

using kg::test::layout;

TEST(DefsChangedShift, NoBlocksMapsEveryRowToItself) {
  Shift s;
  // There is one delta per gap between blocks, so a shift without blocks still needs a single
  // entry.
  s.deltas = {0};
  // The row 1 << 40 shows that translate has no 32-bit limit; that check belongs to translate_u32.
  for (uint64_t r : {0ull, 5ull, 1ull << 40}) EXPECT_EQ(s.translate(r), r);
  EXPECT_EQ(s.block_containing_old(3), nullptr);
}

TEST(DefsChangedShift, OneGrowingBlock) {
  // File 2 holds prior rows 10..19 and grows to 12 rows.
  auto map = layout({10, 10, 10});
  std::vector<uint8_t> mask(10, 0);
  mask[0] = 1;
  mask[9] = 1;
  std::vector<UnmovedEntry> unmoved = {{2, mask}};
  std::vector<SealInfo> seals = {{2, 12}};
  auto s = Shift::build(unmoved, map, seals);
  ASSERT_TRUE(s) << s.error().message();
  struct Case {
    uint64_t row;
    std::optional<uint64_t> want;
  };
  // Rows 10 and 19 have their mask set and keep their offset from the block's start, so 19 stays
  // 10 + 9. Row 11 is unset and has no successor. From row 20 on, the two added rows push 20 to 22
  // and 29 to 31.
  const Case cases[] = {{9, 9}, {10, 10}, {11, std::nullopt}, {19, 19}, {20, 22}, {29, 31}};
  for (const Case& c : cases) EXPECT_EQ(s.value().translate(c.row), c.want) << c.row;
  EXPECT_EQ(s.value().block_containing_old(19)->file_key, 2u);
  EXPECT_EQ(s.value().block_containing_old(20), nullptr);  // the prior end row is after it
  auto bad = translate_u32(s.value(), 11);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "defs-changed: a carried row targets the edited block");
  EXPECT_EQ(translate_u32(s.value(), 20).value(), 22u);
}

TEST(DefsChangedShift, TwoBlocksShrinkingAndGrowing) {
  auto map = layout({10, 10, 10, 10, 10}, 2);  // buckets start at 0, 20, 40
  std::vector<UnmovedEntry> unmoved = {{4, std::vector<uint8_t>(10, 1)},
                                       {2, std::vector<uint8_t>(10, 1)}};
  std::vector<SealInfo> seals = {{2, 7}, {4, 11}};  // -3, +1
  auto s = Shift::build(unmoved, map, seals);
  ASSERT_TRUE(s);
  const Shift& sh = s.value();
  ASSERT_EQ(sh.blocks.size(), 2u);
  EXPECT_EQ(sh.blocks[0].file_key, 2u);  // ordered by prior first row
  EXPECT_EQ(sh.blocks[0].bucket, 0u);
  EXPECT_EQ(sh.blocks[1].bucket, 1u);
  EXPECT_EQ(sh.blocks[1].new_start, 27u);
  // Deltas are running sums, not per-block changes: 0 before file 2, then 7 - 10 = -3, then -3 + 1
  // = -2 after file 4.
  EXPECT_EQ(sh.deltas, (std::vector<int64_t>{0, -3, -2}));
  EXPECT_EQ(sh.translate(25), 22u);  // between: down by 3
  EXPECT_EQ(sh.translate(45), 43u);  // after: down by 2
  EXPECT_EQ(sh.blocks_of_bucket(1).size(), 1u);
  // Local rows count from the bucket's first row: file 4 held prior rows 30..39, and less 20 that
  // is 10 up to an exclusive end of 20.
  auto local = sh.local_blocks(1, 20);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].start, 10u);
  EXPECT_EQ(local[0].end, 20u);
  EXPECT_TRUE(sh.blocks_of_bucket(2).empty());
}

TEST(DefsChangedShift, BuildFaults) {
  auto map = layout({4, 4});
  struct Case {
    std::vector<UnmovedEntry> unmoved;
    std::vector<SealInfo> seals;
    const char* message;
  };
  const std::vector<uint8_t> four(4, 1);
  const Case cases[] = {
      {{}, {}, "defs-changed: empty plan"},
      {{{1, four}}, {}, "defs-changed: seal set disagrees with the edited set"},
      {{{9, four}}, {{9, 4}}, "defs-changed: edited file outside the prior universe"},
      {{{1, std::vector<uint8_t>(3, 1)}}, {{1, 4}}, "defs-changed: unmoved set disagrees with the prior block"},
      {{{1, four}}, {{2, 4}}, "defs-changed: edited file has no seal"},
      {{{1, four}}, {{1, 1ull << 32}}, "defs-changed: fresh seal beyond the row space"},
      {{{1, four}, {1, four}}, {{1, 4}, {1, 4}}, "defs-changed: edited file listed twice"},
  };
  for (const Case& c : cases) {
    auto s = Shift::build(c.unmoved, map, c.seals);
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(DefsChangedShift, SuccessorRowBeyondTheRowSpaceFails) {
  Shift s;
  ShiftBlock b;
  b.old_start = 0;
  b.old_end = 1;
  b.new_count = 2;
  s.blocks = {b};
  // Set by hand, since build derives deltas from its seals. Row 0xffffffff lies past the block,
  // takes the second delta and lands on 0x1ffffffff, which no longer fits in 32 bits.
  s.deltas = {0, int64_t{1} << 32};
  auto r = translate_u32(s, 0xffffffffu);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "defs-changed: successor row beyond the row space");
}

// The law against a row-by-row renumbering of the whole universe.
TEST(DefsChangedShift, LawMatchesANaiveRenumbering) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 200; ++round) {
    const size_t files = 1 + rng() % 8;
    std::vector<uint32_t> counts(files);
    for (auto& c : counts) c = rng() % 6;
    auto map = layout(counts, 3);
    std::vector<UnmovedEntry> unmoved;
    std::vector<SealInfo> seals;
    // Only the sign is read later. The stored index stops matching once unmoved is shuffled, so
    // the walk below looks entries up by file key.
    std::vector<int> edited(files, -1);
    std::vector<uint32_t> fresh(files);
    for (size_t f = 0; f < files; ++f) {
      if (rng() % 2) continue;
      std::vector<uint8_t> mask(counts[f]);
      for (auto& m : mask) m = rng() % 2;
      fresh[f] = rng() % 7;
      edited[f] = static_cast<int>(unmoved.size());
      unmoved.push_back({f + 1, mask});
      seals.push_back({f + 1, fresh[f]});
    }
    // Build refuses an empty plan, so a round without edits has nothing to compare.
    if (unmoved.empty()) continue;
    // The seals stay in file order while the masks do not, so build must pair them by key and sort
    // the blocks itself.
    std::shuffle(unmoved.begin(), unmoved.end(), rng);
    auto s = Shift::build(unmoved, map, seals);
    ASSERT_TRUE(s);
    // Naive: walk the files in order, assigning successor rows.
    std::vector<std::optional<uint64_t>> want;
    uint64_t next = 0;
    for (size_t f = 0; f < files; ++f) {
      if (edited[f] < 0) {
        for (uint32_t i = 0; i < counts[f]; ++i) want.push_back(next + i);
        next += counts[f];
        continue;
      }
      const UnmovedEntry* e = nullptr;
      for (const auto& u : unmoved) {
        if (u.file_key == f + 1) e = &u;
      }
      for (uint32_t i = 0; i < counts[f]; ++i) {
        want.push_back(e->unmoved[i] ? std::optional<uint64_t>(next + i) : std::nullopt);
      }
      // An edited file takes up its fresh count whatever its old one was. With prior counts 2 and
      // 3 and the first file sealed at 5 rows, old row 2 becomes row 5.
      next += fresh[f];
    }
    for (uint64_t r = 0; r < want.size(); ++r) {
      EXPECT_EQ(s.value().translate(r), want[r]) << "round " << round << " row " << r;
    }
    // Rows past the universe move by the whole difference.
    EXPECT_EQ(s.value().translate(want.size()), next);
  }
}

}  // namespace
}  // namespace pelnar::graph_splice::defs_changed
