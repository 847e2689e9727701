/*
 * Checks that composing a successor generation from a prior one plus an edit plan gives the same
 * files, byte for byte, as saving the edited tree from scratch. One Shape describes the tree
 * before the edit and one the tree after; both are built in memory, and plan_of turns the fresh
 * tree into the plan that compose_defs_stable applies to the saved prior directory. The second
 * test feeds broken plans or damaged prior slabs and expects an exact refusal message. The prior
 * generation has to be saved and loaded before a compose, and the staging directory has to be
 * created.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graph_splice/defs_stable.h"
#include "graph_splice/edge_slab.h"
#include "kg/nodes_toc.h"
#include "graph_splice_test_util.h"
#include "kgstore/kgstore.h"

namespace pelnar::graph_splice::defs_stable {
namespace {

using namespace compose_test;
using testing_util::ScratchDir;

// Both are file indices into the Tree's row lists. File 6 is edited and file 21 is not, but it
// gains a similarity pair; the new call target is file 6 + 5 = 11.
constexpr int kEdited = 6;
constexpr int kOther = 21;

// The edited file's function stops calling the next file's method (which
// calls it back: a call cycle goes away) and calls another method; its
// spans move by 3; the other file's function becomes similar to it.
Shape prior_shape() {
  Shape s;
  s.cycle = kEdited;
  return s;
}

// Builds on prior_shape, so the two trees differ just in the fields set here.
Shape fresh_shape() {
  Shape s = prior_shape();
  s.moved = {kEdited};
  s.by = 3;
  s.retarget = kEdited;
  s.to = kEdited + 5;
  s.sim_a = kEdited;
  s.sim_b = kOther;
  return s;
}

// Describes the edit with values read from the fresh tree: the new spans and hashes of the edited
// file's rows, its one call edge with evidence and data flow, and the similarity pair. The shape
// must be the one the tree was built from, since the evidence and flow helpers take both.
DefsStablePlan plan_of(const Tree& fresh, const Shape& shape) {
  DefsStablePlan plan;
  DefsStableFilePlan f;
  f.file_key = kg::FileKey::of(fresh.rel[kEdited]);
  // The method is the third of the file's four consecutive rows, so a method row of 26 would give
  // rows 24 to 27.
  const uint64_t first = fresh.method_rows[kEdited] - 2;
  for (uint64_t r = first; r < first + 4; ++r) {
    auto n = fresh.kg->node(r);
    f.spans.push_back({n->span_start, n->span_end, n->content_hash});
  }
  f.evidence.push_back(evidence_of_call(fresh, shape, kEdited));
  f.edges.push_back({static_cast<uint32_t>(fresh.fn_rows[kEdited]),
                     static_cast<uint32_t>(fresh.method_rows[kEdited + 5]),
                     graph::edge_word(graph::EdgeType::Calls, 90)});
  f.dataflow.push_back(flow_of_call(fresh, shape, kEdited));
  plan.files.push_back(std::move(f));
  plan.pairs.push_back({fresh.fn_rows[kEdited], fresh.fn_rows[kOther], 77});
  // The pair's second end lies in a file that has no entry in plan.files, so its row is listed
  // separately.
  plan.touched_rows.push_back(static_cast<uint32_t>(fresh.fn_rows[kOther]));
  return plan;
}

TEST(DefsStableCompose, EqualsAFullSaveOfTheEditedTree) {
  ScratchDir d;
  const Tree prior = make_tree(prior_shape());
  const Tree fresh = make_tree(fresh_shape());
  save_generation(prior, d.file("g1"), prior_shape());
  save_generation(fresh, d.file("want"), fresh_shape());
  const auto before = snapshot(d.file("g1"));
  auto loaded = kgstore::load(d.file("g1"));
  ASSERT_TRUE(loaded);
  // The edit reaches node, edge and evidence slabs, usage stays the same.
  {
    const auto w = snapshot(d.file("want"));
    std::vector<std::string> differ;
    for (const auto& [name, bytes] : before) {
      if (w.count(name) && w.at(name) != bytes) differ.push_back(name);
    }
    auto has = [&](const char* dir) {
      // TOC files are left out, because a changed TOC would otherwise hide that no slab of the
      // family differs.
      return std::any_of(differ.begin(), differ.end(),
                         [&](const std::string& n) { return n.rfind(dir, 0) == 0 && n.find("toc") == std::string::npos; });
    };
    EXPECT_TRUE(has("nodes/")) << "scc and spans";
    EXPECT_TRUE(has("edges/"));
    EXPECT_TRUE(has("evidence/"));
    EXPECT_TRUE(has("dataflow/"));
  }

  fs::create_directories(d.file("next"));
  auto r = compose_defs_stable(d.file("next"), d.file("g1"), loaded.value(),
                               plan_of(fresh, fresh_shape()));
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(snapshot(d.file("g1")), before);
  const auto want = snapshot(d.file("want"));
  const auto got = snapshot(d.file("next"));
  // This loop finds missing or differing files; the reverse loop after it finds extra ones.
  for (const auto& [name, bytes] : want) {
    auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name;
    EXPECT_EQ(it->second, bytes) << name;
  }
  for (const auto& [name, bytes] : got) EXPECT_TRUE(want.count(name)) << name;
  // The successor loads as the edited graph.
  auto a = kgstore::load(d.file("next"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a.value().node_count(), fresh.kg->node_count());
}

TEST(DefsStableCompose, Refusals) {
  ScratchDir d;
  const Tree prior = make_tree(prior_shape());
  const Tree fresh = make_tree(fresh_shape());
  save_generation(prior, d.file("g1"), prior_shape());
  auto loaded = kgstore::load(d.file("g1"));
  ASSERT_TRUE(loaded);
  struct Case {
    const char* what;
    std::function<void(DefsStablePlan&)> edit;
    std::function<void(const std::string&)> damage;
    const char* message;
  };
  auto none = [](const std::string&) {};
  // Rewrites the edited file's edge slab in a copy of the prior generation.
  const auto edit_slab = [&](std::function<void(std::vector<SlabRow>&)> change) {
    // The change is copied into the returned closure because the parameter is gone by the time the
    // case loop runs it.
    return [&, change](const std::string& gen) {
      auto map = kg::NodeIdMap::from_dir(gen);
      ASSERT_TRUE(map);
      const auto& b = map->bases();
      // The last base is the total row count, not a bucket start, so the search stops before it.
      // With bases {0, 3, 5}, row 4 gives index 2 and so bucket 1.
      const uint32_t bucket = static_cast<uint32_t>(
          std::upper_bound(b.begin(), b.end() - 1, prior.fn_rows[kEdited]) - b.begin() - 1);
      const std::string path = gen + "/edges/" + kg::bucket_file_name(bucket, ".bin");
      auto rows = read_edge_slab(path, bucket);
      ASSERT_TRUE(rows);
      change(rows.value());
      fs::remove(path);
      // Encoding again keeps the header and length consistent, so the refusal has to come from the
      // rows themselves.
      testing_util::write_bytes(path, encode_edge_slab(bucket, rows.value()).first);
    };
  };
  const std::vector<Case> cases = {
      {"empty", [](auto& p) { p.files.clear(); }, none, "defs-stable: empty session"},
      {"unknown", [](auto& p) { p.files[0].file_key = 99; }, none,
       "defs-stable: file outside the prior universe"},
      {"rows moved", [](auto& p) { p.files[0].spans.pop_back(); }, none,
       "defs-stable: node row count moved \xe2\x80\x94 not defs-stable"},
      {"source order", [](auto&) {},
       edit_slab([](std::vector<SlabRow>& rows) { std::swap(rows.front(), rows.back()); }),
       "defs-stable: prior edge slab rows out of source order"},
      {"log phases", [](auto&) {},
       edit_slab([](std::vector<SlabRow>& rows) {
         // The first run of two rows becomes a calls row before a defines row.
         for (size_t i = 1; i < rows.size(); ++i) {
           // Word 1 has class 2 and word 0 has class 0, so the class falls inside one source's run
           // while the sources stay in order.
           if (rows[i].source == rows[i - 1].source) {
             rows[i - 1].word = 1;
             rows[i].word = 0;
             return;
           }
         }
         FAIL() << "no run of two rows";
       }),
       "defs-stable: prior edge run interleaves log phases \xe2\x80\x94 premise violated"},
  };
  for (const Case& c : cases) {
    auto plan = plan_of(fresh, fresh_shape());
    c.edit(plan);
    const std::string staging = d.file(std::string("s-") + c.what);
    fs::create_directories(staging);
    // Each case reads its own copy of the prior generation.
    const std::string gen = d.file(std::string("g-") + c.what);
    fs::copy(d.file("g1"), gen, fs::copy_options::recursive);
    c.damage(gen);
    // The loaded graph still comes from g1; the damage is visible just through the directory
    // argument.
    auto r = compose_defs_stable(staging, gen, loaded.value(), plan);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace pelnar::graph_splice::defs_stable
