#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <map>

#include "index/postings.h"
#include "kg/writer.h"
#include "kg_test_util.h"
#include "postings_test_util.h"
#include "util/assert.h"
#include "util/bytes.h"

namespace pelnar::index {
namespace {

using Term = testing::TermSpec;
const auto& image = testing::postings_image;

// Three documents of lengths 2, 3, 1 and a fourth that repeats the first:
// avgdl 2, N 4. "parse" is in 0 (tf 1), 1 (tf 2) and 3 (tf 1); "json" in
// 1 and 2. idf(parse) = ln(1.5 / 3.5 + 1); doc 0 scores 1 x idf, doc 1
// 4.4 / 3.65 x idf, doc 3 ties with doc 0.
std::vector<Term> three_docs() {
  return {{"parse", {{0, 1}, {1, 2}, {3, 1}}, {}}, {"json", {{1, 1}, {2, 1}}, {}}};
}

Postings open_three() {
  auto p = Postings::parse(image(7, {2, 3, 1, 2}, 4, 2.0, three_docs()), 7, 4);
  PELNAR_ASSERT(p.has_value(), "fixture postings parse");
  return std::move(*p);
}

TEST(PostingsRanked, HandComputedOrder) {
  Postings p = open_three();
  using V = std::vector<uint64_t>;
  EXPECT_EQ(p.bm25_ranked({"parse"}, 10, nullptr), (V{1, 0, 3}));
  EXPECT_EQ(p.bm25_ranked({"parse", "parse"}, 10, nullptr), (V{1, 0, 3}));
  EXPECT_EQ(p.bm25_ranked({"parse"}, 2, nullptr), (V{1, 0}));
  EXPECT_EQ(p.bm25_ranked({"json", "parse"}, 10, nullptr), (V{1}));  // m = 2
  EXPECT_EQ(p.bm25_ranked({"json"}, 10, nullptr), (V{2, 1}));  // shorter doc wins
  EXPECT_EQ(p.bm25_ranked({"absent"}, 10, nullptr), V{});
  EXPECT_EQ(p.bm25_ranked({"parse"}, 0, nullptr), V{});
  NodePredicate odd = [](uint64_t id) { return id % 2 == 1; };
  EXPECT_EQ(p.bm25_ranked({"parse"}, 10, &odd), (V{1, 3}));
}

TEST(PostingsRead, ListsAndDamagedImages) {
  Postings p = open_three();
  ASSERT_TRUE(p.list("parse"));
  EXPECT_EQ(p.list("parse")->size(), 15u);
  EXPECT_FALSE(p.list("nope"));

  auto good = image(7, {2, 3, 1, 2}, 4, 2.0, three_docs());
  EXPECT_FALSE(Postings::parse(good, 8, 4)) << "stamp mismatch";
  auto bad_magic = good;
  bad_magic[0] = 'X';
  EXPECT_FALSE(Postings::parse(bad_magic, 7, 4));
  auto bad_version = good;
  bad_version[4] = 3;
  EXPECT_FALSE(Postings::parse(bad_version, 7, 4));
  EXPECT_FALSE(Postings::parse(std::vector<uint8_t>(good.begin(), good.begin() + 47), 7, 4));
  // A term entry cut short makes the file unusable.
  EXPECT_TRUE(Postings::parse(image(7, {1}, 1, 1.0, {{"abc", {}, {}}}), 7, 1));
  auto cut = image(7, {1}, 1, 1.0, {{"abc", {}, {}}});
  cut.resize(cut.size() - 1);
  EXPECT_FALSE(Postings::parse(cut, 7, 1));
  EXPECT_FALSE(Postings::parse(image(7, {1}, 1, 1.0, {{"\xff", {}, {}}}), 7, 1)) << "not UTF-8";
  auto huge_doclen = good;
  util::store_le<uint64_t>(huge_doclen.data() + 16, ~uint64_t{0} - 10);
  EXPECT_FALSE(Postings::parse(huge_doclen, 7, 4));

  // A term past the region has no list; an overflowing first index neither.
  auto past = Postings::parse(
      image(7, {1, 1}, 2, 1.0,
            {{"a", {{0, 1}}, {}}, {"b", {{1, 1}}, 5}, {"c", {{1, 1}}, ~uint64_t{0} / 2}}),
      7, 2);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->list("a"));
  EXPECT_FALSE(past->list("b"));
  EXPECT_FALSE(past->list("c"));
  EXPECT_EQ(past->bm25_ranked({"b"}, 10, nullptr), std::vector<uint64_t>{});

  // A repeated term keeps its later entry.
  auto twice = Postings::parse(image(7, {1, 1}, 2, 1.0, {{"a", {{0, 1}}, {}}, {"a", {{1, 1}}, {}}}),
                               7, 2);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->bm25_ranked({"a"}, 10, nullptr), std::vector<uint64_t>{1});

  // Postings of ids at or past the graph's node count are never scored.
  auto outside = Postings::parse(good, 7, 2);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->bm25_ranked({"parse"}, 10, nullptr), (std::vector<uint64_t>{1, 0}));
}

TEST(PostingsCandidates, IntersectionInShortestListOrder) {
  auto p = Postings::parse(image(1, {1, 1, 1, 1, 1, 1}, 6, 1.0,
                                 {{"x", {{0, 1}, {1, 1}, {2, 1}, {4, 1}, {5, 1}}, {}},
                                  {"y", {{1, 1}, {4, 1}, {5, 1}}, {}},
                                  {"z", {{1, 1}, {2, 1}, {3, 1}, {5, 1}}, {}}}),
                           1, 6);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->candidates({"x", "y", "z"}), (std::vector<uint64_t>{1, 5}));
  EXPECT_EQ(p->candidates({"x", "w", "z"}), std::vector<uint64_t>{});
}

kg::Kg names_graph(const std::vector<std::string>& names) {
  kg::KgWriter w = kg::KgWriter::new_in_memory();
  std::vector<kg::test::Item> items;
  for (const auto& n : names) items.push_back(kg::test::item(n, outline::SymbolType::Function));
  w.ingest_file_with_spans("m.zz", items);
  auto kg = kg::KgWriter::seal(std::move(w));
  PELNAR_ASSERT(kg.ok(), "seal");
  return std::move(*kg);
}

TEST(PostingsExhaustive, NamesAsDocuments) {
  // Row 0 is the file node ("m.zz": tokens m, zz).
  kg::Kg g = names_graph({"parse_json", "parse", "jsonDump", "json_parse", "parseParse"});
  using V = std::vector<uint64_t>;
  auto run = [&](std::vector<std::string> toks, uint64_t depth = 10,
                 const NodePredicate* f = nullptr) {
    return postings::bm25_exhaustive(g, toks, depth, f);
  };
  // Both terms needed; the two two-token names tie and come by id.
  EXPECT_EQ(run({"parse", "json"}), (V{1, 4}));
  // One term: tf 2 in a two-token name beats tf 1 in a one-token name.
  EXPECT_EQ(run({"parse"}), (V{5, 2, 1, 4}));
  EXPECT_EQ(run({"parse"}, 1), (V{5}));
  EXPECT_EQ(run({}), V{});
  EXPECT_EQ(run({"parse"}, 0), V{});
  NodePredicate not5 = [](uint64_t id) { return id != 5; };
  EXPECT_EQ(run({"parse"}, 10, &not5), (V{2, 1, 4}));
  EXPECT_EQ(postings::bm25_exhaustive(names_graph({}), {"m"}, 10, nullptr), (V{0}));

  // The channel entry: off gives nothing; stale or empty-average postings
  // fall back to the names.
  EXPECT_EQ(postings::bm25_channel(g, nullptr, {"json"}, 10, nullptr, false), V{});
  auto zero_avg = Postings::parse(image(3, {1}, 1, 0.0, {{"json", {{0, 1}}, {}}}), 3, 6);
  ASSERT_TRUE(zero_avg);
  EXPECT_EQ(postings::bm25_channel(g, &*zero_avg, {"json"}, 10, nullptr, true), run({"json"}));
  auto usable = Postings::parse(image(3, {1}, 1, 1.0, {{"json", {{0, 1}}, {}}}), 3, 6);
  EXPECT_EQ(postings::bm25_channel(g, &*usable, {"json"}, 10, nullptr, true), (V{0}));
}

}  // namespace
}  // namespace pelnar::index
