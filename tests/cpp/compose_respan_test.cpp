/*
 * Builds small trees in memory, saves them as generations on disk and checks what
 * respan_generation and rebuild_node_buckets make of them. make_tree gives the graph,
 * save_generation writes it with its evidence and data flow rows, and plan_for describes how one
 * file's spans move. The expected result is a full save of a tree built with the shifted spans,
 * compared byte by byte through snapshot. Comparing inodes then tells files linked from the prior
 * generation from files written anew. The offsets written by make_tree, save_generation and
 * plan_for must agree, or the remap keys match no row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <map>
#include <string>
#include <vector>

#include "compose/carry.h"
#include "compose/respan.h"
#include "families/dataflow.h"
#include "families/evidence.h"
#include "families/node_map.h"
#include "families/sigstore.h"
#include "graph/edge_type.h"
#include "kg/identity.h"
#include "kg/writer.h"
#include "kg_test_util.h"
#include "kgstore/kgstore.h"
#include "segment/segment.h"
#include "test_util.h"
#include "util/hash.h"

namespace pelnar::compose::respan {
namespace {

namespace fs = std::filesystem;
using graph::EdgeType;
using graph::edge_word;
using outline::SymbolType;
using testing_util::ScratchDir;

// Prefix of the ingested paths and also the root given to the bucketed layout. File keys are taken
// from the path after it, so the two uses must stay the same.
constexpr const char* kRoot = "/repo";
constexpr int kFiles = 40;

// A small tree: every file holds a class with a method and a function; each
// function calls the next file's method. `moved` files have every span
// (their definitions', references' and data flows') `by` bytes later.
struct Tree {
  // Optional because the tree is filled in before the graph can be sealed.
  std::optional<kg::Kg> kg;
  // Indexed like rel, by position after the sort in make_tree.
  std::vector<uint64_t> fn_rows, method_rows;
  std::vector<std::string> rel;
};

// The file order depends on the paths alone, so trees built with different shifts give file i the
// same rows. That lets a plan made from the fresh tree be applied to the prior one.
Tree make_tree(const std::vector<int>& moved, uint32_t by) {
  Tree t;
  for (int i = 0; i < kFiles; ++i) t.rel.push_back("pkg/m" + std::to_string(i) + ".py");
  // Files whose keys share their low four bits become neighbours and so get adjacent rows; the
  // stable sort keeps ties in numeric order.
  std::stable_sort(t.rel.begin(), t.rel.end(), [](const std::string& a, const std::string& b) {
    return (kg::FileKey::of(a) & 15) < (kg::FileKey::of(b) & 15);
  });
  kg::KgWriter w = kg::KgWriter::new_in_memory();
  for (int i = 0; i < kFiles; ++i) {
    w.forget_identity_scope();
    const uint32_t off = std::count(moved.begin(), moved.end(), i) ? by : 0;
    auto spans = w.ingest_file_with_spans(
        std::string(kRoot) + "/" + t.rel[i],
        std::vector<kg::test::Item>{
            kg::test::item("C", SymbolType::Class, "",
                           {kg::test::member("m", SymbolType::Method, "(self)", true)}, off,
                           30 + off),
            kg::test::item("f", SymbolType::Function, "()", {}, 31 + off, 50 + off)});
    // Index 0 is the file node and 1 is the class, so the method is at 2 and the function at 3.
    t.method_rows.push_back(spans[2].row);
    t.fn_rows.push_back(spans[3].row);
  }
  // A second pass, because an edge needs the row of the next file's method. The last file wraps
  // around: 39 calls into 0.
  for (int i = 0; i < kFiles; ++i) {
    const int j = (i + 1) % kFiles;
    w.add_edge(static_cast<uint32_t>(t.fn_rows[i]), static_cast<uint32_t>(t.method_rows[j]),
               edge_word(EdgeType::Calls, 90));
  }
  auto kg = kg::KgWriter::seal(std::move(w));
  // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(kg) << kg.error().message();
  t.kg.emplace(std::move(kg).value());
  return t;
}

// Same rule as in make_tree, so the evidence and data flow spans move with their function: with
// files 3, 4 and 17 moved by 8, file 4 gets 8 and file 5 gets 0.
uint32_t shift_of(const std::vector<int>& moved, int i, uint32_t by) {
  return std::count(moved.begin(), moved.end(), i) ? by : 0;
}

// Saves the whole generation: nodes, edges, cache, evidence, usage, sigs,
// dataflow.
void save_generation(const Tree& t, const std::string& dir, const std::vector<int>& moved,
                     uint32_t by) {
  auto saved = kgstore::save_with(*t.kg, dir, kg::SegmentLayout::bucketed(kRoot, std::nullopt, 0));
  ASSERT_TRUE(saved) << saved.error().message;
  // Read back from the directory, so the graph must already be saved there.
  auto nodes = families::IdMapNodes::from_dir(dir);
  ASSERT_TRUE(nodes);
  std::vector<families::evidence::EvidenceRow> ev;
  std::vector<families::dataflow::DataflowRow> df;
  for (int i = 0; i < kFiles; ++i) {
    const uint32_t off = shift_of(moved, i, by);
    families::evidence::EvidenceRow r;
    r.source = static_cast<uint32_t>(t.fn_rows[i]);
    r.target = static_cast<uint32_t>(t.method_rows[(i + 1) % kFiles]);
    // Half of what identifies the reference: plan_for puts the same digest in its ref_remap key.
    r.name_hash = util::name_hash("m");
    // Lies inside the function's span of 31 to 50, and the data flow's 36 to 39 lies inside this
    // one. Shifted by 8 they become 43 to 48 and 44 to 47.
    r.span = {35 + off, 40 + off};
    r.edge_type = 1;
    r.confidence = 90;
    r.candidates = 1;
    ev.push_back(r);
    families::dataflow::DataflowRow d;
    d.caller = r.source;
    d.callee = r.target;
    d.span_start = 36 + off;
    d.span_end = 39 + off;
    d.expression = "x";
    df.push_back(d);
  }
  ASSERT_TRUE(families::evidence::save(dir, ev, nodes.get()));
  ASSERT_TRUE(families::sigstore::save_sigs(dir, {}, *nodes));
  ASSERT_TRUE(families::dataflow::save_dataflow(dir, df));
}

// Keys are relative to dir, so generations in different directories compare directly. Directories
// themselves are not recorded, so an empty one goes unnoticed.
std::map<std::string, std::vector<uint8_t>> snapshot(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      out[fs::relative(e.path(), dir).string()] = testing_util::read_bytes(e.path().string());
    }
  }
  return out;
}

// Equal numbers within one file system mean two names for one file. A path that cannot be read
// gives 0, so a file absent from the prior generation counts as new.
ino_t inode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The spans and hashes come from the fresh tree, while the remap keys are the prior, unshifted
// positions. `by` must be the shift that file i has in `fresh`; 0 gives a plan that moves nothing.
FileRespan plan_for(const Tree& fresh, int i, uint32_t by) {
  FileRespan f;
  f.file_key = kg::FileKey::of(fresh.rel[i]);
  // The file's rows: its file node, then C, m, f (contiguous).
  const uint64_t first = fresh.method_rows[i] - 2;
  for (uint64_t r = first; r < first + 4; ++r) {
    auto n = fresh.kg->node(r);
    EXPECT_TRUE(n);
    f.row_spans.push_back({n->span_start, n->span_end, n->content_hash});
  }
  // Evidence rows are looked up here by span and name digest together, data flow rows in
  // span_remap by span alone.
  f.ref_remap[{35, 40, util::name_hash("m")}] = {35 + by, 40 + by};
  f.span_remap[{35, 40}] = {35 + by, 40 + by};
  f.span_remap[{36, 39}] = {36 + by, 39 + by};
  return f;
}

TEST(RespanGeneration, EqualsAFullSaveOfTheRespannedTree) {
  ScratchDir d;
  const std::vector<int> moved = {3, 4, 17};
  const Tree prior = make_tree({}, 0);
  const Tree fresh = make_tree(moved, 8);
  save_generation(prior, d.file("g1"), {}, 0);
  save_generation(fresh, d.file("want"), moved, 8);
  // Taken before the run: a write through a shared link would change the prior generation too.
  const auto before = snapshot(d.file("g1"));

  std::vector<FileRespan> plan;
  for (int i : moved) plan.push_back(plan_for(fresh, i, 8));
  fs::create_directories(d.file("next"));
  auto r = respan_generation(d.file("next"), d.file("g1"), plan);
  ASSERT_TRUE(r) << r.error().message;

  EXPECT_EQ(snapshot(d.file("g1")), before);  // the prior generation is untouched
  const auto want = snapshot(d.file("want"));
  const auto got = snapshot(d.file("next"));
  // This pass finds missing or differing files; the one after it finds files that a full save
  // would not have.
  for (const auto& [name, bytes] : want) {
    auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name;
    EXPECT_EQ(it->second, bytes) << name;
  }
  for (const auto& [name, bytes] : got) EXPECT_TRUE(want.count(name)) << name;

  // Only the touched slabs, both TOCs, dataflow.bin and graph.stamp are new.
  size_t fresh_files = 0;
  // Inodes rather than bytes, so a file rewritten with equal contents also counts as new.
  for (const auto& [name, bytes] : got) {
    if (inode(d.file("next/" + name)) != inode(d.file("g1/" + name))) ++fresh_files;
  }
  size_t touched = 0;
  {
    std::vector<uint32_t> buckets;
    auto map = kg::NodeIdMap::from_dir(d.file("g1"));
    for (int i : moved) {
      // The last base is left out of the search. With bases 0, 8, 8, 16 and row 8, the search over
      // the first three stops at index 3, so the row is in bucket 2 and the empty bucket 1 is
      // passed over.
      auto ub = std::upper_bound(map->bases().begin(), map->bases().end() - 1,
                                 prior.method_rows[i]);
      buckets.push_back(static_cast<uint32_t>(ub - map->bases().begin() - 1));
    }
    // unique drops only neighbouring duplicates, hence the sort. Two moved files in one bucket
    // count once.
    std::sort(buckets.begin(), buckets.end());
    touched = std::unique(buckets.begin(), buckets.end()) - buckets.begin();
  }
  // Two slabs for each touched bucket plus the four files written once: three distinct buckets
  // give 10, two give 8.
  EXPECT_EQ(fresh_files, 2 * touched + 2 + 2);
}

// Compares contents and not inodes, so files may be written again as long as their bytes stay the
// same.
TEST(RespanGeneration, EmptyPlanRewritesTheSameBytes) {
  ScratchDir d;
  const Tree prior = make_tree({}, 0);
  save_generation(prior, d.file("g1"), {}, 0);
  fs::create_directories(d.file("next"));
  ASSERT_TRUE(respan_generation(d.file("next"), d.file("g1"), {}));
  EXPECT_EQ(snapshot(d.file("next")), snapshot(d.file("g1")));
}

TEST(RespanGeneration, RefusalsOfTheMapping) {
  ScratchDir d;
  const Tree prior = make_tree({}, 0);
  save_generation(prior, d.file("g1"), {}, 0);
  struct Case {
    const char* what;
    std::function<void(std::vector<FileRespan>&)> edit;
    const char* message;
  };
  // Each edit breaks one thing in a plan that otherwise moves nothing, so the message can be tied
  // to that one change.
  const std::vector<Case> cases = {
      {"duplicate", [](auto& p) { p.push_back(p[0]); }, "respan: duplicate file in plan"},
      {"unknown file", [](auto& p) { p[0].file_key = 12345; },
       "respan: a planned file is not in the prior generation"},
      {"row count", [](auto& p) { p[0].row_spans.pop_back(); },
       "respan: fresh row count differs from prior \xe2\x80\x94 not a respan edit"},
      {"name digest differs",
       [](auto& p) {
         // The span still matches and just the name differs, which shows that position alone does
         // not satisfy the lookup.
         p[0].ref_remap.clear();
         p[0].ref_remap[{35, 40, util::name_hash("n")}] = {35, 40};
       },
       "respan: evidence row has no span mapping \xe2\x80\x94 not a respan edit"},
      {"dataflow", [](auto& p) { p[0].span_remap.erase({36, 39}); },
       "respan: dataflow row has no span mapping \xe2\x80\x94 not a respan edit"},
  };
  for (const Case& c : cases) {
    // Built anew for each case so that edits do not pile up.
    std::vector<FileRespan> plan = {plan_for(prior, 5, 0)};
    c.edit(plan);
    // A staging directory of its own keeps leftovers of one refused run out of the next.
    const std::string staging = d.file(std::string("s-") + c.what);
    fs::create_directories(staging);
    auto r = respan_generation(staging, d.file("g1"), plan);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }
}

TEST(RespanNodeBuckets, SccSizesRewriteOnlyBucketsThatDiffer) {
  ScratchDir d;
  const Tree prior = make_tree({}, 0);
  save_generation(prior, d.file("g1"), {}, 0);
  auto map = kg::NodeIdMap::from_dir(d.file("g1"));
  ASSERT_TRUE(map);
  // 160 here: 40 files of four rows each.
  const uint64_t n = map->total_rows();
  // The sizes stored in the prior slabs, in row order.
  auto stored = [&](const std::string& gen) {
    // Going through the buckets in ascending order and appending their columns gives row order, so
    // position r in the result belongs to row r.
    std::vector<uint32_t> out;
    for (uint32_t b = 0; b < map->bucket_count(); ++b) {
      auto seg = segment::Segment::open_file(gen + "/nodes/" + kg::bucket_file_name(b, ".pseg"));
      auto col = seg.value().column_at(*seg.value().column_index("scc_size"))->as_slice<uint32_t>();
      out.insert(out.end(), col->begin(), col->end());
    }
    return out;
  };
  std::vector<uint32_t> scc = stored(d.file("g1"));
  ASSERT_EQ(scc.size(), n);
  // Unchanged sizes: nothing is rewritten, every slab stays a link.
  ASSERT_TRUE(carry_families(d.file("g1"), d.file("a"), graph_families()));
  // The plan is empty, so the sizes are the only thing that could make a bucket differ.
  auto same = rebuild_node_buckets(d.file("a"), d.file("g1"), *map, map->bases(), {},
                                   std::span<const uint32_t>(scc));
  ASSERT_TRUE(same) << same.error().message;
  for (uint32_t b = 0; b < map->bucket_count(); ++b) {
    const std::string name = "/nodes/" + kg::bucket_file_name(b, ".pseg");
    EXPECT_EQ(inode(d.file("a") + name), inode(d.file("g1") + name));
  }
  // One changed size rewrites exactly its bucket.
  scc[n - 1] += 1;
  ASSERT_TRUE(carry_families(d.file("g1"), d.file("b"), graph_families()));
  auto one = rebuild_node_buckets(d.file("b"), d.file("g1"), *map, map->bases(), {},
                                  std::span<const uint32_t>(scc));
  ASSERT_TRUE(one);
  // The prior map still fits, because changing a size moves no row between buckets.
  EXPECT_EQ(stored(d.file("b")), scc);
  // The returned value follows the contents: one altered size is enough to change it.
  EXPECT_NE(one.value(), same.value());
  // A list shorter than the node count is refused before anything is written.
  scc.pop_back();
  // Nothing is carried into this directory, so a nodes directory found later could only come from
  // the refused call, which gets 159 sizes for 160 rows.
  fs::create_directories(d.file("c"));
  auto shorter = rebuild_node_buckets(d.file("c"), d.file("g1"), *map, map->bases(), {},
                                      std::span<const uint32_t>(scc));
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message, "respan: scc sizes disagree with the node count");
  EXPECT_FALSE(fs::exists(d.file("c/nodes")));
}

// No families are carried over first, so there are no links to fall back on: buckets without a
// planned file must be written as well. The plan has shift 0, which is why the prior bytes are the
// expected result.
TEST(RespanNodeBuckets, WithoutANodeDirectoryTheFamilyIsComplete) {
  ScratchDir d;
  const Tree prior = make_tree({}, 0);
  save_generation(prior, d.file("g1"), {}, 0);
  auto map = kg::NodeIdMap::from_dir(d.file("g1"));
  fs::create_directories(d.file("x"));
  std::vector<FileRespan> plan = {plan_for(prior, 2, 0)};
  ASSERT_TRUE(rebuild_node_buckets(d.file("x"), d.file("g1"), *map, map->bases(), plan,
                                   std::nullopt));
  auto got = snapshot(d.file("x/nodes"));
  auto want = snapshot(d.file("g1/nodes"));
  EXPECT_EQ(got, want);  // same values, same encoding
}

}  // namespace
}  // namespace pelnar::compose::respan
