/*
 * Checks the include graph in two forms: as reachability answered from a list of edges, and as a
 * byte format that is encoded and read back. The reachability tests intern a few names, build the
 * graph from pairs of ids and ask who reaches whom through chains, cycles and self-edges. The
 * format tests put bytes together with small little-endian helpers, so the golden layout does not
 * come from the encoder it checks. Decoding refuses broken framing; whether offsets and targets
 * agree is a second question, put to well_formed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "resolve/reach.h"

namespace pelnar::resolve {
namespace {

TEST(ResolveReach, ChainsCyclesAndSelfEdges) {
  Interner in;
  const NameId a = in.intern("a"), b = in.intern("b"), c = in.intern("c"), d = in.intern("d");
  IncludeReach none = IncludeReach::from_edges({});
  EXPECT_FALSE(none.reaches(a, a));
  IncludeReach chain = IncludeReach::from_edges({{a, b}, {b, c}});
  EXPECT_TRUE(chain.reaches(a, a));
  EXPECT_TRUE(chain.reaches(a, c));
  EXPECT_TRUE(chain.reaches(b, c));
  EXPECT_FALSE(chain.reaches(c, a));
  EXPECT_TRUE(chain.reaches(c, c));
  // d has an id but stands in no edge, so it does not reach even itself, while c, a mere target,
  // does.
  EXPECT_FALSE(chain.reaches(d, d));
  // What a file reaches, listed: itself among them, ascending by id.
  std::vector<NameId> from_a(chain.reached_from(a).begin(), chain.reached_from(a).end());
  // Id order is not taken to be interning order, so the wanted ids are sorted first.
  std::vector<NameId> want{a, b, c};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(from_a, want);
  EXPECT_TRUE(chain.reached_from(d).empty());
  // The edge from b to c comes twice and changes nothing; c stays outside the cycle, so it does
  // not reach b.
  IncludeReach cycle = IncludeReach::from_edges({{a, b}, {b, a}, {b, c}, {b, c}});
  EXPECT_TRUE(cycle.reaches(a, b));
  EXPECT_TRUE(cycle.reaches(b, a));
  EXPECT_TRUE(cycle.reaches(a, c));
  EXPECT_FALSE(cycle.reaches(c, b));
  IncludeReach self = IncludeReach::from_edges({{a, a}});
  EXPECT_TRUE(self.reaches(a, a));
}

std::vector<uint8_t> bytes_of(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Little-endian by shifts, whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
std::vector<uint8_t> u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
std::vector<uint8_t> u64(uint64_t v) {
  auto lo = u32(static_cast<uint32_t>(v)), hi = u32(static_cast<uint32_t>(v >> 32));
  lo.insert(lo.end(), hi.begin(), hi.end());
  return lo;
}
// Length first, no terminator: "a" becomes 1, 0, 0, 0, 'a'.
std::vector<uint8_t> text(const std::string& s) {
  auto out = u32(static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

TEST(ResolveReach, GoldenBytesOfAnIncludeChain) {
  Interner in;
  const NameId main_c = in.intern("main.c"), util_h = in.intern("util.h"), base_h = in.intern("base.h");
  const auto got = encode_reach_graph({{main_c, util_h}, {util_h, base_h}, {main_c, util_h}}, in);
  // Paths by bytes: base.h (0), main.c (1), util.h (2); rows (1,2), (2,0).
  const auto want = bytes_of({{'P', 'R', 'C', 'H'}, u32(1), u32(3), u64(2), text("base.h"), text("main.c"),
                              text("util.h"), u32(0), u32(0), u32(1), u32(2), u32(2), u32(0)});
  EXPECT_EQ(got, want);
  auto g = ReachGraph::decode(got);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->paths, (std::vector<std::string>{"base.h", "main.c", "util.h"}));
  // Row i spans targets[offsets[i]] up to offsets[i + 1]: base.h is empty, main.c holds target 2,
  // util.h target 0. The edge given twice is stored once.
  EXPECT_EQ(g->offsets, (std::vector<uint32_t>{0, 0, 1, 2}));
  EXPECT_EQ(g->targets, (std::vector<uint32_t>{2, 0}));
  EXPECT_TRUE(g->well_formed());
  // Header 20, three length prefixes 12, path bytes 12, four offsets 16 and two targets 8 make 68.
  EXPECT_EQ(encode_reach_graph({{in.intern("a.h"), in.intern("B.h")}, {in.intern("a.h"), in.intern("a.h.in")}}, in)
                .size(),
            20u + 3 * 4 + 3 + 3 + 6 + 4 * 4 + 4 * 2);
  auto order = ReachGraph::decode(encode_reach_graph({{in.intern("a.h"), in.intern("B.h")},
                                                      {in.intern("a.h"), in.intern("a.h.in")}},
                                                     in));
  // Plain byte order: 'B' sorts before 'a', and a path before a longer one it begins.
  EXPECT_EQ(order->paths, (std::vector<std::string>{"B.h", "a.h", "a.h.in"}));
}

TEST(ResolveReach, DecoderRejectsDamage) {
  Interner in;
  const auto empty = encode_reach_graph({}, in);
  // The 20 header bytes and the single offset 0 that even a graph without paths carries.
  ASSERT_EQ(empty.size(), 24u);
  auto g = ReachGraph::decode(empty);
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->paths.empty());
  EXPECT_EQ(g->offsets, std::vector<uint32_t>{0});
  const auto one = encode_reach_graph({{in.intern("a"), in.intern("b")}}, in);
  struct Bad {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The huge counts must fail against the few bytes present; ~0 targets of four bytes would also
  // wrap a 64-bit size.
  std::vector<Bad> bad = {
      {"trailing byte", bytes_of({empty, {0}})},
      {"version 2", bytes_of({{'P', 'R', 'C', 'H'}, u32(2), u32(0), u64(0), u32(0)})},
      {"wrong magic", bytes_of({{'P', 'R', 'C', 'X'}, u32(1), u32(0), u64(0), u32(0)})},
      {"too short", {'P', 'R', 'C', 'H', 1, 0, 0, 0}},
      {"path length past the end", bytes_of({{'P', 'R', 'C', 'H'}, u32(1), u32(1), u64(0), u32(2), {'a'}})},
      {"invalid utf-8", bytes_of({{'P', 'R', 'C', 'H'}, u32(1), u32(1), u64(0), u32(1), {0xFF}, u32(0), u32(0)})},
      {"huge counts", bytes_of({{'P', 'R', 'C', 'H'}, u32(1), u32(0xFFFFFFFF), u64(~0ull)})},
      {"huge edge count", bytes_of({{'P', 'R', 'C', 'H'}, u32(1), u32(0), u64(1ull << 60), u32(0)})},
      {"cut target", std::vector<uint8_t>(one.begin(), one.end() - 1)},
  };
  for (const auto& b : bad) EXPECT_FALSE(ReachGraph::decode(b.bytes).has_value()) << b.what;
  // Framing holds but the arrays do not: well_formed says so.
  auto skewed = ReachGraph::decode(bytes_of({{'P', 'R', 'C', 'H'}, u32(1), u32(1), u64(1), text("a"), u32(0),
                                             u32(1), u32(5)}));
  // Target 5 points past the only path, number 0.
  ASSERT_TRUE(skewed.has_value());
  EXPECT_FALSE(skewed->well_formed());
  auto dropping = ReachGraph::decode(bytes_of({{'P', 'R', 'C', 'H'}, u32(1), u32(1), u64(1), text("a"), u32(1),
                                               u32(0), u32(0)}));
  // The offsets fall from 1 to 0, so the row would end before it starts.
  ASSERT_TRUE(dropping.has_value());
  EXPECT_FALSE(dropping->well_formed());
}

// A search recursing once per file would go 100000 calls deep here. From ids[5] to ids[4] the only
// way is round the whole ring.
TEST(ResolveReach, HundredThousandFileCycleIsOneComponent) {
  Interner in;
  constexpr int kFiles = 100000;
  std::vector<NameId> ids;
  for (int i = 0; i < kFiles; ++i) ids.push_back(in.intern("f" + std::to_string(i) + ".h"));
  std::vector<IncludeEdge> edges;
  for (int i = 0; i < kFiles; ++i) edges.emplace_back(ids[i], ids[(i + 1) % kFiles]);
  const IncludeReach r = IncludeReach::from_edges(edges);
  EXPECT_EQ(r.component_count(), 1u);
  EXPECT_TRUE(r.reaches(ids[5], ids[4]));
  EXPECT_TRUE(r.reaches(ids[kFiles - 1], ids[0]));
}

}  // namespace
}  // namespace pelnar::resolve
