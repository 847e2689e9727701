// A small bucketed generation written by the real savers, for the
// composition tests: the tree, its save and byte snapshots of directories.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "families/dataflow.h"
#include "families/evidence.h"
#include "families/node_map.h"
#include "families/sigstore.h"
#include "graph/edge_type.h"
#include "kg/identity.h"
#include "kg/writer.h"
#include "kg_test_util.h"
#include "kgstore/kgstore.h"
#include "test_util.h"
#include "util/hash.h"

namespace pelnar::compose_test {

namespace fs = std::filesystem;
using graph::EdgeType;
using graph::edge_word;
using outline::SymbolType;

using graph::EdgeType;
using graph::edge_word;
using outline::SymbolType;
using testing_util::ScratchDir;

// Used both for the ingested paths and for the bucketed layout in save_generation, so the two must
// stay the same root.
constexpr const char* kRoot = "/repo";
constexpr int kFiles = 40;

// A small tree: every file holds a class with a method and a function; each
// function calls the next file's method. `moved` files have every span
// (their definitions', references' and data flows') `by` bytes later.
struct Tree {
  // Empty until make_tree has sealed its writer; save_generation dereferences it without a check.
  std::optional<kg::Kg> kg;
  // Both are indexed by a file's position in rel, as are the file numbers in Shape.
  std::vector<uint64_t> fn_rows, method_rows;
  // Sorted by file key bits in make_tree, so position i need not be the file named m<i>.py.
  std::vector<std::string> rel;
};

// `retarget` >= 0: that file's function calls method `to` instead of the
// next file's. `cycle` >= 0: the next file's method calls that file's
// function (a two-node call cycle while the function still calls it).
struct Shape {
  // Positions in Tree::rel, not the numbers in the file names.
  std::vector<int> moved;
  uint32_t by = 0;
  int retarget = -1;
  int to = 0;
  int cycle = -1;
  // >= 0: similar_to edges both ways between the two files' functions.
  int sim_a = -1;
  // Read only when sim_a is set, and then used as an index, so it must be a valid file position
  // too.
  int sim_b = -1;
};

// The last file wraps round: file 39 calls the method of file 0 unless it is the retargeted one.
inline int call_target(const Shape& s, int i) {
  return i == s.retarget ? s.to : (i + 1) % kFiles;
}

inline Tree make_tree(const Shape& shape) {
  const auto& moved = shape.moved;
  const uint32_t by = shape.by;
  Tree t;
  for (int i = 0; i < kFiles; ++i) t.rel.push_back("pkg/m" + std::to_string(i) + ".py");
  // Ingest follows this order, so files whose keys share the low four bits get neighbouring rows.
  // The stable sort keeps name-number order within such a group.
  std::stable_sort(t.rel.begin(), t.rel.end(), [](const std::string& a, const std::string& b) {
    return (kg::FileKey::of(a) & 15) < (kg::FileKey::of(b) & 15);
  });
  kg::KgWriter w = kg::KgWriter::new_in_memory();
  for (int i = 0; i < kFiles; ++i) {
    w.forget_identity_scope();
    // Files that are not moved get 0, so their spans are the same as in a tree built without any
    // move.
    const uint32_t off = std::count(moved.begin(), moved.end(), i) ? by : 0;
    auto spans = w.ingest_file_with_spans(
        std::string(kRoot) + "/" + t.rel[i],
        std::vector<kg::test::Item>{
            kg::test::item("C", SymbolType::Class, "",
                           {kg::test::member("m", SymbolType::Method, "(self)", true)}, off,
                           30 + off),
            kg::test::item("f", SymbolType::Function, "()", {}, 31 + off, 50 + off)});
    // The indexes rely on the item list above: entry 2 is taken as the method and entry 3 as the
    // function. Adding or reordering items means changing both.
    t.method_rows.push_back(spans[2].row);
    t.fn_rows.push_back(spans[3].row);
  }
  // Edges need a second pass, because a function usually calls into a file whose rows are not
  // known until it has been ingested.
  for (int i = 0; i < kFiles; ++i) {
    const int j = call_target(shape, i);
    w.add_edge(static_cast<uint32_t>(t.fn_rows[i]), static_cast<uint32_t>(t.method_rows[j]),
               edge_word(EdgeType::Calls, 90));
    // The cycle edge starts at the file after shape.cycle: with cycle = 39 it is added when i is
    // 0, from file 0's method to file 39's function.
    if (shape.cycle >= 0 && (shape.cycle + 1) % kFiles == i) {
      w.add_edge(static_cast<uint32_t>(t.method_rows[i]),
                 static_cast<uint32_t>(t.fn_rows[shape.cycle]), edge_word(EdgeType::Calls, 80));
    }
  }
  if (shape.sim_a >= 0) {
    w.add_edge(static_cast<uint32_t>(t.fn_rows[shape.sim_a]),
               static_cast<uint32_t>(t.fn_rows[shape.sim_b]), edge_word(EdgeType::SimilarTo, 77));
    w.add_edge(static_cast<uint32_t>(t.fn_rows[shape.sim_b]),
               static_cast<uint32_t>(t.fn_rows[shape.sim_a]), edge_word(EdgeType::SimilarTo, 77));
  }
  auto kg = kg::KgWriter::seal(std::move(w));
  // EXPECT rather than ASSERT, since the fatal macros can be used only in functions that return
  // void.
  EXPECT_TRUE(kg) << kg.error().message();
  t.kg.emplace(std::move(kg).value());
  return t;
}

inline Tree make_tree(const std::vector<int>& moved, uint32_t by) {
  Shape s;
  s.moved = moved;
  s.by = by;
  return make_tree(s);
}

// The same rule as the offset in make_tree, which keeps evidence and data flow spans in step with
// the definitions they lie in.
inline uint32_t shift_of(const std::vector<int>& moved, int i, uint32_t by) {
  return std::count(moved.begin(), moved.end(), i) ? by : 0;
}

// Saves the whole generation: nodes, edges, cache, evidence, usage, sigs,
// dataflow.
inline families::evidence::EvidenceRow evidence_of_call(const Tree& t, const Shape& s, int i) {
  // The shape must be the one the tree was built from; otherwise the target row would not match
  // the saved call edge.
  const uint32_t off = shift_of(s.moved, i, s.by);
  families::evidence::EvidenceRow r;
  r.source = static_cast<uint32_t>(t.fn_rows[i]);
  r.target = static_cast<uint32_t>(t.method_rows[call_target(s, i)]);
  r.name_hash = util::name_hash("m");
  // Lies inside the function's own span of 31..50, and moves with it: with by = 100 the call is at
  // 135..140 and the function at 131..150.
  r.span = {35 + off, 40 + off};
  // Type code 1 is Calls, and the confidence repeats the 90 of the edge added in make_tree.
  r.edge_type = 1;
  r.confidence = 90;
  r.candidates = 1;
  return r;
}

inline families::dataflow::DataflowRow flow_of_call(const Tree& t, const Shape& s, int i) {
  const uint32_t off = shift_of(s.moved, i, s.by);
  families::dataflow::DataflowRow d;
  d.caller = static_cast<uint32_t>(t.fn_rows[i]);
  d.callee = static_cast<uint32_t>(t.method_rows[call_target(s, i)]);
  // Nested in the call's evidence span: 36..39 within 35..40, shifted alike.
  d.span_start = 36 + off;
  d.span_end = 39 + off;
  d.expression = "x";
  return d;
}

inline void save_generation(const Tree& t, const std::string& dir, const Shape& shape) {
  auto saved = kgstore::save_with(*t.kg, dir, kg::SegmentLayout::bucketed(kRoot, std::nullopt, 0));
  ASSERT_TRUE(saved) << saved.error().message();
  // The node map is read back from the directory, so the graph has to be saved before this, and
  // the families that take the map after it.
  auto nodes = families::IdMapNodes::from_dir(dir);
  ASSERT_TRUE(nodes);
  std::vector<families::evidence::EvidenceRow> ev;
  std::vector<families::dataflow::DataflowRow> df;
  // One evidence row and one flow row for each function's call; the optional cycle and similar_to
  // edges get neither.
  for (int i = 0; i < kFiles; ++i) {
    ev.push_back(evidence_of_call(t, shape, i));
    df.push_back(flow_of_call(t, shape, i));
  }
  ASSERT_TRUE(families::evidence::save(dir, ev, nodes.get()));
  ASSERT_TRUE(families::sigstore::save_sigs(dir, {}, *nodes));
  ASSERT_TRUE(families::dataflow::save_family(dir, df, *nodes, nullptr));
}

inline void save_generation(const Tree& t, const std::string& dir, const std::vector<int>& moved,
                            uint32_t by) {
  Shape s;
  s.moved = moved;
  s.by = by;
  save_generation(t, dir, s);
}

inline std::map<std::string, std::vector<uint8_t>> snapshot(const std::string& dir) {
  return testing_util::files_under(dir);
}

// Gives 0 when stat fails, so two missing paths compare equal; check that the file exists where
// that matters.
inline ino_t inode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}


}  // namespace pelnar::compose_test
