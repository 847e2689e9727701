/*
 * Tests the edge type codes, the building of a graph from edge lists, and its binary file. Edges
 * go in as parallel source, target and word lists and come out as two compressed row tables,
 * forward by source and reverse by target, where a node's edges lie between two neighbouring
 * offsets and keep their input order. Larger random inputs are checked against a stable sort and
 * against a reverse built by listing the forward edges. The file tests save a six-node graph, read
 * it back, and then damage one field at a time to see which error is reported.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "graph/edge_type.h"
#include "graph/graph.h"
#include "storage_test_util.h"
#include "test_util.h"
#include "util/bytes.h"

namespace pelnar::graph {
namespace {

using testing_util::read_bytes;
using testing_util::put;
using testing_util::ScratchDir;
using testing_util::write_bytes;

// Copies a span into a vector, because std::span has no equality operator and EXPECT_EQ needs one.
template <class T>
std::vector<T> vec(std::span<const T> s) {
  return std::vector<T>(s.begin(), s.end());
}

TEST(EdgeTypeTest, NamesAndCodes) {
  // Indexed by type code. The null slot, code 9, is a code without a name, and code 15 lies just
  // past the table.
  const char* names[] = {"defines",   "calls",      "references",   "imports",
                         "implements", "of_type",   "overrides",    "has_method",
                         "has_field",  nullptr,     "data_flows",   "changes_with",
                         "similar_to", "requests",  "notifies"};
  for (uint8_t code = 0; code < 15; ++code) {
    auto name = EdgeType{code}.name();
    if (names[code] == nullptr) {
      EXPECT_FALSE(name.has_value());
      continue;
    }
    EXPECT_EQ(name, names[code]);
    EXPECT_EQ(EdgeType::from_name(names[code]), EdgeType{code});
  }
  // Lookup ignores letter case but not punctuation, so a hyphen in place of the underscore finds
  // nothing.
  EXPECT_EQ(EdgeType::from_name("Has_Method"), EdgeType::HasMethod);
  EXPECT_EQ(EdgeType::from_name("CALLS"), EdgeType::Calls);
  EXPECT_FALSE(EdgeType::from_name("has-method").has_value());
  EXPECT_FALSE(EdgeType::from_name("").has_value());
  EXPECT_FALSE(EdgeType{15}.name().has_value());
}

TEST(EdgeTypeTest, EdgeWordPacksTypeLowConfidenceHigh) {
  uint16_t w = edge_word(EdgeType::Calls, 85);
  // 85 is 0x55 and goes in the high byte; Calls is code 1 and goes in the low byte.
  EXPECT_EQ(w, 0x5501);
  EXPECT_EQ(edge_word_type(w), EdgeType::Calls);
  EXPECT_EQ(edge_word_confidence(w), 85);
}

Graph small_graph() {
  // (2->5, w1), (0->1, w2), (2->3, w3) over 6 nodes.
  EdgeLog log;
  // Node 2's edges are logged as 5, then 3, with another node's edge between them, so sorting by
  // target or losing input order would show up in the expected tables.
  log.push(2, 5, 0x6401);
  log.push(0, 1, 0x0000);
  log.push(2, 3, 0x5502);
  return Graph::from_parts(6, log.sources, log.targets, log.words).value();
}

void expect_small_graph(const Graph& g) {
  EXPECT_EQ(g.node_count(), 6u);
  EXPECT_EQ(g.edge_count(), 3u);
  // Node count + 1 offsets: node 2 owns slots 1 and 2, from offsets[2] = 1 up to offsets[3] = 3.
  // Nodes without edges repeat the previous offset.
  EXPECT_EQ(vec(g.forward().offsets.as_span()), (std::vector<uint64_t>{0, 1, 1, 3, 3, 3, 3}));
  EXPECT_EQ(vec(g.forward().targets.as_span()), (std::vector<uint32_t>{1, 5, 3}));
  EXPECT_EQ(vec(g.forward().words.as_span()), (std::vector<uint16_t>{0x0000, 0x6401, 0x5502}));
  // Grouped by target instead: node 1 is reached from 0, node 3 from 2 and node 5 from 2. The
  // words travel with their edges, so 0x5502 now comes before 0x6401.
  EXPECT_EQ(vec(g.reverse().offsets.as_span()), (std::vector<uint64_t>{0, 0, 1, 1, 2, 2, 3}));
  EXPECT_EQ(vec(g.reverse().targets.as_span()), (std::vector<uint32_t>{0, 2, 2}));
  EXPECT_EQ(vec(g.reverse().words.as_span()), (std::vector<uint16_t>{0x0000, 0x5502, 0x6401}));
  EXPECT_EQ(vec(g.forward().neighbours(2)), (std::vector<uint32_t>{5, 3}));
  EXPECT_TRUE(g.forward().neighbours(4).empty());
}

TEST(GraphTest, CsrFromASmallEdgeList) { expect_small_graph(small_graph()); }

TEST(GraphTest, ParallelEdgesAreKeptInInputOrder) {
  EdgeLog log;
  log.push(1, 0, 1);
  log.push(1, 0, 2);
  log.push(1, 0, 1);
  Graph g = Graph::from_parts(2, log.sources, log.targets, log.words).value();
  // The word 1 appears twice and both copies stay: edges are neither merged nor sorted.
  EXPECT_EQ(vec(g.forward().neighbour_words(1)), (std::vector<uint16_t>{1, 2, 1}));
  EXPECT_EQ(vec(g.reverse().neighbours(0)), (std::vector<uint32_t>{1, 1, 1}));
}

TEST(GraphTest, EmptyUniverse) {
  Graph g = Graph::from_parts(0, {}, {}, {}).value();
  // Even without nodes the offsets hold their closing entry.
  EXPECT_EQ(vec(g.forward().offsets.as_span()), (std::vector<uint64_t>{0}));
}

TEST(GraphTest, EndpointsBeyondTheUniverseAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint32_t> sources, targets;
    std::vector<uint16_t> words;
    const char* text;
  };
  const Case cases[] = {
      {"source", {0, 3}, {1, 0}, {1, 2}, "edge endpoint beyond the node count"},
      {"target", {0, 1}, {1, 7}, {1, 2}, "edge endpoint beyond the node count"},
      {"short words", {0, 1}, {1, 0}, {1}, "edge lists differ in length"},
  };
  for (const auto& c : cases) {
    // With three nodes the valid endpoints are 0..2, so source 3 is the first one refused.
    auto g = Graph::from_parts(3, c.sources, c.targets, c.words);
    ASSERT_FALSE(g.ok()) << c.what;
    EXPECT_EQ(g.error().text(), c.text) << c.what;
  }
  // With no nodes at all, even endpoint 0 is out of range.
  auto csr = DirectedCsr::build(0, std::vector<uint32_t>{0}, std::vector<uint32_t>{0},
                                std::vector<uint16_t>{0});
  ASSERT_FALSE(csr.ok());
  EXPECT_EQ(csr.error().text(), "edge endpoint beyond the node count");
  // A value beyond the nodes is refused by the forward build alone too, on
  // the small road and on the one that splits the keys.
  for (size_t m : {size_t{2}, size_t{1} << 17}) {
    std::vector<uint32_t> keys(m, 1), values(m, 0);
    std::vector<uint16_t> words(m, 0);
    // The one bad value equals the node count and sits mid-list, at index 1 of 2 or 65536 of
    // 131072, so checking just the ends of the list would miss it.
    values[m / 2] = 3;
    auto bad = DirectedCsr::build(3, keys, values, words);
    ASSERT_FALSE(bad.ok()) << m;
    EXPECT_EQ(bad.error().text(), "edge endpoint beyond the node count") << m;
  }
}

// A build large enough to split its keys into ranges places every edge
// where a stable sort by key puts it.
TEST(GraphTest, SplitBuildEqualsAStableSortByKey) {
  const uint32_t n = 70000;
  const size_t m = 300000;
  std::vector<uint32_t> keys(m), values(m);
  std::vector<uint16_t> words(m);
  testing_util::XorShift64 next(2463534242ull);
  for (size_t j = 0; j < m; ++j) {
    // Keys bunched at the low end, so the ranges hold unequal shares.
    const uint64_t r = next();
    // About one key in eight is drawn from the whole range; the rest fall in 0..499.
    keys[j] = static_cast<uint32_t>(r % 8 == 0 ? r % n : r % 500);
    values[j] = static_cast<uint32_t>(next() % n);
    // The word carries the low 16 bits of the input position, so edges with equal keys and values
    // can still be told apart when their order changes.
    words[j] = static_cast<uint16_t>(j);
  }
  auto csr = DirectedCsr::build(n, keys, values, words);
  ASSERT_TRUE(csr.ok());
  std::vector<size_t> order(m);
  for (size_t j = 0; j < m; ++j) order[j] = j;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<uint64_t> offsets(n + 1, 0);
  // Counts go one slot up so that the running sum turns them into start offsets: keys 1, 0, 1 over
  // two nodes count as 0, 1, 2 and sum to 0, 1, 3.
  for (uint32_t k : keys) ++offsets[k + 1];
  for (uint32_t k = 0; k < n; ++k) offsets[k + 1] += offsets[k];
  EXPECT_TRUE(std::ranges::equal(csr->offsets.as_span(), offsets));
  // Collected in one flag that stops at the first difference, rather than reporting up to 300000
  // separate failures.
  bool same = true;
  for (size_t i = 0; i < m && same; ++i)
    same = csr->targets[i] == values[order[i]] && csr->words[i] == words[order[i]];
  EXPECT_TRUE(same);
}

// The reverse built straight from a forward CSR equals the one built from
// the forward edges listed node by node: repeated edges, self edges, nodes
// without edges and the empty graph.
TEST(GraphTest, ReversedEqualsBuildOverTheListedForwardEdges) {
  struct Case {
    uint32_t n;
    size_t m;
  };
  for (const Case c : {Case{0, 0}, Case{1, 3}, Case{5, 0}, Case{50, 400}, Case{1000, 5000}, Case{60000, 200000}}) {
    std::vector<uint32_t> src, dst;
    std::vector<uint16_t> w;
    testing_util::XorShift64 next(88172645463325252ull);
    for (size_t i = 0; i < c.m; ++i) {
      // With n = 0 the edge count is 0 as well, so this modulo never divides by zero.
      src.push_back(static_cast<uint32_t>(next() % c.n));
      dst.push_back(static_cast<uint32_t>(next() % (c.n / 2 + 1)));  // half the nodes get no in-edge
      w.push_back(static_cast<uint16_t>(next()));
    }
    auto fwd = DirectedCsr::build(c.n, src, dst, w);
    ASSERT_TRUE(fwd.ok());
    std::vector<uint32_t> keys, values;
    std::vector<uint16_t> words;
    // Walking sources in ascending order sets the order among edges with the same target: lower
    // source first, then forward order. The direct reversal has to produce the same.
    for (uint32_t s = 0; s < c.n; ++s) {
      const auto t = fwd->neighbours(s);
      const auto ws = fwd->neighbour_words(s);
      for (size_t i = 0; i < t.size(); ++i) {
        keys.push_back(t[i]);
        values.push_back(s);
        words.push_back(ws[i]);
      }
    }
    auto want = DirectedCsr::build(c.n, keys, values, words);
    ASSERT_TRUE(want.ok());
    const DirectedCsr got = DirectedCsr::reversed(*fwd);
    EXPECT_EQ(got.node_count(), want->node_count()) << c.n;
    EXPECT_TRUE(std::ranges::equal(got.offsets.as_span(), want->offsets.as_span())) << c.n;
    EXPECT_TRUE(std::ranges::equal(got.targets.as_span(), want->targets.as_span())) << c.n;
    EXPECT_TRUE(std::ranges::equal(got.words.as_span(), want->words.as_span())) << c.n;
  }
}

TEST(GraphTest, GraphBinRoundTripIsByteStable) {
  ScratchDir dir;
  const std::string path = dir.file("graph.bin");
  ASSERT_TRUE(small_graph().save(path).ok());
  auto bytes = read_bytes(path);
  // 24 header bytes, two offset tables of n + 1 eight-byte entries, and 12 bytes per edge (a
  // target, a source and two words). The 40 is the header plus the two closing offsets; in total
  // 40 + 96 + 36 = 172.
  ASSERT_EQ(bytes.size(), 40u + 16 * 6 + 12 * 3);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "HPGP");

  auto g = Graph::read_file(path);
  ASSERT_TRUE(g.ok()) << g.error().text();
  // The columns view the mapped file instead of a copy, so the checks that follow read the saved
  // bytes themselves.
  EXPECT_TRUE(g->forward().targets.is_mapped());
  expect_small_graph(*g);

  // A graph read from graph.bin writes back unchanged; no temporary is left.
  const std::string again = dir.file("again.bin");
  ASSERT_TRUE(g->save(again).ok());
  EXPECT_EQ(read_bytes(again), bytes);
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  // Just graph.bin and again.bin; a leftover temporary would make it three.
  EXPECT_EQ(files, 2u);
}

TEST(GraphTest, NoEdgesWritesZeroOffsets) {
  ScratchDir dir;
  ASSERT_TRUE(Graph::from_parts(4, {}, {}, {})->save(dir.file("g")).ok());
  auto bytes = read_bytes(dir.file("g"));
  ASSERT_EQ(bytes.size(), 40u + 16 * 4);
  // Byte 24 is where the offsets start. With no edges, the two tables of five entries are all that
  // follows, 80 zero bytes.
  EXPECT_TRUE(std::all_of(bytes.begin() + 24, bytes.end(), [](uint8_t b) { return b == 0; }));
  auto g = Graph::read_file(dir.file("g"));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->node_count(), 4u);
}

std::vector<uint8_t> small_graph_bytes() {
  ScratchDir dir;
  EXPECT_TRUE(small_graph().save(dir.file("g")).ok());
  return read_bytes(dir.file("g"));
}

TEST(GraphTest, DamagedGraphBinIsRefused) {
  using Edit = void (*)(std::vector<uint8_t>&);
  // The lengths 3, 6 and 20 cut the file inside the magic, the version and the edge count. Magic
  // is judged before the version is read, and the sections are bounded before their contents are
  // looked at.
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas below capture nothing. Some edits test
    // wrapping: 12 bytes times UINT64_MAX / 2 edges is -12 in 64 bits, so a careless total would
    // be 136 - 12 = 124 and seem to fit in 172 bytes. Likewise 0xffffffff nodes plus one is 0 in
    // 32 bits.
    Edit edit;
    const char* text;
  };
  // n = 6, m = 3: forward offsets at 24, reverse offsets at 80, forward
  // targets at 136, reverse sources at 148, words at 160 and 166.
  const Case cases[] = {
      {"3 bytes", [](auto& v) { v.resize(3); }, "truncated graph file"},
      {"magic", [](auto& v) { v[0] = 'X'; }, "bad graph file magic"},
      {"6 bytes", [](auto& v) { v.resize(6); }, "truncated graph file"},
      {"version 2", [](auto& v) { put<uint32_t>(v, 4, 2); }, "unsupported graph file version"},
      {"20 bytes", [](auto& v) { v.resize(20); }, "truncated graph file"},
      {"more edges than bytes", [](auto& v) { put<uint64_t>(v, 16, 4); },
       "column section out of bounds"},
      {"edge count overflows", [](auto& v) { put<uint64_t>(v, 16, UINT64_MAX / 2); },
       "column section out of bounds"},
      {"truncated words", [](auto& v) { v.resize(v.size() - 1); },
       "column section out of bounds"},
      {"more nodes than bytes", [](auto& v) { put<uint32_t>(v, 8, 0xffffffff); },
       "column section out of bounds"},
      {"first offset", [](auto& v) { put<uint64_t>(v, 24, 1); },
       "inconsistent graph file offsets"},
      {"decreasing offsets", [](auto& v) { put<uint64_t>(v, 24 + 8 * 3, 0); },
       "inconsistent graph file offsets"},
      {"last offset", [](auto& v) { put<uint64_t>(v, 80 + 8 * 6, 2); },
       "inconsistent graph file offsets"},
      {"target beyond n", [](auto& v) { put<uint32_t>(v, 136 + 4, 6); },
       "graph file edge endpoint beyond the node count"},
      {"source beyond n", [](auto& v) { put<uint32_t>(v, 148, 1000); },
       "graph file edge endpoint beyond the node count"},
  };
  const auto good = small_graph_bytes();
  ScratchDir dir;
  for (const auto& c : cases) {
    // A fresh copy for each case, so that the reported error comes from a single edit.
    auto img = good;
    c.edit(img);
    write_bytes(dir.file("g"), img);
    auto g = Graph::read_file(dir.file("g"));
    ASSERT_FALSE(g.ok()) << c.what;
    EXPECT_EQ(g.error().text(), c.text) << c.what;
  }
  // Trailing bytes are allowed.
  auto img = good;
  img.push_back(0);
  write_bytes(dir.file("g"), img);
  EXPECT_TRUE(Graph::read_file(dir.file("g")).ok());
}

}  // namespace
}  // namespace pelnar::graph
