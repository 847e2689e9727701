/*
 * Tests graph queries end to end: a small call graph is built, sealed and saved to a scratch
 * directory, then queried from there by verb and target, with the whole text answer compared. The
 * fixture's edge confidences sit on both sides of each grade boundary, so the expected lines pin
 * the grading, the merging of repeated callers and the output format together. Node ids follow
 * ingestion order, and the literal ids in the expected text depend on it. The last test calls the
 * renderers directly on a loaded graph.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/edge_type.h"
#include "index/records.h"
#include "kg/writer.h"
#include "kg_test_util.h"
#include "kgstore/kgstore.h"
#include "search/graph_query.h"
#include "test_util.h"
#include "util/assert.h"

namespace pelnar::search {
namespace {

using graph::edge_word;
using graph::EdgeType;
using index::GraphTarget;
using kg::KgWriter;
using kg::test::Item;
using kg::test::item;
using outline::SymbolType;
using testing_util::ScratchDir;

// src/a.py: callee() and six callers whose calls edges carry the grade
// boundaries, plus dup calling twice (50 and 90); lib/b.py: a second
// callee(x) called by c84 and c100, and similar to c0.
struct Saved {
  ScratchDir dir;
  uint32_t callee = 0, callee2 = 0;
  std::string eid_hex;  // callee's entity id, 32 digits
};

// Fills s with the ids and entity id that the tests build their expected text from. Adding or
// reordering items in src/a.py shifts the ids written out in those tables.
void save_fixture(Saved& s) {
  KgWriter w = KgWriter::new_in_memory();
  auto a = w.ingest_file_with_spans(
      "src/a.py", std::vector<Item>{item("callee", SymbolType::Function, "()"),
                                    item("c0", SymbolType::Function), item("c1", SymbolType::Function),
                                    item("c84", SymbolType::Function), item("c85", SymbolType::Function),
                                    item("c99", SymbolType::Function), item("c100", SymbolType::Function),
                                    item("dup", SymbolType::Function)});
  auto b = w.ingest_file_with_spans("lib/b.py",
                                    std::vector<Item>{item("callee", SymbolType::Method, "(x)")});
  // Entry 0 of the spans is the file itself, so items start at 1: callee is 1, c0 is 2 and dup is
  // 8.
  auto row = [](const auto& spans, size_t i) { return static_cast<uint32_t>(spans.at(i).row); };
  s.callee = row(a, 1);
  s.callee2 = row(b, 1);
  // Paired by position with c0 to c100: i = 3 gives entry 5, c85, at 85. The grades expected later
  // are structural at 0, heuristic from 1 to 84, constrained from 85 to 99 and exact at 100.
  const uint8_t confs[] = {0, 1, 84, 85, 99, 100};
  for (size_t i = 0; i < 6; ++i) w.add_edge(row(a, 2 + i), s.callee, edge_word(EdgeType::Calls, confs[i]));
  // Two edges from one caller must give one line graded by the higher value, so dup shows as
  // constrained (90), not heuristic (50).
  w.add_edge(row(a, 8), s.callee, edge_word(EdgeType::Calls, 50));
  w.add_edge(row(a, 8), s.callee, edge_word(EdgeType::Calls, 90));
  // Raises c84 from heuristic to exact once both callees are merged, while the next edge, at 1,
  // must not lower c100 from exact.
  w.add_edge(row(a, 4), s.callee2, edge_word(EdgeType::Calls, 100));
  w.add_edge(row(a, 7), s.callee2, edge_word(EdgeType::Calls, 1));
  w.add_edge(row(a, 2), s.callee2, edge_word(EdgeType::SimilarTo, 73));
  auto kg = KgWriter::seal(std::move(w));
  PELNAR_ASSERT(kg.ok(), "seal");
  auto eid = kg->node(s.callee)->eid;
  PELNAR_ASSERT(eid.has_value(), "callee has an entity id");
  // Drops the four-character "eid:" prefix, leaving the bare digits so that tests can put their
  // own prefix in front.
  s.eid_hex = index::records::external_id_text(*eid).substr(4);
  PELNAR_ASSERT(kgstore::save_with(*kg, s.dir.path(), kg::SegmentLayout::flat()).ok(), "save");
}

// Folds success and failure into one string, so a single table can hold both kinds of outcome.
std::string answer(const Saved& s, std::string_view verb, const GraphTarget& t) {
  auto r = graph_query_selected(s.dir.path(), verb, t);
  return r.ok() ? *r : "error: " + r.error().message();
}

TEST(SearchGraphQuery, VerbsAndLineFormats) {
  Saved s;
  save_fixture(s);
  // The candidate line holds id, name, kind, path, signature and entity id, with two spaces
  // between most parts.
  const std::string cand_a = "id " + std::to_string(s.callee) +
                             "  callee [Function] src/a.py  ()  eid:" + s.eid_hex + "\n";
  // Stops before the digits because the fixture keeps only the first callee's entity id.
  const std::string cand_b_prefix = "id " + std::to_string(s.callee2) + "  callee [Method] lib/b.py  (x)  eid:";
  const GraphTarget in_a{.name = "callee", .path = "src/a.py"};
  GraphTarget in_a_ids = in_a;
  // With ids set, each line gains the node id and the grade; for "similar" the grade takes the
  // place of the percentage.
  in_a_ids.ids = true;

  // Two empty answers are told apart: a symbol that was found but has no such edges gets the short
  // text, while a selector that matches nothing says so. A kind in the target matches in any
  // letter case, but a verb must match exactly.
  struct Case {
    const char* verb;
    GraphTarget target;
    std::string want;
  } cases[] = {
      {"callers", in_a,
       "c0 [Function] src/a.py\nc1 [Function] src/a.py\nc84 [Function] src/a.py\n"
       "c85 [Function] src/a.py\nc99 [Function] src/a.py\nc100 [Function] src/a.py\n"
       "dup [Function] src/a.py\n"},
      {"callers", in_a_ids,
       "c0 [Function] src/a.py (id 2; structural)\nc1 [Function] src/a.py (id 3; heuristic)\n"
       "c84 [Function] src/a.py (id 4; heuristic)\nc85 [Function] src/a.py (id 5; constrained)\n"
       "c99 [Function] src/a.py (id 6; constrained)\nc100 [Function] src/a.py (id 7; exact)\n"
       "dup [Function] src/a.py (id 8; constrained)\n"},
      // With all, each caller of either namesake once, at its highest grade.
      {"callers", GraphTarget{.name = "callee", .all = true, .ids = true},
       "c0 [Function] src/a.py (id 2; structural)\nc1 [Function] src/a.py (id 3; heuristic)\n"
       "c84 [Function] src/a.py (id 4; exact)\nc85 [Function] src/a.py (id 5; constrained)\n"
       "c99 [Function] src/a.py (id 6; constrained)\nc100 [Function] src/a.py (id 7; exact)\n"
       "dup [Function] src/a.py (id 8; constrained)\n"},
      {"callees", GraphTarget{.name = "c84"},
       "callee [Function] src/a.py\ncallee [Method] lib/b.py\n"},
      {"similar", GraphTarget{.name = "callee", .kind = "method"}, "c0 [Function] src/a.py (~73% similar)\n"},
      {"similar", GraphTarget{.name = "callee", .kind = "METHOD", .ids = true},
       "c0 [Function] src/a.py (id 2; heuristic)\n"},
      {"importers", in_a, "(no results for 'callee')\n"},
      {"refs", GraphTarget{.name = "c0"}, "(no results for 'c0')\n"},
      {"node", in_a, cand_a},
      {"callers", GraphTarget{.name = "nosuch"},
       "(no results for 'nosuch' \u2014 no symbol matches that selector)\n"},
      // Resolution comes before the verb check.
      {"frobnicate", GraphTarget{.name = "nosuch"},
       "(no results for 'nosuch' \u2014 no symbol matches that selector)\n"},
      {"frobnicate", in_a, "error: unknown graph verb 'frobnicate'"},
      {"Callers", GraphTarget{.name = "callee"}, "error: unknown graph verb 'Callers'"},
      {"callers", GraphTarget{.name = "callee", .kind = "Gadget"}, "error: unknown symbol kind 'Gadget'"},
      // An id whose node has another name matches nothing.
      {"node", GraphTarget{.name = "c0", .id = s.callee},
       "(no results for 'c0' \u2014 no symbol matches that selector)\n"},
      {"node", GraphTarget{.id = s.callee}, cand_a},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(s, c.verb, c.target), c.want) << c.verb << " " << c.target.name;

  // Two definitions: "node" lists both; another verb reports the ambiguity.
  std::string both = answer(s, "node", GraphTarget{.name = "callee"});
  EXPECT_TRUE(both.starts_with(cand_a + cand_b_prefix)) << both;
  // One line per definition and nothing more, since the prefix check above leaves the end of the
  // text open.
  EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2);
  std::string amb = answer(s, "callers", GraphTarget{.name = "callee"});
  // The ambiguity message ends with the same candidate lines that "node" prints, so the earlier
  // answer is reused as the expected tail.
  EXPECT_EQ(amb, "ambiguous: 'callee' matches 2 definitions \u2014 refine with --path/--kind/--id, "
                 "or --all to merge:\n" + both);
}

TEST(SearchGraphQuery, EntityIdSelectors) {
  Saved s;
  save_fixture(s);
  const std::string cand_a = "id " + std::to_string(s.callee) +
                             "  callee [Function] src/a.py  ()  eid:" + s.eid_hex + "\n";
  std::string upper = s.eid_hex;
  // The cast to unsigned char matters because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The limit is on value, not length: 40 zeros before the 32 digits still parse, but a 1 followed
  // by 32 zeros is 2^128 and is refused as malformed. A leading plus is accepted and a minus is
  // not. Error texts quote what follows "eid:", whereas the no-match text quotes the whole name.
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"eid:" + s.eid_hex, cand_a},
      {"eid:+" + upper, cand_a},
      {"eid:" + std::string(40, '0') + s.eid_hex, cand_a},  // leading zeros beyond 32 digits
      {"eid:", "error: malformed external id ''"},
      {"eid:+", "error: malformed external id '+'"},
      {"eid:-1", "error: malformed external id '-1'"},
      {"eid:12g", "error: malformed external id '12g'"},
      {"eid:1" + std::string(32, '0'), "error: malformed external id '1" + std::string(32, '0') + "'"},
      {"eid:" + std::string(32, 'f'),
       "(no results for 'eid:" + std::string(32, 'f') + "' \u2014 no symbol matches that selector)\n"},
      // Three bytes are a plain name.
      {"eid", "(no results for 'eid' \u2014 no symbol matches that selector)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(s, "node", GraphTarget{.name = c.name}), c.want) << c.name;
  // An entity id with a constraint it fails matches nothing.
  EXPECT_EQ(answer(s, "node", GraphTarget{.name = "eid:" + s.eid_hex, .kind = "Method"}),
            "(no results for 'eid:" + s.eid_hex + "' \u2014 no symbol matches that selector)\n");
}

TEST(SearchGraphQuery, RenderersSkipMissingNodesAndLoadErrorsSurface) {
  Saved s;
  save_fixture(s);
  auto graph = kgstore::load(s.dir.path());
  ASSERT_TRUE(graph.ok());
  // Ids run from 0, so the node count is the first id with no node.
  const uint64_t past = graph->node_count();
  // Output keeps the order of the ids passed in and drops those without a node. 2^40 also guards
  // against narrowing: cut to 32 bits it would become 0, the node of src/a.py, and add a line.
  EXPECT_EQ(format_nodes(*graph, {past, s.callee2, uint64_t{1} << 40, s.callee}),
            "callee [Method] lib/b.py\ncallee [Function] src/a.py\n");
  EXPECT_EQ(render_candidates(*graph, {past}), "");
  // A File node has no signature and no entity id part is required.
  std::string file_line = render_candidates(*graph, {0});
  // A file node's name is its path, so the path appears twice.
  EXPECT_TRUE(file_line.starts_with("id 0  src/a.py [File] src/a.py")) << file_line;

  ScratchDir empty;
  // The path inside the empty directory was never created, so loading fails and the query must
  // return that error rather than an empty answer.
  auto r = graph_query_selected(empty.file("missing"), "callers", GraphTarget{.name = "callee"});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().empty());
}

}  // namespace
}  // namespace pelnar::search
