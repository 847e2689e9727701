/*
 * Checks how the search channels (name, vector, graph, BM25, dense) build their ranked node lists
 * and how reciprocal rank fusion merges them. Most tests save a small graph to a scratch
 * directory, open a searcher on it, and compare the lists with hand-worked ids or with a second
 * searcher that must agree. Where a test needs a side file bound to its graph, it opens the
 * searcher once to learn the generation stamp, writes the file with that stamp and opens again,
 * because the reopened searcher is the one that loads it. Settings such as calibration,
 * cache_limit and the enabled flags are then changed on the open searcher to force one path.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "ann/embed.h"
#include "encoder/code_encoder.h"
#include "encoder_test_util.h"
#include "models/node_embed.h"
#include "index/overlay.h"
#include "search/run.h"
#include "search/searcher.h"
#include "search_test_util.h"
#include "test_util.h"

namespace pelnar::search {
namespace {

using testing_util::ScratchDir;
using testing_util::write_bytes;
using testing_util::write_text;
namespace st = pelnar::search::testing;

// Opening is unwrapped here so the tests can work with a plain pointer. The function returns a
// value, which rules out the ASSERT macros, so a failure is recorded with the error's text and
// null is returned.
std::shared_ptr<Searcher> open_or_fail(const std::string& dir) {
  auto s = Searcher::open(dir);
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return nullptr;
  }
  return std::move(s).value();
}

// Runs the name channel by itself with an empty filter, so tier order and the cut to depth can be
// read without fusion or the other channels. An empty filter is expected to compile, which is why
// the compiled result is used unchecked.
std::vector<kg::NodeId> names_of(const Searcher& s, std::string_view query, uint64_t depth = 50) {
  SearchFilter f;
  auto compiled = CompiledSearchFilter::compile(f);
  const NodePredicate admit(f, *compiled, s.graph);
  return name_channel(s, query, QueryTokens::of(query), depth, admit, true);
}

TEST(SearchChannels, NameTiersThenByteLengthThenId) {
  // 1 parseConfig, 2 parse_config, 3 parse_config_verylongsuffix,
  // 4 a_b_parse_config, 5 configParse, 6 userNameGetter, 7 "::", then the
  // file b.py as 8 and another parseConfig as 9.
  const std::vector<st::FileSpec> files = {
      {"src/a.py",
       {"parseConfig", "parse_config", "parse_config_verylongsuffix", "a_b_parse_config", "configParse",
        "userNameGetter", "::"}},
      {"src/b.py", {"parseConfig"}}};
  // Both rounds must give the same lists: with postings the candidates can come from the term
  // lists, without them from a scan over the names. The ordering rules must not depend on which
  // source was used.
  for (const bool with_postings : {false, true}) {
    ScratchDir dir;
    const auto saved = st::save_graph(dir.path(), files);
    // A file takes one id before its functions, so src/a.py is 0, its seven functions are 1 to 7,
    // src/b.py is 8 and the second parseConfig is 9. The id lists below rest on this numbering.
    ASSERT_EQ(saved.functions, (std::vector<kg::NodeId>{1, 2, 3, 4, 5, 6, 7, 9}));
    if (with_postings) {
      auto s = open_or_fail(dir.path());
      // The stamp comes from an opened graph, hence this first searcher. The image's length table
      // has one entry per node id; seven entries are non-zero and they sum to 19, which gives the
      // 7 documents and the mean of about 2.7 passed with it.
      const uint64_t stamp = open_steps::generation_stamp(s->graph);
      std::vector<std::pair<uint32_t, uint8_t>> all = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {9, 1}};
      write_bytes(dir.file("postings.bin"),
                  st::postings_image(stamp, {0, 2, 2, 4, 4, 2, 3, 0, 0, 2}, 7, 2.7,
                                     {{"config", all}, {"parse", all}, {"user", {{6, 1}}}}));
    }
    auto s = open_or_fail(dir.path());
    ASSERT_EQ(s->postings.has_value(), with_postings);
    SCOPED_TRACE(with_postings ? "with postings" : "full scan");
    // Exact names first (lower id first), then the same tokens, then names
    // holding every token by byte length: a_b_parse_config (4 tokens, 16
    // bytes) before parse_config_verylongsuffix (3 tokens, 27 bytes).
    EXPECT_EQ(names_of(*s, "parseConfig"), (std::vector<kg::NodeId>{1, 9, 2, 5, 4, 3}));
    // A depth of 3 cuts after ranking: 1 and 9 are the exact names and 2 is the first with the
    // same tokens, so 5, 4 and 3 fall away.
    EXPECT_EQ(names_of(*s, "parseConfig", 3), (std::vector<kg::NodeId>{1, 9, 2}));
    // Names match by whole tokens. userNameGetter holds user and name, but its last token is
    // getter and not get, so not every query token is found and the list is empty.
    EXPECT_EQ(names_of(*s, "getUserName"), (std::vector<kg::NodeId>{}));
    // No tokens: only the name equal to the query text.
    EXPECT_EQ(names_of(*s, "::"), (std::vector<kg::NodeId>{7}));
    EXPECT_EQ(names_of(*s, "parseConfig", 0), (std::vector<kg::NodeId>{}));
  }
}

// The postings here list "parse" but leave out "config", though node 1's name contains it. With
// postings loaded, a query token that has no term list means no name can hold every token, and the
// graph list, being a reordering of the name list, is empty too.
TEST(SearchChannels, TermMissingFromPostingsEmptiesNameAndGraphLists) {
  ScratchDir dir;
  st::save_graph(dir.path(), {{"src/a.py", {"parseConfig", "parse"}}});
  {
    auto s = open_or_fail(dir.path());
    write_bytes(dir.file("postings.bin"),
                st::postings_image(open_steps::generation_stamp(s->graph), {0, 2, 1}, 2, 1.5,
                                   {{"parse", {{1, 1}, {2, 1}}}}));
  }
  auto s = open_or_fail(dir.path());
  ASSERT_TRUE(s->postings);
  auto ch = channel_lists_with_bm25(*s, "parseConfig", 50, {}, false, std::nullopt);
  ASSERT_TRUE(ch) << ch.error().message();
  EXPECT_TRUE(ch->name.empty());
  EXPECT_TRUE(ch->graph.empty());
  // The vector list does not go through the postings, so it still has entries for the same query.
  EXPECT_FALSE(ch->vector.empty());
  auto one = channel_lists_with_bm25(*s, "parse", 50, {}, false, std::nullopt);
  // Node 2 is named exactly "parse" and so precedes node 1, parseConfig, which merely holds the
  // token, although node 1 has the lower id.
  EXPECT_EQ(one->name, (std::vector<kg::NodeId>{2, 1}));
}

TEST(SearchChannels, GraphListReordersNameListByReferentialInDegree) {
  ScratchDir dir;
  // f0..f4 are fn_a..fn_e. In-degrees: f0 1, f1 2, f2 2, f3 0.
  const auto saved = st::save_graph(dir.path(), {{"src/a.py", {"fn_a", "fn_b", "fn_c", "fn_d", "fn_e"}}},
                                    {{4, 1}, {4, 2}, {3, 1}, {3, 2}, {4, 0}});
  auto s = open_or_fail(dir.path());
  const auto& f = saved.functions;
  // The input puts f2 before f1, both with in-degree 2, and the output has f1 first: ties are
  // broken by id and not by the order handed in. f0 with 1 and f3 with 0 follow.
  EXPECT_EQ(graph_channel(s->graph, {f[3], f[2], f[0], f[1]}), (std::vector<kg::NodeId>{f[1], f[2], f[0], f[3]}));
  EXPECT_EQ(graph_channel(s->graph, {}), (std::vector<kg::NodeId>{}));
  // Within a search the graph list is a permutation of the name list.
  auto ch = channel_lists_with_bm25(*s, "fn", 50, {}, false, std::nullopt);
  ASSERT_TRUE(ch);
  // The five names are all four bytes long and hold "fn" beside one other token, so neither tier
  // nor length separates them and id decides. The graph list then lifts f1 and f2 above f0.
  EXPECT_EQ(ch->name, (std::vector<kg::NodeId>{f[0], f[1], f[2], f[3], f[4]}));
  EXPECT_EQ(ch->graph, (std::vector<kg::NodeId>{f[1], f[2], f[0], f[3], f[4]}));
  auto sorted_name = ch->name, sorted_graph = ch->graph;
  std::sort(sorted_name.begin(), sorted_name.end());
  std::sort(sorted_graph.begin(), sorted_graph.end());
  EXPECT_EQ(sorted_name, sorted_graph);
}

// Fusion identifies a channel by its position in the list of lists: name 0, vector 1, graph 2,
// BM25 3, dense 4. When dense runs without BM25 an empty list must hold position 3, or dense would
// slide into it and its hits would be credited to BM25.
TEST(SearchChannels, FusedListsKeepBm25AtPositionThree) {
  ScratchDir dir;
  st::save_graph(dir.path(), {{"src/a.py", {"x"}}});
  auto s = open_or_fail(dir.path());
  auto channels = [] {
    Channels c;
    c.name = {1};
    c.vector = {2};
    c.vector_distances = {0.5f};
    c.graph = {3};
    c.bm25 = {4};
    c.dense = {5};
    return c;
  };
  // Trailing lists are dropped when their channel is off, so there are three, four or five lists.
  // The last case is the one that needs the placeholder.
  struct Case {
    bool bm25;
    bool embedding;
    std::vector<std::vector<kg::NodeId>> expect;
  } cases[] = {
      {false, false, {{1}, {2}, {3}}},
      {true, false, {{1}, {2}, {3}, {4}}},
      {true, true, {{1}, {2}, {3}, {4}, {5}}},
      // Placeholder: the BM25 list did not run, so it is empty in a search.
      {false, true, {{1}, {2}, {3}, {4}, {5}}},
  };
  for (const auto& c : cases) {
    s->bm25_enabled = c.bm25;
    Channels in = channels();
    if (!c.bm25) in.bm25.clear();
    auto expect = c.expect;
    // The table shows the placeholder as {4} to mark its position; the input's BM25 list was
    // emptied above, so the expected entry is emptied to match.
    if (!c.bm25 && c.embedding) expect[3].clear();
    EXPECT_EQ(fused_lists(*s, std::move(in), c.embedding), expect) << c.bm25 << c.embedding;
  }
  // A node only in the dense list is credited to "dense", never "bm25".
  s->bm25_enabled = false;
  Channels in = channels();
  in.bm25.clear();
  auto hits = rrf_fuse_explained(fused_lists(*s, std::move(in), true), 10);
  auto dense = std::find_if(hits.begin(), hits.end(), [](const FusedHit& h) { return h.id == 5; });
  ASSERT_NE(dense, hits.end());
  // Node 5 stands first in the fifth list, so exactly one channel is credited. Ranks reported to
  // the caller count from 1, while fusion stores positions from 0.
  auto ranks = channel_ranks(*dense);
  ASSERT_EQ(ranks.size(), 1u);
  EXPECT_EQ(ranks[0].channel, "dense");
  EXPECT_EQ(ranks[0].rank, 1u);
  EXPECT_FALSE(ranks[0].phrase);
}

// Depth is four times k with a floor of 50: 12 gives 48, raised to 50, and 13 gives 52. Four times
// 2^62 would wrap to 0 in 64 bits, so the result must stick at the maximum, while kMax / 4 still
// multiplies exactly to 2^64 - 4.
TEST(SearchChannels, DepthSaturates) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 50}, {10, 50}, {12, 50}, {13, 52}, {uint64_t{1} << 62, kMax}, {kMax / 4, (kMax / 4) * 4}, {kMax, kMax}};
  for (auto [k, d] : cases) EXPECT_EQ(search_depth(k), d) << k;
}

// Side files may name nodes the graph does not have, and k may be as large as the type allows. Ids
// from outside the graph must be dropped before anything looks up a node by them, and a huge k
// must not be taken as an amount to reserve or multiply without a bound.
TEST(SearchChannels, HugeKAndForeignIdsFromSideFiles) {
  ScratchDir dir;
  st::save_graph(dir.path(), {{"src/a.py", {"parseConfig", "parse_config", "config"}}});
  {
    auto s = open_or_fail(dir.path());
    const uint64_t stamp = open_steps::generation_stamp(s->graph);
    // Postings name node 4000 (the graph has 4 nodes) with a document length.
    std::vector<uint8_t> doclen(4001, 2);
    // Node 4000 is listed under both query terms with a high frequency, so it would qualify for
    // the name and BM25 lists if ids were not checked against the node count.
    write_bytes(dir.file("postings.bin"),
                st::postings_image(stamp, doclen, 3, 2.0,
                                   {{"config", {{1, 1}, {2, 1}, {3, 1}, {4000, 3}}}, {"parse", {{1, 1}, {2, 1}, {4000, 3}}}}));
    // ann.bin holds node 1 and a foreign id 5000 nearest to everything.
    write_bytes(dir.file("ann.stamp"), st::stamp_image(stamp));
    write_text(dir.file("ann.model.json"), st::lexical_tier_record("true"));
    std::vector<float> zero(256, 0.0f);
    // Both vectors are zero, so nothing in the distances puts node 1 ahead of 5000. The foreign id
    // is also stored first, so taking the index's first answer as it stands would return it.
    write_bytes(dir.file("ann.bin"), st::ann_exact_image(stamp, 256, {5000, 1}, {zero, zero}));
  }
  auto s = open_or_fail(dir.path());
  ASSERT_TRUE(s->postings);
  ASSERT_TRUE(s->ann);
  ASSERT_TRUE(s->bm25_enabled);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The unfiltered and the suffix-filtered search are both run, since a filter changes how
  // candidates are requested and admitted. Both must return hits, and with ids below the node
  // count.
  for (const char* path : {"", ".py"}) {
    SearchFilter filter;
    if (*path) filter.path = path;
    auto run = run_fused(*s, "parseConfig", kMax, filter);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_FALSE(run->hits.empty());
    for (const FusedHit& h : run->hits) EXPECT_LT(h.id, s->graph.node_count());
  }
  // The graph path (R = 2 below the calibration) answers from ann.bin and
  // never admits the foreign id.
  s->calibration = 4;
  // With no filter and depth 1 the request is 2, below the calibration of 4, so ann.bin is
  // consulted. It offers 5000 and 1, and node 1 must still fill the single place.
  SearchFilter none;
  auto compiled = CompiledSearchFilter::compile(none);
  const NodePredicate admit(none, *compiled, s->graph);
  auto vec = vector_channel(*s, static_query_vector(*s, "parseConfig"), 1, none, admit);
  ASSERT_TRUE(vec);
  EXPECT_EQ(vec->ids, (std::vector<kg::NodeId>{1}));
  auto ch = channel_lists_with_bm25(*s, "parseConfig", kMax, none, true, std::nullopt);
  ASSERT_TRUE(ch);
  for (const auto* list : {&ch->name, &ch->graph, &ch->bm25, &ch->vector})
    for (kg::NodeId id : *list) EXPECT_LT(id, 4u);
  // Node 3, "config", lacks the token parse. Node 4000 has both terms in the postings but is not
  // in the graph, so the two real names are left.
  EXPECT_EQ(ch->name, (std::vector<kg::NodeId>{1, 2}));
}

// The number of candidates asked for is compared with the calibration: below it the index answers,
// at or above it the nodes are scanned. That number is 2 times the depth without a filter and 8
// times with the path filter used here.
TEST(SearchChannels, VectorRequestSizeChoosesThePath) {
  ScratchDir dir;
  // Nodes: 0 file, 1 alpha, 2 beta, 3 gamma, 4 file, 5 import "gamma".
  const auto saved = st::save_graph(dir.path(), {{"src/a.py", {"alpha", "beta", "gamma"}}, {"src/b.py", {}, {"gamma"}}});
  ASSERT_EQ(saved.imports, (std::vector<kg::NodeId>{5}));
  {
    auto s = open_or_fail(dir.path());
    // The stamp written beside ann.bin has to be that of this graph for the reopened searcher to
    // accept the index as its own; the overlay test further down shows a differing stamp leaving
    // the searcher without one.
    const uint64_t stamp = open_steps::generation_stamp(s->graph);
    write_bytes(dir.file("ann.stamp"), st::stamp_image(stamp));
    write_text(dir.file("ann.model.json"), st::lexical_tier_record());
    // The index knows only alpha and beta, with their true vectors.
    std::vector<std::vector<float>> vecs;
    for (kg::NodeId id : {1, 2}) {
      std::vector<float> v(256, 0.0f);
      models::embed_node_into(s->graph, s->embedder, id, v, s->embedding_root());
      vecs.push_back(v);
    }
    write_bytes(dir.file("ann.bin"), st::ann_exact_image(stamp, 256, {1, 2}, vecs));
  }
  auto s = open_or_fail(dir.path());
  ASSERT_TRUE(s->ann);
  // Set by hand so that the three requests fall on both sides of it: 2 is below, 8 and 6 are
  // above.
  s->calibration = 5;
  const auto q = static_query_vector(*s, "gamma");
  struct Case {
    const char* path;  // suffix filter; empty: no filter
    uint64_t depth;
    bool exhaustive;
  } cases[] = {
      {"", 1, false},    // R = 2 < 5: the index answers
      {".py", 1, true},  // R = 8 >= 5: every node is scanned
      {"", 3, true},     // R = 6 >= 5
  };
  for (const auto& c : cases) {
    SearchFilter filter;
    if (*c.path) filter.path = c.path;
    auto compiled = CompiledSearchFilter::compile(filter);
    const NodePredicate admit(filter, *compiled, s->graph);
    auto vec = vector_channel(*s, q, c.depth, filter, admit);
    ASSERT_TRUE(vec);
    ASSERT_EQ(vec->ids.size(), vec->distances.size());
    ASSERT_FALSE(vec->ids.empty());
    SCOPED_TRACE(std::string(c.path) + " depth " + std::to_string(c.depth));
    // gamma, node 3, was left out of the index on purpose, so it can come first only when the
    // nodes were scanned. Its presence at the front tells which path ran.
    EXPECT_EQ(vec->ids.front() == 3, c.exhaustive);
    for (size_t i = 1; i < vec->ids.size(); ++i) {
      EXPECT_LE(vec->distances[i - 1], vec->distances[i]);
      // Equal distances must be ordered by ascending id; without that rule the result could vary
      // with the order in which candidates are met.
      if (vec->distances[i - 1] == vec->distances[i]) EXPECT_LT(vec->ids[i - 1], vec->ids[i]);
    }
    // Import nodes never come from the full scan.
    EXPECT_EQ(std::count(vec->ids.begin(), vec->ids.end(), 5u), 0);
  }
}

TEST(SearchChannels, ErrorsAndZeroDepth) {
  ScratchDir dir;
  st::save_graph(dir.path(), {{"src/a.py", {"alpha"}}});
  auto s = open_or_fail(dir.path());
  // A filter that does not compile is an error and not an empty result, and its message must come
  // through both the channel call and the whole fused run unchanged.
  SearchFilter bad;
  bad.kind = "func";
  auto ch = channel_lists_with_bm25(*s, "alpha", 50, bad, true, std::nullopt);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().message(), "unknown symbol kind 'func'");
  auto run = run_fused(*s, "alpha", 10, bad);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "unknown symbol kind 'func'");

  std::vector<float> emb(8, 1.0f);
  // Depth 0 is a valid request that yields five empty lists, and it succeeds even with an
  // embedding supplied.
  auto zero = channel_lists_with_bm25(*s, "alpha", 0, {}, true, std::span<const float>(emb));
  ASSERT_TRUE(zero);
  for (const auto* list : {&zero->name, &zero->vector, &zero->graph, &zero->bm25, &zero->dense})
    EXPECT_TRUE(list->empty());
  EXPECT_TRUE(zero->vector_distances.empty());
  // Without a sidecar the dense list is empty whatever the embedding.
  auto no_dense = channel_lists_with_bm25(*s, "alpha", 50, {}, false, std::span<const float>(emb));
  ASSERT_TRUE(no_dense);
  EXPECT_TRUE(no_dense->dense.empty());
  EXPECT_EQ(no_dense->name, (std::vector<kg::NodeId>{1}));
  auto fused = run_fused(*s, "alpha", 0, {});
  ASSERT_TRUE(fused);
  EXPECT_TRUE(fused->hits.empty());
}

// The channels split their work over a thread pool, and the lists must not depend on the split.
// The graph has 60 files of 80 functions, 4860 nodes, so that there is work to divide.
TEST(SearchChannels, ListsAreTheSameOnOneAndEightPoolThreads) {
  ScratchDir dir;
  const char* words[] = {"parse", "config", "load", "user", "name", "get", "set", "file"};
  std::vector<st::FileSpec> files;
  for (int f = 0; f < 60; ++f) {
    st::FileSpec spec{"src/m" + std::to_string(f) + ".py", {}, {}};
    for (int i = 0; i < 80; ++i) {
      const int a = i % 8, b = (i / 8 + f) % 8, c = (i * 5 + f * 3) % 8;
      spec.functions.push_back(std::string(words[a]) + "_" + words[b] + (i % 3 ? std::string("_") + words[c] : "") +
                               "_n" + std::to_string(i));
    }
    files.push_back(spec);
  }
  st::save_graph(dir.path(), files);
  auto s = open_or_fail(dir.path());
  ASSERT_GT(s->graph.node_count(), 4800u);
  // Running inside an arena limits the parallel work to the given number of threads. The lambda's
  // result is moved to an outer variable because it must outlive the arena call, and a failed
  // search is recorded and leaves the lists empty.
  auto lists_at = [&](int threads, const SearchFilter& filter) {
    tbb::task_arena arena(threads);
    Channels out;
    arena.execute([&] {
      auto ch = channel_lists_with_bm25(*s, "parse config", 60, filter, true, std::nullopt);
      EXPECT_TRUE(ch);
      if (ch) out = std::move(ch).value();
    });
    return out;
  };
  SearchFilter py;
  py.path = "1.py";
  for (const SearchFilter& filter : {SearchFilter{}, py}) {
    const Channels one = lists_at(1, filter), eight = lists_at(8, filter);
    // Without a filter there are more matches than the depth of 60, so the list is full. The
    // suffix 1.py selects m1, m11, m21, m31, m41 and m51, where 47 names hold both words; that
    // list is not cut, so its size checks the filter too.
    EXPECT_EQ(one.name.size(), filter.empty() ? 60u : 47u);
    EXPECT_EQ(one.name, eight.name);
    EXPECT_EQ(one.graph, eight.graph);
    EXPECT_EQ(one.vector, eight.vector);
    EXPECT_EQ(one.vector_distances, eight.vector_distances);
    EXPECT_EQ(one.bm25, eight.bm25);
    EXPECT_FALSE(one.bm25.empty());
  }
}

// The name terms are built over chunks of nodes in parallel; over a graph
// of several chunks they hold what one pass over the names in id order
// gives: terms numbered by first use, each term's nodes ascending and once.
TEST(SearchChannels, NameTermsOverSeveralChunksMatchOnePass) {
  ScratchDir dir;
  const char* words[] = {"parse", "config", "load", "user", "name", "get", "set", "file", "Tree", "node"};
  std::vector<st::FileSpec> files;
  for (int f = 0; f < 420; ++f) {
    st::FileSpec spec{"src/m" + std::to_string(f) + ".py", {}, {}};
    for (int i = 0; i < 80; ++i) {
      const int a = (i + f) % 10, b = (i / 10 + f * 7) % 10;
      // Words first met late, and names repeating a word.
      spec.functions.push_back(std::string(words[a]) + "_" + words[b] + "_" + words[a] + "_w" +
                               std::to_string((f * 80 + i) % 977));
    }
    files.push_back(spec);
  }
  st::save_graph(dir.path(), files);
  auto s = open_or_fail(dir.path());
  const uint64_t n = s->graph.node_count();
  // 420 files with 80 functions each make 34020 nodes, more than two chunks of 16384, so merging
  // across chunk borders is exercised.
  ASSERT_GT(n, 2 * 16384u);
  ASSERT_NE(s->name_terms(), nullptr);

  // The reference tables are built by one plain pass in id order. A term's number is the
  // vocabulary size when it is first seen, so a parallel build must renumber the terms its chunks
  // found to arrive at the same numbers.
  std::unordered_map<std::string, uint32_t> vocabulary;
  std::vector<uint64_t> offsets{0};
  std::vector<uint32_t> terms;
  std::vector<std::vector<uint32_t>> nodes_of;
  std::vector<uint8_t> present;
  uint64_t docs = 0;
  for (uint64_t id = 0; id < n; ++id) {
    // An id without a node still gets a present flag of 0 and an offsets entry equal to the
    // previous one, so both tables stay indexable by id.
    auto node = s->graph.node(id);
    present.push_back(node ? 1 : 0);
    const auto toks = node ? ann::embed::tokenize(node->name) : std::vector<std::string>{};
    // Counts nodes whose name yields at least one token; a name made only of symbols is not a
    // document.
    docs += !toks.empty();
    for (const std::string& t : toks) {
      auto [it, fresh] = vocabulary.try_emplace(t, static_cast<uint32_t>(vocabulary.size()));
      if (fresh) nodes_of.emplace_back();
      terms.push_back(it->second);
      // Names here repeat a word, as in parse_config_parse. The term sequence keeps both uses, but
      // the node must be listed once for parse; since ids ascend, looking at the last entry is
      // enough to spot the repeat.
      if (nodes_of[it->second].empty() || nodes_of[it->second].back() != id)
        nodes_of[it->second].push_back(static_cast<uint32_t>(id));
    }
    // The tokens of node id are terms[offsets[id]] up to but not including terms[offsets[id + 1]],
    // which is why offsets starts with 0 and ends one longer than the node count.
    offsets.push_back(terms.size());
  }
  // The searcher's tables, and the same built over small chunks.
  const auto small = index::postings::NameTerms::of(s->graph, 4096);
  for (const index::postings::NameTerms* names : {s->name_terms(), &small}) {
    EXPECT_EQ(names->present, present);
    EXPECT_EQ(names->vocabulary, vocabulary);
    EXPECT_EQ(names->offsets, offsets);
    EXPECT_EQ(names->terms, terms);
    EXPECT_EQ(names->docs, docs);
    ASSERT_EQ(names->term_offsets.size(), vocabulary.size() + 1);
    for (uint32_t t = 0; t < vocabulary.size(); ++t) {
      const auto got = names->nodes_with(t);
      ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.end()), nodes_of[t]) << t;
    }
  }
  // The reference pass does not compute the name hashes or the total, so these are compared
  // between the two chunk sizes: the chunking must not show in them either.
  EXPECT_EQ(s->name_terms()->name_hash, small.name_hash);
  EXPECT_EQ(s->name_terms()->total, small.total);
}

// The lexical rows count tokens as integers, each distinct text once per
// chunk; every node's entries, norm and squared length are still exactly
// what the embedder's floats and the distance kernel give, over several
// chunks, non-ASCII and camel-case names, repeated texts and a node whose
// counts pass a signed byte.
TEST(SearchChannels, LexicalRowsHoldTheEmbeddersVectors) {
  ScratchDir dir;
  const char* words[] = {"parse", "Config", "l\u00f6ad", "userName", "\u03b1\u03b2", "get", "SET", "file2x", "Tree", "n"};
  std::vector<st::FileSpec> files;
  for (int f = 0; f < 300; ++f) {
    st::FileSpec spec{"src/pkg" + std::to_string(f % 7) + "/m" + std::to_string(f % 40) + ".py", {}, {"os"}};
    for (int i = 0; i < 80; ++i) {
      const int a = (i + f) % 10, b = (i / 10 + f * 7) % 10;
      spec.functions.push_back(std::string(words[a]) + "_" + words[b] + (i % 3 ? "" : std::string(words[a])) +
                               (i % 5 ? "_" + std::to_string((f * 80 + i) % 1301) : std::string()));
    }
    files.push_back(spec);
  }
  // One name with "parse" 71 times drives a dimension's count past what a signed byte can hold.
  // Later checks expect exactly one such node.
  std::string wide = "parse";
  for (int i = 0; i < 70; ++i) wide += "_parse";
  files[200].functions.push_back(wide);
  st::save_graph(dir.path(), files);
  auto s = open_or_fail(dir.path());
  ASSERT_TRUE(s);
  ASSERT_NE(s->lexical_rows(), nullptr);
  const uint64_t n = s->graph.node_count();
  ASSERT_GT(n, 16384u);
  // The searcher's layout, and the same built over small chunks.
  const auto small = LexicalRows::build(s->graph, kLexicalDim, s->embedding_root(), kNodeVectorLimit, 4096);
  ASSERT_TRUE(small);
  const LexicalRows* rows = s->lexical_rows();
  EXPECT_EQ(small->offsets, rows->offsets);
  EXPECT_EQ(small->ids, rows->ids);
  EXPECT_EQ(small->node_offsets, rows->node_offsets);
  EXPECT_EQ(small->node_keys, rows->node_keys);
  EXPECT_EQ(small->counts_at, rows->counts_at);
  EXPECT_EQ(small->zero_ids, rows->zero_ids);
  EXPECT_EQ(small->wide, rows->wide);
  // Compared byte by byte, since a float comparison would let 0.0 and -0.0 pass as equal. The
  // chunk size must not change a single bit.
  EXPECT_EQ(std::memcmp(small->length_sq.data(), rows->length_sq.data(), n * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(small->norm.data(), rows->norm.data(), n * sizeof(float)), 0);
  ASSERT_EQ(rows->size(), n);
  // Each (dimension, count) list holds, ascending, the nodes with that
  // entry.
  std::vector<std::vector<uint32_t>> lists(kLexicalDim * 256);
  // A key packs a dimension and its count as dimension * 256 + count byte, hence the 256 lists per
  // dimension. Walking the nodes in id order makes the expected lists ascending, which the
  // inverted layout must reproduce.
  for (uint64_t id = 0; id < n; ++id)
    for (uint32_t e = rows->node_offsets[id]; e < rows->node_offsets[id + 1]; ++e)
      lists[rows->node_keys[e]].push_back(static_cast<uint32_t>(id));
  for (size_t key = 0; key < lists.size(); ++key)
    ASSERT_EQ(std::vector<uint32_t>(rows->ids.begin() + rows->offsets[key], rows->ids.begin() + rows->offsets[key + 1]),
              lists[key])
        << key;
  const ann::LexicalEmbedder lex{kLexicalDim};
  const std::vector<float> zeros(kLexicalDim, 0.0f);
  std::vector<float> counts(kLexicalDim), unit(kLexicalDim);
  uint64_t wide_nodes = 0, checked = 0;
  for (uint64_t id = 0; id < n; ++id) {
    auto node = s->graph.node(id);
    // Import nodes and ids without a node are marked as not scanned. Imports still have their
    // entries and norms checked below, while an absent node has nothing to compare.
    ASSERT_EQ(rows->scanned[id], node && node->kind != kg::SymbolKind::Import ? 1 : 0) << id;
    if (!node) continue;
    models::lexical_node_counts(*node, lex, counts, s->embedding_root());
    // The raw counts are kept and a copy is normalized, because the norm and the keys are derived
    // from the counts but the squared length from the unit vector.
    unit = counts;
    ann::normalize(unit);
    const float sq = ann::sum_sq(counts);
    const float norm = sq > 0.0f ? std::sqrt(sq) : 0.0f;
    // The squared length of a normalized vector is close to 1 but carries rounding, so the stored
    // value must be the very float the distance kernel gives against a zero vector. A constant 1
    // would change distance bits.
    EXPECT_EQ(std::bit_cast<uint32_t>(rows->length_sq[id]), std::bit_cast<uint32_t>(ann::l2_sq(unit, zeros))) << id;
    // A node without any counts gets 0 here, which avoids dividing by a zero norm.
    EXPECT_EQ(std::bit_cast<uint32_t>(rows->inv_norm[id]), std::bit_cast<uint32_t>(sq > 0.0f ? 1.0f / norm : 0.0f))
        << id;
    std::vector<uint16_t> keys;
    bool fits = true;
    for (uint64_t d = 0; d < kLexicalDim; ++d) {
      // Zero counts get no entry. Because dimensions are visited in order, the expected keys of a
      // node are ascending.
      if (counts[d] == 0.0f) continue;
      fits = fits && counts[d] >= -128.0f && counts[d] <= 127.0f;
      // The count passes through a signed byte and is then read as unsigned: dimension 3 with
      // count 5 gives 773, and with count -2 gives 3 * 256 + 254 = 1022. For a count outside -128
      // to 127 the keys gathered here are thrown away below.
      keys.push_back(static_cast<uint16_t>(d * 256 + static_cast<uint8_t>(static_cast<int8_t>(counts[d]))));
    }
    // A node with a count that does not fit a byte has no entries, and its norm is -1, a value no
    // real norm can take, which marks it as needing separate treatment. Its length_sq and inv_norm
    // are still exact.
    if (!fits) {
      ++wide_nodes;
      EXPECT_EQ(rows->norm[id], -1.0f) << id;
      keys.clear();
    } else {
      EXPECT_EQ(std::bit_cast<uint32_t>(rows->norm[id]), std::bit_cast<uint32_t>(norm)) << id;
    }
    const std::vector<uint16_t> got(rows->node_keys.begin() + rows->node_offsets[id],
                                    rows->node_keys.begin() + rows->node_offsets[id + 1]);
    ASSERT_EQ(got, keys) << id;
    ++checked;
  }
  EXPECT_EQ(wide_nodes, 1u);
  EXPECT_EQ(rows->wide.size(), 1u);
  EXPECT_GT(checked, 24000u);

  // Over several chunks of the scan, with lists that cover whole chunks
  // (every node's file name holds "py"), the vector list is the one of
  // measuring every node, distance bits included.
  auto uncached = open_or_fail(dir.path());
  ASSERT_TRUE(uncached);
  // A limit of 0 keeps the precomputed tables from being built, so this searcher measures the
  // nodes directly and serves as the reference. It is set before the first search, as the tables
  // would otherwise be in place already.
  uncached->cache_limit = 0;
  SearchFilter pkg;
  pkg.prefix = "src/pkg3/";
  for (const char* query : {"parse config", "userName", "py", "l\u00f6ad_tree", "get set n", "zzz"}) {
    for (const SearchFilter& filter : {SearchFilter{}, pkg}) {
      for (int threads : {1, 8}) {
        tbb::task_arena arena(threads);
        Channels a, b;
        arena.execute([&] {
          auto x = channel_lists_with_bm25(*s, query, 60, filter, false, std::nullopt);
          auto y = channel_lists_with_bm25(*uncached, query, 60, filter, false, std::nullopt);
          // A failed ASSERT returns from the lambda and not from the test, so a and b would stay
          // empty and the loop would go on with the failure recorded.
          ASSERT_TRUE(x && y);
          a = std::move(x).value();
          b = std::move(y).value();
        });
        const std::string what = std::string(query) + (filter.empty() ? "" : " in pkg3") + " at " +
                                 std::to_string(threads);
        EXPECT_EQ(a.vector, b.vector) << what;
        ASSERT_EQ(a.vector_distances.size(), b.vector_distances.size()) << what;
        // Distances are compared as bit patterns. A rounding difference too small to matter by
        // itself could still swap two near-equal nodes, so the table path must add up in a way
        // that gives the same float.
        for (size_t i = 0; i < a.vector_distances.size(); ++i)
          EXPECT_EQ(std::bit_cast<uint32_t>(a.vector_distances[i]), std::bit_cast<uint32_t>(b.vector_distances[i]))
              << what << " at " << i;
        EXPECT_EQ(a.name, b.name) << what;
      }
    }
  }
}

// The tables built over a graph are a shortcut and must not change results. Three searchers over
// one graph are compared: with every table, with none, and with the dense node vectors refused but
// the smaller tables built.
TEST(SearchChannels, NodeVectorsAndNameTermsLeaveEveryListUnchanged) {
  ScratchDir dir;
  const char* words[] = {"parse", "config", "load", "user", "name", "get", "set", "file"};
  std::vector<st::FileSpec> files;
  for (int f = 0; f < 12; ++f) {
    st::FileSpec spec{"src/m" + std::to_string(f) + ".py", {}, {"load_" + std::string(words[f % 8])}};
    for (int i = 0; i < 40; ++i) {
      const int a = i % 8, b = (i / 8 + f) % 8, c = (i * 5 + f * 3) % 8;
      spec.functions.push_back(std::string(words[a]) + "_" + words[b] + (i % 3 ? std::string("_") + words[c] : "") +
                               (i % 4 ? "_n" + std::to_string(i) : std::string()));
    }
    files.push_back(spec);
  }
  // A name repeating one token past a signed byte's range of counts.
  std::string wide = "parse";
  for (int i = 0; i < 70; ++i) wide += "_parse";
  files[3].functions.push_back(wide);
  st::save_graph(dir.path(), files);
  auto cached = open_or_fail(dir.path());
  auto uncached = open_or_fail(dir.path());
  // Under a bound the dense node vectors pass (as a graph past a million
  // nodes does under the default bound), only the lexical rows and name
  // terms are built.
  auto past_cap = open_or_fail(dir.path());
  ASSERT_TRUE(cached && uncached && past_cap);
  uncached->cache_limit = 0;
  // The dense vectors take node count * dimension * 4 bytes, four per float. A limit one byte
  // short of that refuses them while leaving room for the lexical rows and the name terms.
  past_cap->cache_limit = past_cap->graph.node_count() * kLexicalDim * 4 - 1;
  ASSERT_NE(cached->node_vectors(), nullptr);
  ASSERT_NE(cached->name_terms(), nullptr);
  // Asking for a table that the limit forbids gives null, which callers must treat as "not
  // available" and fall back to the slower path.
  EXPECT_EQ(uncached->node_vectors(), nullptr);
  EXPECT_EQ(uncached->name_terms(), nullptr);
  EXPECT_EQ(uncached->lexical_rows(), nullptr);
  EXPECT_EQ(cached->node_vectors()->size(), cached->graph.node_count());
  EXPECT_EQ(past_cap->node_vectors(), nullptr);
  ASSERT_NE(past_cap->lexical_rows(), nullptr);
  ASSERT_NE(past_cap->name_terms(), nullptr);
  EXPECT_EQ(past_cap->lexical_rows()->size(), past_cap->graph.node_count());
  EXPECT_EQ(past_cap->lexical_rows()->wide.size(), 1u);
  EXPECT_GT(past_cap->cache_bytes(), 0u);
  EXPECT_EQ(uncached->cache_bytes(), 0u);

  auto lists_at = [](const Searcher& s, int threads, std::string_view query, const SearchFilter& filter) {
    tbb::task_arena arena(threads);
    Channels out;
    arena.execute([&] {
      auto ch = channel_lists_with_bm25(s, query, 200, filter, true, std::nullopt);
      EXPECT_TRUE(ch);
      if (ch) out = std::move(ch).value();
    });
    return out;
  };
  SearchFilter py;
  py.path = "1.py";
  // Guards the comparison itself: two empty BM25 lists are equal as well, so at least one query
  // must have produced entries.
  bool some_bm25 = false;
  // The queries include a word that no name holds, alone and beside a known one, an empty text, a
  // lone symbol, and an exact import name, so that the empty and partial cases are compared on
  // both paths too.
  for (const char* query : {"parse config", "load", "get name user", "zzz", "parse zzz", "", "load_user", "+",
                            "parse", "set file"}) {
    for (const SearchFilter& filter : {SearchFilter{}, py}) {
      for (int threads : {1, 8}) {
        const Channels b = lists_at(*uncached, threads, query, filter);
        for (const Searcher* s : {cached.get(), past_cap.get()}) {
          const Channels a = lists_at(*s, threads, query, filter);
          const std::string what = std::string(query) + (filter.empty() ? "" : " in 1.py") + " at " +
                                   std::to_string(threads) + (s == cached.get() ? "" : " past the cap");
          EXPECT_EQ(a.name, b.name) << what;
          EXPECT_EQ(a.graph, b.graph) << what;
          EXPECT_EQ(a.vector, b.vector) << what;
          ASSERT_EQ(a.vector_distances.size(), b.vector_distances.size()) << what;
          for (size_t i = 0; i < a.vector_distances.size(); ++i)
            EXPECT_EQ(std::bit_cast<uint32_t>(a.vector_distances[i]), std::bit_cast<uint32_t>(b.vector_distances[i]))
                << what << " at " << i;
          EXPECT_EQ(a.bm25, b.bm25) << what;
          some_bm25 = some_bm25 || !a.bm25.empty();
        }
      }
    }
  }
  EXPECT_TRUE(some_bm25);
  // Import nodes are kept out of the full scan on both paths.
  const auto all = lists_at(*cached, 8, "load", SearchFilter{});
  // The graph has 493 nodes that are not imports (12 files and 481 functions), more than the depth
  // of 200, so the list must be full even with imports left out.
  EXPECT_EQ(all.vector.size(), 200u);
  // The name channel over name terms still puts an exact name first.
  const auto exact = lists_at(*cached, 8, "load_user", SearchFilter{});
  ASSERT_FALSE(exact.name.empty());
  // No function is called load_user: those starting with load also carry an _n suffix. The name
  // belongs to the imports of m3 and m11, so the name channel does admit import nodes, whereas the
  // vector list checked below must hold none.
  EXPECT_EQ(cached->graph.node(exact.name.front())->name, "load_user");
  EXPECT_GT(exact.name.size(), 1u);
  for (kg::NodeId id : all.vector) EXPECT_NE(cached->graph.node(id)->kind, kg::SymbolKind::Import);
}

// A generation of `functions` names in one file with a dense sidecar of
// `rows` rows (node ids 1..rows) for the tiny test encoder.
std::shared_ptr<Searcher> open_with_dense(const ScratchDir& dir, const ScratchDir& model,
                                          const std::vector<std::string>& functions, uint64_t rows) {
  st::save_graph(dir.path(), {{"src/a.py", functions}});
  encoder::testing::write_tiny_model(model.path());
  // The model directory is recorded before the searcher is opened, because opening is when the
  // encoder is picked up. Its identity and vector width are then needed for the sidecar, and a
  // second open loads that.
  write_text(dir.file("encoder.dir"), model.path());
  auto s = open_or_fail(dir.path());
  if (!s || !s->encoder) {
    ADD_FAILURE() << "no encoder";
    return nullptr;
  }
  const uint64_t stamp = open_steps::generation_stamp(s->graph);
  const encoder::ModelId id = s->encoder->model_id();
  // The record must agree with the sidecar: the same stamp, the row count, and the identity of the
  // model in use. Coverage equals population, which describes a completed fill.
  const nlohmann::json record = {{"coverage", rows},
                                 {"population", rows},
                                 {"surface", "name signature basename doc body"},
                                 {"rerank_surface", "name signature basename"},
                                 {"stamp", stamp},
                                 {"model_identity", st::hex128(id.high, id.low)},
                                 {"weights_digest", "ff"},
                                 {"gemm_path", "blas"},
                                 {"measured_s_per_token", 0.001},
                                 {"covered_tokens", 10},
                                 {"fill_secs", 1.5}};
  write_text(dir.file("ann.dense.json"), record.dump());
  write_bytes(dir.file("ann.dense"), st::dense_image(stamp, rows, s->encoder->n_embd()));
  return open_or_fail(dir.path());
}

TEST(SearchChannels, DenseChannel) {
  ScratchDir dir, model;
  // Nodes 1..5 are f_a..f_e; rows 0..4 hold node ids 1..5 as unit vectors.
  auto s = open_with_dense(dir, model, {"f_a", "f_b", "f_c", "f_d", "f_e"}, 5);
  // Checks that the sidecar was really taken up; without it the dense lists would be empty and the
  // cases expecting nothing would prove nothing.
  ASSERT_TRUE(s && s->dense && s->dense_enabled);
  const uint64_t d = s->dense->dim();
  SearchFilter none, nothing;
  nothing.path = ".rs";
  auto compiled = CompiledSearchFilter::compile(none);
  auto compiled_nothing = CompiledSearchFilter::compile(nothing);
  const NodePredicate all(none, *compiled, s->graph), no(nothing, *compiled_nothing, s->graph);
  std::vector<float> toward_row2(d, 0.0f), zero(d, 0.0f), wrong(d + 1, 0.0f);
  // Row r points along axis r, so the score of a row is the query's component there: row 2 gets
  // 1.0, row 4 gets 0.5 and the rest 0. That puts nodes 3 and 5 first, then 1, 2 and 4 in row
  // order.
  toward_row2[2] = 1.0f;
  toward_row2[4] = 0.5f;
  // A zero query ties all rows and so shows the plain row order. A query one component too long,
  // or no query at all, gives an empty list and not an error.
  struct Case {
    const char* what;
    const std::vector<float>* embedding;
    uint64_t depth;
    const NodePredicate* admit;
    std::vector<kg::NodeId> expect;
  } cases[] = {
      {"nearest rows first, then lower rows", &toward_row2, 50, &all, {3, 5, 1, 2, 4}},
      {"cut to depth", &toward_row2, 2, &all, {3, 5}},
      {"zero query: admitted rows in row order", &zero, 3, &all, {1, 2, 3}},
      {"dimension mismatch", &wrong, 50, &all, {}},
      {"filter admitting nothing", &toward_row2, 50, &no, {}},
      {"no embedding", nullptr, 50, &all, {}},
  };
  for (const auto& c : cases) {
    std::optional<std::span<const float>> emb;
    if (c.embedding) emb = std::span<const float>(*c.embedding);
    // The last argument tells the channel that the predicate admits everything, so it is true just
    // for the unfiltered predicate.
    EXPECT_EQ(dense_channel(*s, emb, c.depth, *c.admit, c.admit == &all), c.expect) << c.what;
  }
  // A run embeds the query and fuses the dense list at position 4 behind
  // an empty BM25 placeholder.
  s->bm25_enabled = false;
  auto run = run_fused(*s, "f_a", 5, none);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->embedding);
  EXPECT_EQ(run->embedding->size(), d);
  bool dense_seen = false;
  for (const FusedHit& h : run->hits) {
    // Five provenance slots with the BM25 one empty confirm that the placeholder was kept in a
    // real run and that dense hits sit in slot 4.
    ASSERT_EQ(h.provenance.size(), 5u);
    EXPECT_FALSE(h.provenance[3]);
    dense_seen = dense_seen || h.provenance[4].has_value();
  }
  EXPECT_TRUE(dense_seen);
  // Switched off: no embedding is made and only three lists are fused.
  s->dense_enabled = false;
  auto off = run_fused(*s, "f_a", 5, none);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->embedding);
  for (const FusedHit& h : off->hits) EXPECT_EQ(h.provenance.size(), 3u);
}

// A generation whose carried ann.bin (another stamp, so not the searcher's
// index) is reached through the file-list overlay: a.py (nodes 0..40,
// f0..f39) unchanged, b.py (41 file, 42 gamma) changed since.
struct OverlayGeneration {
  // Members are destroyed in reverse order, so the searcher, declared second, goes before the
  // directory its files live in.
  ScratchDir dir;
  std::shared_ptr<Searcher> s;
  OverlayGeneration() {
    std::vector<std::string> fs;
    for (int i = 0; i < 40; ++i) fs.push_back("f" + std::to_string(i));
    st::save_graph(dir.path(), {{"src/a.py", fs}, {"src/b.py", {"gamma"}}});
    auto first = open_or_fail(dir.path());
    auto runs = index::annfiles::file_runs_of(first->graph);
    EXPECT_EQ(runs.size(), 2u);
    // The carried index speaks of an earlier numbering, here the present ids plus 100: a.py starts
    // at 100 and, with its 41 nodes, b.py at 141. The overlay has to translate, for example, 108
    // back to 8.
    runs[0].first = 100;
    runs[1].first = 141;
    // Flipping one bit of the digest makes b.py differ from what was indexed, so its carried
    // vectors must not be used.
    runs[1].digest ^= 1;
    // The header is 20 bytes: a 4-byte tag, the stamp 77 at offset 4 and the number of runs at
    // offset 12, in little-endian order. ann.bin below carries the same 77, which ties the two
    // files together.
    std::vector<uint8_t> files(20);
    std::memcpy(files.data(), "1FAP", 4);
    util::store_le<uint64_t>(files.data() + 4, 77);
    util::store_le<uint64_t>(files.data() + 12, runs.size());
    for (const auto& r : runs) {
      uint8_t b[20];
      // Each run is written as a 4-byte path length, the path, then 20 bytes: first id at 0, node
      // count at 8 and digest at 12. The one buffer serves for both fixed parts.
      util::store_le<uint32_t>(b, static_cast<uint32_t>(r.path.size()));
      files.insert(files.end(), b, b + 4);
      files.insert(files.end(), r.path.begin(), r.path.end());
      util::store_le<uint64_t>(b, r.first);
      util::store_le<uint32_t>(b + 8, r.count);
      util::store_le<uint64_t>(b + 12, r.digest);
      files.insert(files.end(), b, b + 20);
    }
    write_bytes(dir.file("ann.files"), files);
    std::vector<uint64_t> ids;
    std::vector<std::vector<float>> vecs;
    for (kg::NodeId n = 0; n < 43; ++n) {
      // Vectors are stored under the old ids for the nodes of both files. The entry 142 for gamma
      // is thus present but belongs to the changed file, so finding node 42 must come from the
      // fresh scan.
      ids.push_back(100 + n);
      std::vector<float> v(256, 0.0f);
      models::embed_node_into(first->graph, first->embedder, n, v, first->embedding_root());
      vecs.push_back(v);
    }
    write_bytes(dir.file("ann.bin"), st::ann_exact_image(77, 256, ids, vecs));
    write_text(dir.file("ann.model.json"), st::lexical_tier_record());
    s = open_or_fail(dir.path());
  }
};

TEST(SearchChannels, VectorOverlayPath) {
  OverlayGeneration g;
  ASSERT_FALSE(g.s->ann);
  // The calibration equals the 43 nodes of the graph, and a depth of 1 asks for 2, well below it.
  // The first searches therefore use the overlay and not the full scan.
  ASSERT_EQ(g.s->calibration, 43u);
  ASSERT_TRUE(index::OverlayView::assemble(g.dir.path(), g.s->graph, 256));
  SearchFilter none;
  auto compiled = CompiledSearchFilter::compile(none);
  const NodePredicate admit(none, *compiled, g.s->graph);
  // Unchanged files answer through the carried index, changed ones by the
  // scan of their fresh nodes.
  for (auto [query, node] : {std::pair<const char*, kg::NodeId>{"f7", 8}, {"gamma", 42}}) {
    auto vec = vector_channel(*g.s, static_query_vector(*g.s, query), 1, none, admit);
    ASSERT_TRUE(vec) << vec.error().message();
    EXPECT_EQ(vec->ids, (std::vector<kg::NodeId>{node})) << query;
  }
  // A carried file that cannot be loaded fails the search.
  auto bytes = testing_util::read_bytes(g.dir.file("ann.bin"));
  // 200 bytes cannot hold even one vector of 256 floats. The searcher is already open and has
  // answered from the file before, yet the search must now report an error and not return a
  // shorter list.
  bytes.resize(200);
  write_bytes(g.dir.file("ann.bin"), bytes);
  auto broken = vector_channel(*g.s, static_query_vector(*g.s, "f7"), 1, none, admit);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().message().empty());
  // With k = 1 the run's depth is 50, so it asks for 100 candidates. Against a calibration of 43
  // that would choose the full scan and hide the broken file; against 1000 the overlay path is
  // kept.
  g.s->calibration = 1000;  // a run's depth of 50 stays below it
  auto run = run_fused(*g.s, "f7", 1, none);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), broken.error().message());
  // Another provenance: the full scan answers instead. The record is read
  // when the searcher opens.
  write_text(g.dir.file("ann.model.json"),
             R"({"model_id":"lexical-hash","dim":256,"normalization":"l2","version":3,"learned":false})");
  // With a provenance that does not match, the carried index is left alone, so the cut-off ann.bin
  // no longer matters and the scan finds node 8. The searcher open before this still holds the
  // earlier record.
  auto reopened = open_or_fail(g.dir.path());
  ASSERT_EQ(reopened->calibration, 43u);
  // A predicate is tied to the graph it was made with, so the reopened searcher needs its own.
  const NodePredicate admit_reopened(none, *compiled, reopened->graph);
  auto scanned = vector_channel(*reopened, static_query_vector(*reopened, "f7"), 1, none, admit_reopened);
  ASSERT_TRUE(scanned) << scanned.error().message();
  EXPECT_EQ(scanned->ids, (std::vector<kg::NodeId>{8}));
}

TEST(SearchFusion, ReciprocalRankScoresProvenanceAndTies) {
  // A hit at position p of a list, counted from 0, adds 1 / (60 + p). These are the shares of the
  // first and second place.
  const float r0 = 1.0f / 60.0f, r1 = 1.0f / 61.0f;
  using L = std::vector<std::vector<kg::NodeId>>;
  using P = std::vector<std::optional<uint64_t>>;
  // The cases fix the details: scores add up over lists, ties go to the lower id, and provenance
  // has one slot per list, empty where the node is absent. A node listed twice earns both shares,
  // r0 + r1, but keeps the later position, 1.
  struct Case {
    const char* what;
    L lists;
    uint64_t k;
    std::vector<FusedHit> expect;
  } cases[] = {
      {"three first places beat two", {{7}, {7}, {9}, {9}, {9}}, 10,
       {{9, r0 + r0 + r0, P{std::nullopt, std::nullopt, 0, 0, 0}}, {7, r0 + r0, P{0, 0, std::nullopt, std::nullopt, std::nullopt}}}},
      {"equal scores by id", {{5}, {3}}, 10, {{3, r0, P{std::nullopt, 0}}, {5, r0, P{0, std::nullopt}}}},
      {"positions per list", {{1, 2}, {2, 1}, {}}, 10,
       {{1, r0 + r1, P{0, 1, std::nullopt}}, {2, r1 + r0, P{1, 0, std::nullopt}}}},
      {"a node twice in one list keeps its later position", {{4, 4}}, 10, {{4, r0 + r1, P{1}}}},
      {"cut to k", {{1, 2, 3}}, 2, {{1, r0, P{0}}, {2, r1, P{1}}}},
      {"k of zero", {{1, 2, 3}}, 0, {}},
      {"no lists", {}, 10, {}},
  };
  for (const auto& c : cases) {
    const auto hits = rrf_fuse_explained(c.lists, c.k);
    ASSERT_EQ(hits.size(), c.expect.size()) << c.what;
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].id, c.expect[i].id) << c.what;
      // Scores are compared exactly, so the expected sums are formed in float just as the fusion
      // adds them; summing in double and rounding at the end could differ in the last bit.
      EXPECT_EQ(hits[i].score, c.expect[i].score) << c.what;
      EXPECT_EQ(hits[i].provenance, c.expect[i].provenance) << c.what;
    }
  }
  // 2/60 as f32 sums; the channel ranks of a name-and-graph hit.
  const auto hits = rrf_fuse_explained({{7}, {}, {7}}, 1);
  EXPECT_FLOAT_EQ(hits[0].score, 2.0f / 60.0f);
  // The empty second list keeps its slot, so the third list is still position 2 and is named
  // graph. Without that slot the hit would be credited to vector.
  const auto ranks = channel_ranks(hits[0]);
  ASSERT_EQ(ranks.size(), 2u);
  EXPECT_EQ(ranks[0].channel, "name");
  EXPECT_EQ(ranks[1].channel, "graph");
  EXPECT_EQ(ranks[0].rank, 1u);
  EXPECT_EQ(channel_text(3), "bm25");
  // Positions 0 to 4 have names; one past the last gives an empty text.
  EXPECT_EQ(channel_text(5), "");
}

}  // namespace
}  // namespace pelnar::search
