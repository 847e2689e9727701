// The defs-changed planning pieces: dirty referrers from the usage family,
// and signature rows, similarity pairs and the node id map carried under
// the row shift of the edited blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "families/usagestore.h"
#include "index/compose/defs_changed_rows.h"
#include "kg/writer.h"
#include "kg_test_util.h"
#include "test_util.h"
#include "util/hash.h"

namespace pelnar::index::compose {
namespace {

using testing_util::ScratchDir;

using kg::test::layout;

struct Edit {
  uint64_t key;
  std::vector<uint8_t> unmoved;
  uint64_t new_count;
};

dc::Shift shift_of(const kg::NodeIdMap& map, const std::vector<Edit>& edits,
                   std::vector<dc::UnmovedEntry>& unmoved) {
  std::vector<dc::SealInfo> seals;
  for (const auto& e : edits) {
    unmoved.push_back({e.key, e.unmoved});
    seals.push_back({e.key, e.new_count});
  }
  auto s = dc::Shift::build(unmoved, map, seals);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
  return std::move(s).value();
}

TEST(IndexComposeDefsChanged, ManyPairsFollowTheShiftAcrossChunks) {
  // Enough pairs for several parallel chunks: two edited files, one
  // growing with some rows moved, one shrinking; the result equals pair by
  // pair translation.
  auto prior = layout(std::vector<uint32_t>(400, 500), 20);
  std::vector<dc::UnmovedEntry> unmoved;
  std::vector<uint8_t> grow(500, 1), shrink(500, 1);
  for (size_t i = 0; i < 500; i += 3) grow[i] = 0;
  for (size_t i = 400; i < 500; ++i) shrink[i] = 0;
  auto shift = shift_of(prior, {{100, grow, 520}, {300, shrink, 400}}, unmoved);
  std::mt19937_64 rng(11);
  std::vector<similar::SimilarPair> pairs;
  for (uint64_t a = 0; a < 200'000; a += 1 + rng() % 2) {
    for (int k = 0; k < 1 + static_cast<int>(rng() % 2); ++k) {
      const uint64_t b = a + 1 + rng() % 5'000;
      if (b < 200'000) pairs.push_back({a, b, static_cast<uint8_t>(70 + rng() % 31)});
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) {
    return std::tie(x.first, x.second, x.score) < std::tie(y.first, y.second, y.score);
  });
  std::vector<similar::SimilarPair> kept;
  std::vector<uint32_t> orphans;
  for (const auto& p : pairs) {
    auto a = shift.translate(p.first), b = shift.translate(p.second);
    if (a && b) kept.push_back({*a, *b, p.score});
    else if (a || b) orphans.push_back(static_cast<uint32_t>(a ? *a : *b));
  }
  ASSERT_GT(pairs.size(), size_t{100'000});
  ASSERT_FALSE(orphans.empty());
  auto got = translate_pairs(shift, std::vector<similar::SimilarPair>(pairs));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kept, kept);
  EXPECT_EQ(got->orphans, orphans);
}

TEST(IndexComposeDefsChanged, SuccessorNodeMapMovesLaterFilesAndBuckets) {
  // Four files of 5 rows, two per bucket (bucket starts 0, 10, 20).
  struct Case {
    const char* what;
    std::vector<Edit> edits;
    std::vector<uint64_t> bases;
    std::vector<kg::FileRow> files;
  };
  const std::vector<Case> cases = {
      {"file 2 grows by two",
       {{2, {1, 1, 0, 0, 0}, 7}},
       {0, 12, 22},
       {{1, 0, 5}, {2, 5, 7}, {3, 12, 5}, {4, 17, 5}}},
      {"file 1 grows by three, file 3 shrinks by one",
       {{3, {1, 1, 1, 1, 0}, 4}, {1, {1, 1, 1, 1, 1}, 8}},
       {0, 13, 22},
       {{1, 0, 8}, {2, 8, 5}, {3, 13, 4}, {4, 17, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto prior = layout({5, 5, 5, 5}, 2);
    std::vector<dc::UnmovedEntry> unmoved;
    auto shift = shift_of(prior, c.edits, unmoved);
    auto next = successor_node_map(shift, prior);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->bases(), c.bases);
    EXPECT_EQ(next->files(), c.files);
  }
}

TEST(IndexComposeDefsChanged, PairsAndSignatureRowsFollowTheShift) {
  // File 2 (rows 5..9) grows to 7 rows; only its first two rows keep their
  // definitions. Later rows move by 2.
  auto prior = layout({5, 5, 5, 5}, 2);
  std::vector<dc::UnmovedEntry> unmoved;
  auto shift = shift_of(prior, {{2, {1, 1, 0, 0, 0}, 7}}, unmoved);

  const std::vector<similar::SimilarPair> pairs = {
      {3, 5, 80},    // before and unmoved: kept as is
      {7, 16, 90},   // a moved end: its partner is orphaned
      {8, 9, 75},    // both ends moved: dropped
      {12, 17, 70},  // after the block: both shifted by 2
      {2, 11, 99},
  };
  auto got = translate_pairs(shift, pairs);
  ASSERT_TRUE(got.has_value());
  const std::vector<similar::SimilarPair> kept = {{2, 13, 99}, {3, 5, 80}, {14, 19, 70}};
  EXPECT_EQ(got->kept, kept);
  EXPECT_EQ(got->orphans, (std::vector<uint32_t>{18}));

  std::vector<families::sigstore::SigFamilyRow> rows(4);
  const uint32_t ids[] = {3, 6, 8, 12};
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].id = ids[i];
    rows[i].shingles = 10 + static_cast<uint32_t>(i);
    rows[i].bytes.fill(static_cast<uint8_t>(i));
  }
  auto sigs = translate_sig_rows(shift, rows);
  ASSERT_TRUE(sigs.has_value());
  ASSERT_EQ(sigs->size(), 3u);  // row 8 has no successor
  EXPECT_EQ((*sigs)[0].id, 3u);
  EXPECT_EQ((*sigs)[1].id, 6u);
  EXPECT_EQ((*sigs)[2].id, 14u);
  EXPECT_EQ((*sigs)[2].shingles, 13u);
  EXPECT_EQ((*sigs)[2].bytes, rows[3].bytes);
}

TEST(IndexComposeDefsChanged, MovedRowsKeepTheirPairsAndSignatureRowsOnTheirNewRows) {
  // As above, but a function was inserted at ordinal 2: prior ordinals 2,
  // 3 and 4 (rows 7, 8, 9) hold the same definitions on ordinals 3, 4, 5
  // (rows 8, 9, 10); ordinal 6 is new.
  auto prior = layout({5, 5, 5, 5}, 2);
  std::vector<dc::UnmovedEntry> unmoved;
  auto shift = shift_of(prior, {{2, {1, 1, 0, 0, 0}, 7}}, unmoved);
  EditedSeal seal{kg::KgWriter::seal(kg::KgWriter::new_in_memory()).value(), "p", {}, {}, {}, {}, 2, 5, 5};
  seal.matched = {0, 1, 3, 4, kNoMatch};
  const MovedRows moved = moved_rows(shift, std::span<const EditedSeal>(&seal, 1));
  EXPECT_EQ(moved.rows, (std::vector<std::pair<uint64_t, uint64_t>>{{7, 8}, {8, 9}}));

  const std::vector<similar::SimilarPair> pairs = {
      {3, 5, 80},    // before and unmoved: kept as is
      {7, 16, 90},   // a moved end: kept on its new row, its partner retargeted
      {8, 9, 75},    // one moved end, one without a successor: the moved end orphaned
      {7, 8, 60},    // both ends moved: kept
      {12, 17, 70},  // after the block: both shifted by 2
  };
  auto got = translate_pairs(shift, std::vector<similar::SimilarPair>(pairs), &moved);
  ASSERT_TRUE(got.has_value());
  const std::vector<similar::SimilarPair> kept = {{3, 5, 80}, {8, 9, 60}, {8, 18, 90}, {14, 19, 70}};
  EXPECT_EQ(got->kept, kept);
  EXPECT_EQ(got->orphans, (std::vector<uint32_t>{9}));
  EXPECT_EQ(got->retargeted, (std::vector<uint32_t>{18}));

  std::vector<families::sigstore::SigFamilyRow> rows(3);
  const uint32_t ids[] = {6, 8, 9};
  for (size_t i = 0; i < rows.size(); ++i) rows[i].id = ids[i];
  std::vector<similar::SigRow> departed;
  auto sigs = translate_sig_rows(shift, rows, &departed, &moved);
  ASSERT_TRUE(sigs.has_value());
  ASSERT_EQ(sigs->size(), 2u);
  EXPECT_EQ((*sigs)[0].id, 6u);
  EXPECT_EQ((*sigs)[1].id, 9u);  // prior row 8 on its new row
  ASSERT_EQ(departed.size(), 1u);
  EXPECT_EQ(departed[0].id, 9u);  // prior row 9 has no successor
}

TEST(IndexComposeDefsChanged, DirtyReferrersComeFromTheUsageFamily) {
  namespace us = families::usagestore;
  ScratchDir dir;
  // "f" is used by files 10, 11 and the edited file 1; "g" by 11 and 12;
  // "h" by 13, but no seal changes "h".
  const uint32_t f = util::name_hash("f"), g = util::name_hash("g"), h = util::name_hash("h");
  ASSERT_TRUE(us::save(dir.path(), {{f, 10}, {f, 11}, {f, 1}, {g, 11}, {g, 12}, {h, 13}}, 16).ok());
  auto usage = us::UsageStore::open(dir.path());
  ASSERT_TRUE(usage.has_value());

  auto seal = [&](uint64_t key, std::vector<std::string> names) {
    auto g2 = kg::KgWriter::seal(kg::KgWriter::new_in_memory());
    return EditedSeal{std::move(g2).value(), "p", {}, {}, std::move(names), {}, key, 0, 0};
  };
  std::vector<EditedSeal> seals;
  seals.push_back(seal(1, {"f"}));
  seals.push_back(seal(12, {"g", "zzz"}));
  // File 12 is edited itself, so only 10 and 11 are dirty.
  EXPECT_EQ(dirty_referrers(*usage, seals), (std::vector<uint64_t>{10, 11}));
}

TEST(IndexComposeDefsChanged, FileCapIsAQuarterOfTheTreeAtLeastOne) {
  const std::pair<size_t, uint64_t> cases[] = {{12, 3}, {16, 4}, {7, 1}, {1, 1}, {0, 1}};
  for (auto [n, cap] : cases) EXPECT_EQ(defs_changed_file_cap(n), cap) << n;
}

}  // namespace
}  // namespace pelnar::index::compose
