#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "graph/edge_type.h"
#include "kg/kg.h"
#include "kg/nodes_toc.h"
#include "kg/writer.h"
#include "kg_test_util.h"
#include "resolve/scoped_universe/similar_repair.h"
#include "similar/similar_pairs.h"

namespace pelnar::resolve::scoped {
namespace {

using similar::SigRow;
using similar::SimilarPair;

// A row whose sketch is determined by `seed`: rows of one seed are
// identical sketches (score 100), rows of different seeds differ in every byte.
SigRow row(uint64_t id, int seed, uint32_t shingles = 100) {
  SigRow r;
  r.id = id;
  r.shingles = shingles;
  for (size_t i = 0; i < r.bytes.size(); ++i) r.bytes[i] = static_cast<uint8_t>(seed * 31 + i);
  return r;
}

// Four buckets (mask 3). Files (key, first row, rows) placed in bucket order,
// so their order keys (key & 3, key) ascend with their rows:
// key 4 rows 0..9, key 1 rows 10..19, key 5 rows 20..29, key 2 rows 30..39,
// key 3 rows 40..49.
kg::NodeIdMap universe() {
  return kg::NodeIdMap::from_parts({0, 10, 30, 40, 50},
                                   {{4, 0, 10}, {1, 10, 10}, {5, 20, 10}, {2, 30, 10}, {3, 40, 10}});
}

// File 2 has no rows; rows 2 and 22 share a sketch.
std::vector<SigRow> prior_rows() {
  return {row(2, 1), row(12, 2), row(15, 3), row(22, 1), row(41, 5)};
}

// The stored pair of 2 and 22 carries a score the search would not give, so
// an answer still holding it shows that no search ran, and a search that
// ran touches both nodes.
const std::vector<SimilarPair> kPriorPairs = {{2, 22, 80}};

std::vector<SimilarPair> searched(std::vector<SigRow> rows) {
  return similar::similar_pairs(std::move(rows)).pairs;
}

struct RepairCase {
  const char* label;
  std::vector<SigSwap> swaps;
  std::vector<SigRow> rows;  // expected
  bool searched = false;     // expected pairs are the search over `rows`
  std::vector<uint32_t> touched;
};

TEST(ScopedSimilarRepairTest, SwapsRowsAndRepairsPairs) {
  const std::vector<RepairCase> cases = {
      {"no swaps", {}, prior_rows(), false, {}},
      {"same rows in another order", {{1, {row(15, 3), row(12, 2)}}}, prior_rows(), false, {}},
      {"file emptied", {{5, {}}}, {row(2, 1), row(12, 2), row(15, 3), row(41, 5)}, true, {2, 22}},
      {"file without prior rows inserted in key order",
       {{2, {row(35, 2), row(33, 4)}}},
       {row(2, 1), row(12, 2), row(15, 3), row(22, 1), row(33, 4), row(35, 2), row(41, 5)},
       true,
       {2, 12, 22, 35}},
      {"repeated id keeps the smaller shingle count",
       {{2, {row(33, 4, 120), row(33, 1, 100)}}},
       {row(2, 1), row(12, 2), row(15, 3), row(22, 1), row(33, 1, 100), row(41, 5)},
       true,
       {2, 22, 33}},
      {"two files, one unchanged",
       {{4, {row(2, 1)}}, {3, {row(41, 3), row(44, 2)}}},
       {row(2, 1), row(12, 2), row(15, 3), row(22, 1), row(41, 3), row(44, 2)},
       true,
       {2, 12, 15, 22, 41, 44}},
  };
  const kg::NodeIdMap map = universe();
  for (const RepairCase& c : cases) {
    auto got = scoped_similar_repair(map, prior_rows(), kPriorPairs, c.swaps);
    ASSERT_TRUE(got) << c.label << ": " << got.error().message();
    EXPECT_EQ(got->rows, c.rows) << c.label;
    EXPECT_EQ(got->pairs, c.searched ? searched(c.rows) : kPriorPairs) << c.label;
    EXPECT_EQ(got->touched, c.touched) << c.label;
  }
}

// Asked for the pairs around the change only, a repair touches the same
// rows as one giving every pair, and gives every pair of those rows and of
// the swapped files' rows (the prior here is the search of its rows).
TEST(ScopedSimilarRepairTest, PairsAroundTheChangeAreThoseOfTouchedAndSwappedRows) {
  const std::vector<SigRow> prior = {row(2, 1), row(12, 2), row(15, 3), row(22, 1), row(41, 5), row(44, 5)};
  const std::vector<SimilarPair> prior_pairs = searched(prior);
  ASSERT_EQ(prior_pairs.size(), 2u);
  struct Case {
    const char* label;
    std::vector<SigSwap> swaps;
  };
  const std::vector<Case> cases = {
      {"no swaps", {}},
      {"unchanged file keeps its pair", {{3, {row(41, 5), row(44, 5)}}}},
      {"file emptied", {{5, {}}}},
      {"new row pairs with an unswapped one", {{2, {row(35, 2), row(33, 4)}}}},
      {"changed and unchanged files", {{4, {row(2, 3)}}, {3, {row(41, 5), row(44, 5)}}}},
  };
  const kg::NodeIdMap map = universe();
  for (const Case& c : cases) {
    auto all = scoped_similar_repair(map, prior, prior_pairs, c.swaps);
    auto around = scoped_similar_repair(map, prior, prior_pairs, c.swaps, {}, {}, RepairPairs::kAroundChange);
    ASSERT_TRUE(all && around) << c.label;
    EXPECT_EQ(around->rows, all->rows) << c.label;
    EXPECT_EQ(around->touched, all->touched) << c.label;
    std::set<uint64_t> wanted(all->touched.begin(), all->touched.end());
    for (const SigSwap& s : c.swaps) {
      for (const SigRow& r : s.rows) wanted.insert(r.id);
      auto file = map.file_with_key(s.file_key);
      ASSERT_TRUE(file) << c.label;
      for (const SigRow& r : prior)
        if (r.id >= file->first && r.id < file->first + file->count) wanted.insert(r.id);
    }
    std::vector<SimilarPair> want;
    for (const SimilarPair& p : all->pairs)
      if (wanted.count(p.first) || wanted.count(p.second)) want.push_back(p);
    EXPECT_EQ(around->pairs, want) << c.label;
  }
}

struct FailCase {
  const char* label;
  std::vector<SigRow> rows;
  std::vector<SigSwap> swaps;
  const char* text;
};

TEST(ScopedSimilarRepairTest, RefusesBadSwapsAndRows) {
  const std::vector<FailCase> cases = {
      {"same file twice", prior_rows(), {{1, {row(12, 2)}}, {1, {row(13, 2)}}},
       "scoped: duplicate file in the pairing swap set"},
      {"file not in the universe", prior_rows(), {{99, {}}}, "scoped: swap file outside the universe"},
      {"row past the last file", {row(2, 1), row(60, 1)}, {{3, {}}}, "scoped: sig row outside the universe"},
      {"rows not grouped by file", {row(41, 5), row(12, 2)}, {{1, {}}}, "scoped: sig rows out of file order"},
      {"another file's row inside the swapped range", {row(12, 2), row(22, 1), row(15, 3)}, {{5, {}}},
       "scoped: sig rows out of file order"},
  };
  const kg::NodeIdMap map = universe();
  for (const FailCase& c : cases) {
    auto got = scoped_similar_repair(map, c.rows, kPriorPairs, c.swaps);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().message(), c.text) << c.label;
  }
}

TEST(ScopedSimilarRepairTest, PairsOfGraphTakeEachSimilarEdgeOnce) {
  using kg::test::item;
  using outline::SymbolType;
  auto graph_with = [](bool similar_edges) {
    kg::KgWriter w = kg::KgWriter::new_in_memory();
    std::vector<kg::test::Item> items;
    for (const char* name : {"f", "g", "h", "k"}) items.push_back(item(name, SymbolType::Function, "()"));
    w.ingest_file_with_spans("a.py", items);  // rows 0 (file) .. 4
    w.add_edge(1, 2, graph::edge_word(graph::EdgeType::Calls, 95));
    if (similar_edges) {
      w.add_edge(4, 2, graph::edge_word(graph::EdgeType::SimilarTo, 90));
      w.add_edge(3, 1, graph::edge_word(graph::EdgeType::SimilarTo, 80));
      w.add_edge(1, 3, graph::edge_word(graph::EdgeType::SimilarTo, 80));
    }
    auto g = kg::KgWriter::seal(std::move(w));
    EXPECT_TRUE(g) << g.error().message();
    return std::move(g).value();
  };
  EXPECT_EQ(similar_pairs_of_kg(graph_with(true)), (std::vector<SimilarPair>{{1, 3, 80}}));
  EXPECT_TRUE(similar_pairs_of_kg(graph_with(false)).empty());
}

TEST(ScopedSimilarRepairTest, PairsOfALargeGraphComeInOrderAcrossChunks) {
  // Rows past several parallel chunks, each row with similar edges (both
  // ways, as a build writes them) to a few random rows, scores varied: the
  // list holds each pair once, from its smaller row, ascending.
  using kg::test::item;
  using outline::SymbolType;
  kg::KgWriter w = kg::KgWriter::new_in_memory();
  constexpr uint32_t kFiles = 40, kPerFile = 1000;
  for (uint32_t f = 0; f < kFiles; ++f) {
    std::vector<kg::test::Item> items;
    for (uint32_t i = 0; i < kPerFile; ++i) {
      items.push_back(item("f" + std::to_string(i), SymbolType::Function, "()"));
    }
    w.ingest_file_with_spans("m" + std::to_string(f) + ".py", items);
  }
  const uint32_t rows = kFiles * (kPerFile + 1);
  std::mt19937 rng(7);
  std::set<std::tuple<uint64_t, uint64_t, uint8_t>> want;
  std::set<std::pair<uint32_t, uint32_t>> linked;
  for (uint32_t r = 0; r < rows; ++r) {
    for (int k = 0; k < 3; ++k) {
      const uint32_t t = static_cast<uint32_t>(rng() % rows);
      if (t == r || !linked.insert({std::min(r, t), std::max(r, t)}).second) continue;
      const auto score = static_cast<uint8_t>(70 + rng() % 31);
      w.add_edge(r, t, graph::edge_word(graph::EdgeType::SimilarTo, score));
      w.add_edge(t, r, graph::edge_word(graph::EdgeType::SimilarTo, score));
      want.insert({std::min(r, t), std::max(r, t), score});
    }
  }
  auto g = kg::KgWriter::seal(std::move(w));
  ASSERT_TRUE(g) << g.error().message();
  std::vector<SimilarPair> expected;
  for (const auto& [a, b, score] : want) expected.push_back({a, b, score});
  EXPECT_EQ(similar_pairs_of_kg(g.value()), expected);
}

}  // namespace
}  // namespace pelnar::resolve::scoped
