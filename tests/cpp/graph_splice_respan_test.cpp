/*
 * Tests edits that move spans but leave the number and order of rows alone. respan_generation
 * takes a prior generation and a plan with one FileRespan per moved file, and its output is
 * compared byte for byte with a full save of the moved tree. Slabs that are not affected are hard
 * links to the prior generation, which the tests detect by comparing inodes. The later tests call
 * rebuild_node_buckets directly to check when a node slab is rewritten, and when the output
 * directory must be filled completely.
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

#include "graph_splice/carry.h"
#include "graph_splice/respan.h"
#include "graph_splice_test_util.h"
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

namespace pelnar::graph_splice::respan {
namespace {

namespace fs = std::filesystem;
using namespace compose_test;
using testing_util::ScratchDir;

// Builds the plan entry for one file whose spans move by the given amount. Row spans are the new
// positions, read from the fresh tree, while the two remaps lead from old positions to new ones.
// With a shift of 0 the entry maps the file onto itself.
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
  // Evidence is looked up by old span and name digest together. With a shift of 8, the reference
  // to m at 35 to 40 moves to 43 to 48.
  f.ref_remap[{35, 40, util::name_hash("m")}] = {35 + by, 40 + by};
  // Data-flow rows are looked up by span alone, and both spans are needed: without the 36 to 39
  // entry the plan is refused.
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
  // Taken before the respan, because linked files share their storage with g1 and a write through
  // such a link would change the prior generation.
  const auto before = snapshot(d.file("g1"));

  std::vector<FileRespan> plan;
  for (int i : moved) plan.push_back(plan_for(fresh, i, 8));
  fs::create_directories(d.file("next"));
  auto r = respan_generation(d.file("next"), d.file("g1"), plan);
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(snapshot(d.file("g1")), before);  // the prior generation is untouched
  const auto want = snapshot(d.file("want"));
  const auto got = snapshot(d.file("next"));
  for (const auto& [name, bytes] : want) {
    auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name;
    EXPECT_EQ(it->second, bytes) << name;
  }
  for (const auto& [name, bytes] : got) EXPECT_TRUE(want.count(name)) << name;

  // Only the touched node, evidence and data-flow slabs and their three
  // TOCs are new: the adjacency cache's slabs stay valid and are links.
  size_t fresh_files = 0;
  for (const auto& [name, bytes] : got) {
    // A matching inode means the file is a link to the prior one; a differing inode means it was
    // written anew, even if the bytes were equal.
    if (inode(d.file("next/" + name)) != inode(d.file("g1/" + name))) ++fresh_files;
  }
  size_t touched = 0;
  {
    std::vector<uint32_t> buckets;
    auto map = kg::NodeIdMap::from_dir(d.file("g1"));
    for (int i : moved) {
      // Finds the last bucket start that is not above the file's method row. The final base is the
      // total row count and is kept out of the search.
      auto ub = std::upper_bound(map->bases().begin(), map->bases().end() - 1,
                                 prior.method_rows[i]);
      buckets.push_back(static_cast<uint32_t>(ub - map->bases().begin() - 1));
    }
    std::sort(buckets.begin(), buckets.end());
    // Moved files can share a bucket, so distinct buckets are counted; unique needs the sorted
    // order to drop all repeats.
    touched = std::unique(buckets.begin(), buckets.end()) - buckets.begin();
  }
  // Each touched bucket has a new node, evidence and data-flow slab, and each of those three
  // families has a new TOC. Two touched buckets would give 3 * 2 + 3 = 9 files.
  EXPECT_EQ(fresh_files, 3 * touched + 3);
}

// Even with nothing to move, the output must be a complete generation and not just a set of
// changes.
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
  const std::vector<Case> cases = {
      {"duplicate", [](auto& p) { p.push_back(p[0]); }, "respan: duplicate file in plan"},
      {"unknown file", [](auto& p) { p[0].file_key = 12345; },
       "respan: a planned file is not in the prior generation"},
      {"row count", [](auto& p) { p[0].row_spans.pop_back(); },
       "respan: fresh row count differs from prior \xe2\x80\x94 not a respan edit"},
      {"name digest differs",
       [](auto& p) {
         // The span is right and just the name digest is wrong, so a lookup by span alone would
         // wrongly find a mapping.
         p[0].ref_remap.clear();
         p[0].ref_remap[{35, 40, util::name_hash("n")}] = {35, 40};
       },
       "respan: evidence row has no span mapping \xe2\x80\x94 not a respan edit"},
      {"dataflow", [](auto& p) { p[0].span_remap.erase({36, 39}); },
       "respan: dataflow row has no span mapping \xe2\x80\x94 not a respan edit"},
  };
  for (const Case& c : cases) {
    // A shift of 0 makes a plan that fits the prior tree, so the one edit of the case is what
    // causes the refusal.
    std::vector<FileRespan> plan = {plan_for(prior, 5, 0)};
    c.edit(plan);
    const std::string staging = d.file(std::string("s-") + c.what);
    fs::create_directories(staging);
    auto r = respan_generation(staging, d.file("g1"), plan);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

TEST(RespanNodeBuckets, SccSizesRewriteOnlyBucketsThatDiffer) {
  ScratchDir d;
  const Tree prior = make_tree({}, 0);
  save_generation(prior, d.file("g1"), {}, 0);
  auto map = kg::NodeIdMap::from_dir(d.file("g1"));
  ASSERT_TRUE(map);
  const uint64_t n = map->total_rows();
  // The sizes stored in the prior slabs, in row order.
  auto stored = [&](const std::string& gen) {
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
  auto same = rebuild_node_buckets(d.file("a"), d.file("g1"), *map, map->bases(), {},
                                   std::span<const uint32_t>(scc));
  ASSERT_TRUE(same) << same.error().message();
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
  // Reads all buckets back, so this covers the changed last row as well as the sizes that had to
  // stay.
  EXPECT_EQ(stored(d.file("b")), scc);
  // The returned value depends on the slab contents: one changed size must give a different value.
  EXPECT_NE(one.value(), same.value());
  // A list shorter than the node count is refused before anything is written.
  scc.pop_back();
  fs::create_directories(d.file("c"));
  auto shorter = rebuild_node_buckets(d.file("c"), d.file("g1"), *map, map->bases(), {},
                                      std::span<const uint32_t>(scc));
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message(), "respan: scc sizes disagree with the node count");
  // The length check has to come before any output, or a refused call would leave a partial node
  // directory behind.
  EXPECT_FALSE(fs::exists(d.file("c/nodes")));
}

TEST(RespanNodeBuckets, WithoutANodeDirectoryTheFamilyIsComplete) {
  ScratchDir d;
  const Tree prior = make_tree({}, 0);
  save_generation(prior, d.file("g1"), {}, 0);
  auto map = kg::NodeIdMap::from_dir(d.file("g1"));
  fs::create_directories(d.file("x"));
  // The plan names one file, but nothing was carried into x, so the buckets without a planned file
  // must be produced as well.
  std::vector<FileRespan> plan = {plan_for(prior, 2, 0)};
  // Without a size list the scc sizes come from the prior slabs, as the equal bytes below require.
  ASSERT_TRUE(rebuild_node_buckets(d.file("x"), d.file("g1"), *map, map->bases(), plan,
                                   std::nullopt));
  auto got = snapshot(d.file("x/nodes"));
  auto want = snapshot(d.file("g1/nodes"));
  EXPECT_EQ(got, want);  // same values, same encoding
}

}  // namespace
}  // namespace pelnar::graph_splice::respan
