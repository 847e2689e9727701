// Evidence, edge and graph-cache steps of the defs-changed surgery, on real
// prior generations: the composed families equal a full save of the edited
// tree, untouched buckets stay links to the prior files, the prior never
// changes, and a damaged prior or a broken premise gives its fixed text.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "graph_splice/defs_changed/surgery.h"
#include "graph_splice/edge_slab.h"
#include "graph_splice_defs_changed_test_util.h"
#include "families/edge_family.h"
#include "graph/graph.h"
#include "kgstore/kgstore.h"

namespace pelnar::graph_splice::defs_changed {
namespace {

using namespace dc_test;
using defs_stable::SlabRow;

// Files in distinct node buckets (rows are grouped by the low four bits of
// the file key; the tree sorts its paths that way): a, b, c; and a2, a file
// of a's bucket.
struct Picks {
  int a = -1, a2 = -1, b = -1, c = -1;
};

Picks pick_files() {
  const auto rel = tree_paths();
  std::map<uint64_t, std::vector<int>> by_class;
  for (int i = 0; i < kFiles; ++i) by_class[kg::FileKey::of(rel[i]) & 15].push_back(i);
  std::vector<std::vector<int>> classes;
  for (auto& [cls, files] : by_class) classes.push_back(files);
  EXPECT_GE(classes.size(), 8u);
  Picks p;
  // Spread over the tree: early, middle, late.
  for (size_t k = 1; k < classes.size() && p.a < 0; ++k) {
    if (classes[k].size() >= 2) {
      p.a = classes[k][0];
      p.a2 = classes[k][1];
    }
  }
  p.b = classes[classes.size() / 2 + 1].front();
  p.c = classes[classes.size() - 2].front();
  EXPECT_GE(p.a, 0);
  return p;
}

std::unique_ptr<DcFixture> fixture(const DcShape& p, const DcShape& f, std::vector<int> edited,
                                   std::vector<int> dirty) {
  return std::make_unique<DcFixture>(p, f, edited, dirty);
}

Result<Surgery, IoError> identity_of(DcFixture& f, const std::string& gen) {
  return surgery_identity(f.staging, gen, *f.loaded, f.seals, f.plan);
}

uint32_t bucket_of_row(const kg::NodeIdMap& map, uint64_t row) {
  const auto& b = map.bases();
  return static_cast<uint32_t>(std::upper_bound(b.begin(), b.end() - 1, row) - b.begin() - 1);
}

// Every file of `family` in `got` has the bytes of the same file in `want`,
// and no file is missing on either side.
void expect_family_equal(const std::string& got, const std::string& want, const std::string& family,
                         const std::string& label) {
  std::map<std::string, std::vector<uint8_t>> g, w;
  for (const auto& e : fs::directory_iterator(got + "/" + family)) {
    g[e.path().filename().string()] = testing_util::read_bytes(e.path().string());
  }
  for (const auto& e : fs::directory_iterator(want + "/" + family)) {
    w[e.path().filename().string()] = testing_util::read_bytes(e.path().string());
  }
  for (const auto& [name, bytes] : w) {
    ASSERT_TRUE(g.count(name)) << label << ": " << family << "/" << name;
    EXPECT_TRUE(g.at(name) == bytes) << label << ": " << family << "/" << name;
  }
  for (const auto& [name, bytes] : g) EXPECT_TRUE(w.count(name)) << label << ": " << name;
}

// The successor's slabs of `family` that are still the prior's files.
std::set<uint32_t> linked_buckets(const std::string& staging, const std::string& prior,
                                  const std::string& family, uint32_t nb) {
  std::set<uint32_t> out;
  for (uint32_t b = 0; b < nb; ++b) {
    const std::string name = "/" + family + "/" + kg::bucket_file_name(b, ".bin");
    if (inode(staging + name) != 0 && inode(staging + name) == inode(prior + name)) out.insert(b);
  }
  return out;
}

// Forward rows (target, word) of every node, in stored order.
std::vector<std::vector<std::pair<uint32_t, uint16_t>>> forward_of(const kg::Kg& g) {
  std::vector<std::vector<std::pair<uint32_t, uint16_t>>> out(g.node_count());
  for (uint32_t n = 0; n < g.node_count(); ++n) {
    auto t = g.graph_out_targets(n);
    auto w = g.graph_out_edge_types(n);
    for (size_t k = 0; k < t.size() && k < w.size(); ++k) out[n].emplace_back(t[k], w[k]);
  }
  return out;
}

struct EqualityCase {
  const char* label;
  std::function<void(DcShape&, DcShape&, std::vector<int>&, std::vector<int>&)> shape;
};

TEST(DefsChangedEdges, EvidenceEdgesAndCacheEqualAFullSave) {
  const Picks p = pick_files();
  // Every edit keeps a file between the edited blocks and after them, so
  // rows move in several buckets that are not rewritten.
  const std::vector<EqualityCase> cases = {
      {"appended function",
       [&](DcShape&, DcShape& f, auto& edited, auto&) {
         f.tail[p.a] = 1;
         edited = {p.a};
       }},
      {"function inserted mid-file, its caller dirty",
       [&](DcShape& pr, DcShape& f, auto& edited, auto& dirty) {
         pr.calls = {{p.c, "f", p.a, "f"}};
         f.calls = pr.calls;
         f.mid[p.a] = 1;
         edited = {p.a};
         dirty = {p.c};
       }},
      {"removed function",
       [&](DcShape&, DcShape& f, auto& edited, auto&) {
         f.no_f = {p.b};
         edited = {p.b};
       }},
      {"one file grows by 3, a later one shrinks by 1",
       [&](DcShape& pr, DcShape& f, auto& edited, auto&) {
         pr.tail[p.c] = 1;
         f.tail[p.a] = 3;
         edited = {p.c, p.a};
       }},
  };
  for (const EqualityCase& c : cases) {
    DcShape prior_shape, fresh_shape;
    std::vector<int> edited, dirty;
    c.shape(prior_shape, fresh_shape, edited, dirty);
    auto fx = fixture(prior_shape, fresh_shape, edited, dirty);
    ASSERT_TRUE(fx->loaded) << c.label;
    const auto before = snapshot(fx->g1);

    auto s = identity_of(*fx, fx->g1);
    ASSERT_TRUE(s) << c.label << ": " << s.error().message();
    auto sc = surgery_scc(*s);
    ASSERT_TRUE(sc) << c.label << ": " << sc.error().message();
    auto nd = surgery_nodes(*s);
    ASSERT_TRUE(nd) << c.label << ": " << nd.error().message();
    auto ev = surgery_evidence(*s);
    ASSERT_TRUE(ev) << c.label << ": " << ev.error().message();
    auto ed = surgery_edges(*s);
    ASSERT_TRUE(ed) << c.label << ": " << ed.error().message();
    auto gc = surgery_graph_cache(*s);
    ASSERT_TRUE(gc) << c.label << ": " << gc.error().message();

    expect_family_equal(fx->staging, fx->want, "evidence", c.label);
    expect_family_equal(fx->staging, fx->want, "edges", c.label);
    expect_family_equal(fx->staging, fx->want, "graph", c.label);
    EXPECT_EQ(snapshot(fx->g1), before) << c.label << ": the prior generation changed";

    // Only the buckets of changed files (evidence) and of dirty rows or
    // edited blocks (edges) were written; the rest are the prior's files.
    const uint32_t nb = s->successor_map.bucket_count();
    std::set<uint32_t> changed_buckets;
    for (const auto& [first, end] : s->changed_ranges) {
      changed_buckets.insert(bucket_of_row(s->successor_map, first));
    }
    std::set<uint32_t> rewritten;
    for (const auto& [b, rows] : s->rewritten_edges) rewritten.insert(b);
    EXPECT_EQ(rewritten, changed_buckets) << c.label;
    const auto ev_linked = linked_buckets(fx->staging, fx->g1, "evidence", nb);
    const auto ed_linked = linked_buckets(fx->staging, fx->g1, "edges", nb);
    const auto gr_linked = linked_buckets(fx->staging, fx->g1, "graph", nb);
    for (uint32_t b = 0; b < nb; ++b) {
      EXPECT_EQ(ev_linked.count(b), 1 - changed_buckets.count(b)) << c.label << " bucket " << b;
      EXPECT_EQ(ed_linked.count(b), 1 - rewritten.count(b)) << c.label << " bucket " << b;
      EXPECT_EQ(gr_linked.count(b), 1 - rewritten.count(b)) << c.label << " bucket " << b;
    }
    EXPECT_LT(changed_buckets.size(), nb / 2) << c.label;
    // Some carried bucket holds rows that moved.
    EXPECT_NE(s->successor_map.bases(), s->prior_map.bases()) << c.label;

    // The successor loads (through the cache the step wrote) as the edited
    // graph.
    auto got = kgstore::load(fx->staging);
    ASSERT_TRUE(got) << c.label << ": " << got.error().text();
    EXPECT_EQ(forward_of(got.value()), forward_of(*fx->fresh.kg)) << c.label;
    // The changed files' prior evidence is kept for the usage step.
    size_t prior_rows = 0;
    for (const auto& [key, rows] : s->changed_prior_evidence) prior_rows += rows.size();
    size_t want_rows = 0;
    for (size_t k = 0; k < fx->prior.calls.size(); ++k) {
      auto where = s->prior_map.locate(static_cast<uint32_t>(fx->prior.calls[k].first));
      ASSERT_TRUE(where);
      if (std::count(s->changed_keys.begin(), s->changed_keys.end(), where->key)) ++want_rows;
    }
    EXPECT_EQ(prior_rows, want_rows) << c.label;
  }
}

// Rewrites the edge slab of `bucket` in a copy of the prior generation.
void edit_slab(const std::string& gen, uint32_t bucket,
               const std::function<void(std::vector<SlabRow>&)>& change) {
  const std::string path = gen + "/edges/" + kg::bucket_file_name(bucket, ".bin");
  auto rows = defs_stable::read_edge_slab(path, bucket);
  ASSERT_TRUE(rows);
  change(rows.value());
  fs::remove(path);
  testing_util::write_bytes(path, defs_stable::encode_edge_slab(bucket, rows.value()).first);
}

// The successor rows and words of the slab rows whose source is `row`.
std::vector<std::pair<uint64_t, uint16_t>> run_of(const Surgery& s, uint64_t row) {
  const auto& map = s.successor_map;
  const uint32_t b = bucket_of_row(map, row);
  auto rows =
      defs_stable::read_edge_slab(s.staging + "/edges/" + kg::bucket_file_name(b, ".bin"), b);
  EXPECT_TRUE(rows);
  std::vector<std::pair<uint64_t, uint16_t>> out;
  for (const SlabRow& r : rows.value()) {
    if (map.bases()[b] + r.source != row) continue;
    auto f = std::find_if(map.files().begin(), map.files().end(),
                          [&](const kg::FileRow& x) { return x.key == r.target_key; });
    EXPECT_NE(f, map.files().end());
    out.emplace_back(f->first + r.target_ordinal, r.word);
  }
  return out;
}

// A dirty row keeps its structural and co-change rows in class order and
// loses its prior similar_to rows. A row whose similarity pairing changed
// (its file unchanged) keeps its calls and requests and gets the plan's
// similar_to rows; a row of a changed file takes its calls and requests from
// the plan.
TEST(DefsChangedEdges, DirtyRunsKeepTheirClassesInOrder) {
  const Picks p = pick_files();
  DcShape prior_shape, fresh_shape;
  prior_shape.calls = {{p.c, "f", p.a, "f"}};
  fresh_shape.calls = prior_shape.calls;
  fresh_shape.mid[p.a] = 1;
  fresh_shape.tail[p.a] = 1;
  auto fx = fixture(prior_shape, fresh_shape, {p.a}, {p.c});
  const uint64_t g0 = fx->fresh.row(p.a, "g0");
  const uint64_t touched = fx->fresh.row(p.b, "f");
  const uint64_t referrer = fx->fresh.row(p.c, "f");
  fx->plan.pairs.push_back({g0, touched, 66});
  fx->plan.touched_rows = {static_cast<uint32_t>(touched)};

  // In the prior slabs, both rows get a changes_with row first and a stale
  // similar_to row and a requests row last (all to File rows).
  const std::string gen = fx->dir.file("g-extra");
  fs::copy(fx->g1, gen, fs::copy_options::recursive);
  const uint16_t cochange = edge_word(EdgeType::ChangesWith, 50);
  const uint16_t stale_similar = edge_word(EdgeType::SimilarTo, 40);
  const uint16_t request = edge_word(EdgeType::Requests, 70);
  auto map = kg::NodeIdMap::from_dir(gen);
  ASSERT_TRUE(map);
  for (int file : {p.b, p.c}) {
    const uint64_t row = fx->prior.row(file, "f");
    const uint32_t b = bucket_of_row(*map, row);
    const auto local = static_cast<uint32_t>(row - map->bases()[b]);
    edit_slab(gen, b, [&](std::vector<SlabRow>& rows) {
      auto is_run = [&](const SlabRow& r) { return r.source == local; };
      const auto first = std::find_if(rows.begin(), rows.end(), is_run) - rows.begin();
      ASSERT_LT(first, static_cast<ptrdiff_t>(rows.size()));
      const auto end = std::find_if_not(rows.begin() + first, rows.end(), is_run) - rows.begin();
      rows.insert(rows.begin() + end, {SlabRow{local, fx->fresh.key(p.a), 0, stale_similar},
                                       SlabRow{local, fx->fresh.key(p.a), 0, request}});
      rows.insert(rows.begin() + first, SlabRow{local, fx->fresh.key(p.b), 0, cochange});
    });
  }

  auto s = identity_of(*fx, gen);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(surgery_evidence(*s));
  auto ed = surgery_edges(*s);
  ASSERT_TRUE(ed) << ed.error().message();

  using Run = std::vector<std::pair<uint64_t, uint16_t>>;
  const uint64_t file_a = fx->fresh.first[p.a], file_b = fx->fresh.first[p.b];
  const uint16_t calls = edge_word(EdgeType::Calls, 90);
  const uint16_t similar = edge_word(EdgeType::SimilarTo, 66);
  EXPECT_EQ(run_of(*s, touched), (Run{{file_b, cochange},
                                     {fx->fresh.row((p.b + 1) % kFiles, "m"), calls},
                                     {g0, similar},
                                     {file_a, request}}));
  EXPECT_EQ(run_of(*s, referrer), (Run{{file_b, cochange},
                                      {fx->fresh.row((p.c + 1) % kFiles, "m"), calls},
                                      {fx->fresh.row(p.a, "f"), calls}}));
  EXPECT_EQ(run_of(*s, g0), (Run{{touched, similar}}));
}

struct FailureCase {
  const char* label;
  DcShape prior, fresh;
  std::vector<int> edited, dirty;
  std::function<void(DcFixture&)> edit_plan;
  std::function<void(const std::string& gen)> damage;
  // The steps run after step 1, in order.
  std::vector<int> steps;
  const char* message;
};

// A table of contents whose row total (u64 at byte 12) reads 0.
void zero_total(const std::string& path) {
  auto bytes = testing_util::read_bytes(path);
  std::fill(bytes.begin() + 12, bytes.begin() + 20, 0);
  fs::remove(path);
  testing_util::write_bytes(path, bytes);
}

TEST(DefsChangedEdges, FailureTexts) {
  const Picks p = pick_files();
  DcShape plain;
  DcShape append;
  append.tail[p.a] = 1;
  // p.c's f calls p.a's f, which moves when a function is inserted before it.
  DcShape calls_f;
  calls_f.calls = {{p.c, "f", p.a, "f"}};
  DcShape inserted = calls_f;
  inserted.mid[p.a] = 1;
  // The same from a file of p.a's own bucket.
  DcShape near_calls_f;
  near_calls_f.calls = {{p.a2, "f", p.a, "f"}};
  DcShape near_inserted = near_calls_f;
  near_inserted.mid[p.a] = 1;
  auto none = [](DcFixture&) {};
  auto intact = [](const std::string&) {};
  // The prior bucket holding file i's first row, read from the damaged copy.
  auto bucket_of_file = [](const std::string& gen, int i) {
    auto map = kg::NodeIdMap::from_dir(gen);
    EXPECT_TRUE(map);
    const uint64_t key = kg::FileKey::of(tree_paths()[i]);
    for (const auto& f : map->files()) {
      if (f.key == key) return bucket_of_row(*map, f.first);
    }
    ADD_FAILURE() << "no file";
    return 0u;
  };
  const std::vector<FailureCase> cases = {
      {"carried evidence refers to a moved row", near_calls_f, near_inserted, {p.a}, {}, none,
       intact, {4},
       "defs-changed: a carried row targets the edited block"},
      {"evidence family gone", plain, append, {p.a}, {}, none,
       [](const std::string& g) { fs::remove(g + "/evidence/toc.bin"); }, {4},
       "defs-changed: prior evidence unreadable"},
      {"edge TOC gone", plain, append, {p.a}, {}, none,
       [](const std::string& g) { fs::remove(g + "/edges/toc.bin"); }, {4, 5},
       "defs-changed: prior edge TOC unreadable"},
      {"edge TOC cut after its header", plain, append, {p.a}, {}, none,
       [](const std::string& g) { fs::resize_file(g + "/edges/toc.bin", 20); }, {4, 5},
       "defs-changed: edge TOC too short"},
      {"evidence TOC total below its buckets' counts", plain, append, {p.a}, {}, none,
       [](const std::string& g) { zero_total(g + "/evidence/toc.bin"); }, {4},
       "defs-changed: prior evidence unreadable"},
      {"edge TOC total below a bucket's count", plain, append, {p.a}, {}, none,
       [](const std::string& g) { zero_total(g + "/edges/toc.bin"); }, {4, 5},
       "defs-changed: edge TOC total disagrees with its buckets"},
      {"rewritten slab out of source order", plain, append, {p.a}, {}, none,
       [&](const std::string& g) {
         edit_slab(g, bucket_of_file(g, p.a),
                   [](std::vector<SlabRow>& rows) { std::swap(rows.front(), rows.back()); });
       },
       {4, 5}, "defs-changed: prior edge slab rows out of source order"},
      {"rewritten slab row beyond its bucket", plain, append, {p.a}, {}, none,
       [&](const std::string& g) {
         edit_slab(g, bucket_of_file(g, p.a),
                   [](std::vector<SlabRow>& rows) { rows.back().source = 0xfffffff0u; });
       },
       {4, 5}, "defs-changed: prior edge slab rows out of source order"},
      {"dirty row's run out of class order", calls_f, inserted, {p.a}, {p.c}, none,
       [&](const std::string& g) {
         // The dirty file's File row: two defines rows become calls, defines.
         auto map = kg::NodeIdMap::from_dir(g);
         const uint64_t key = kg::FileKey::of(tree_paths()[p.c]);
         uint64_t first = 0;
         for (const auto& f : map->files()) {
           if (f.key == key) first = f.first;
         }
         const uint32_t b = bucket_of_row(*map, first);
         const uint32_t local = static_cast<uint32_t>(first - map->bases()[b]);
         edit_slab(g, b, [&](std::vector<SlabRow>& rows) {
           int seen = 0;
           for (SlabRow& r : rows) {
             if (r.source != local) continue;
             r.word = seen++ == 0 ? edge_word(EdgeType::Calls, 90) : 0;
             if (seen == 2) return;
           }
           ADD_FAILURE() << "no run of two rows";
         });
       },
       {4, 5}, "defs-changed: prior edge run interleaves log phases \xe2\x80\x94 premise violated"},
      {"slab of another bucket", plain, append, {p.a}, {}, none,
       [&](const std::string& g) {
         const uint32_t b = bucket_of_file(g, p.a);
         const std::string path = g + "/edges/" + kg::bucket_file_name(b, ".bin");
         auto rows = defs_stable::read_edge_slab(path, b);
         fs::remove(path);
         testing_util::write_bytes(path, defs_stable::encode_edge_slab(b + 1, rows.value()).first);
       },
       {4, 5}, "defs-stable: prior edge slab header mismatch"},
      {"slab with a stray byte", plain, append, {p.a}, {}, none,
       [&](const std::string& g) {
         const std::string path =
             g + "/edges/" + kg::bucket_file_name(bucket_of_file(g, p.a), ".bin");
         auto bytes = testing_util::read_bytes(path);
         bytes.push_back(0);
         fs::remove(path);
         testing_util::write_bytes(path, bytes);
       },
       {4, 5}, "defs-stable: prior edge slab length mismatch"},
      {"edited file left out of the plan's files", plain, append, {p.a}, {p.b},
       [](DcFixture& f) { f.plan.files.erase(f.plan.files.begin()); }, intact, {4, 5},
       "defs-changed: edited file missing from the plan"},
      {"a carried row of a rewritten bucket names a moved row", near_calls_f, near_inserted,
       {p.a}, {}, none, intact, {5}, "defs-changed: a non-dirty edge targets the edited block"},
      {"an unchanged caller of a moved row", calls_f, inserted, {p.a}, {}, none, intact, {6},
       "defs-changed: a non-dirty edge targets the edited block"},
  };
  for (const FailureCase& c : cases) {
    auto fx = fixture(c.prior, c.fresh, c.edited, c.dirty);
    ASSERT_TRUE(fx->loaded) << c.label;
    c.edit_plan(*fx);
    const std::string gen = fx->dir.file("damaged");
    fs::copy(fx->g1, gen, fs::copy_options::recursive);
    c.damage(gen);
    const auto before = snapshot(gen);
    auto s = identity_of(*fx, gen);
    ASSERT_TRUE(s) << c.label << ": " << s.error().message();
    Result<Unit, IoError> r = Unit{};
    for (int step : c.steps) {
      if (!r) break;
      r = step == 4   ? surgery_evidence(*s)
          : step == 5 ? surgery_edges(*s)
                      : surgery_graph_cache(*s);
    }
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().message(), c.message) << c.label;
    EXPECT_EQ(snapshot(gen), before) << c.label;
  }
}

// An edge slab naming a file outside the node table gets no cache slab:
// the step still succeeds (the cache is optional) and the successor's load
// reads that bucket from the edge family, which fails with the defect.
TEST(DefsChangedEdges, EdgeSlabNamingAnUnknownFileGetsNoCacheSlab) {
  const Picks p = pick_files();
  DcShape prior_shape, fresh_shape;
  fresh_shape.tail[p.a] = 1;
  auto fx = fixture(prior_shape, fresh_shape, {p.a}, {});
  auto s = identity_of(*fx, fx->g1);
  ASSERT_TRUE(s);
  for (auto step : {surgery_scc, surgery_nodes, surgery_evidence, surgery_edges}) {
    auto r = step(*s);
    ASSERT_TRUE(r) << r.error().message();
  }
  const uint32_t b = s->rewritten_edges.begin()->first;
  const std::string slab = fx->staging + "/edges/" + kg::bucket_file_name(b, ".bin");
  auto rows = defs_stable::read_edge_slab(slab, b);
  ASSERT_TRUE(rows && !rows->empty());
  (*rows)[0].target_key = 99;
  const auto [bytes, hash] = defs_stable::encode_edge_slab(b, *rows);
  fs::remove(slab);
  testing_util::write_bytes(slab, bytes);
  auto toc = *families::edgestore::Toc::load(fx->staging + "/edges/toc.bin");
  toc[b].hash = hash;
  toc[b].bytes = bytes.size();
  testing_util::write_bytes(fx->staging + "/edges/toc.bin", families::encode_toc(families::kEdgesFamily, toc));
  auto r = surgery_graph_cache(*s);
  ASSERT_TRUE(r) << r.error().message();
  auto got = kgstore::load(fx->staging);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), slab + ": edge destination outside the node universe");
}

// A cache slab that cannot be written leaves its bucket to the edge family:
// the successor loads as the edited graph.
TEST(DefsChangedEdges, UnwritableCacheLeavesALoadableSuccessor) {
  const Picks p = pick_files();
  DcShape prior_shape, fresh_shape;
  fresh_shape.tail[p.a] = 2;
  auto fx = fixture(prior_shape, fresh_shape, {p.a}, {});
  auto s = identity_of(*fx, fx->g1);
  ASSERT_TRUE(s) << s.error().message();
  for (auto step : {surgery_scc, surgery_nodes, surgery_evidence, surgery_edges}) {
    auto r = step(*s);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Every slab's temporary name is taken by a directory.
  const uint32_t nb = s->successor_map.bucket_count();
  for (uint32_t b = 0; b < nb; ++b) {
    fs::create_directories(fx->staging + "/graph/" + kg::bucket_file_name(b, ".bin") + ".tmp/x");
  }
  auto r = surgery_graph_cache(*s);
  ASSERT_TRUE(r) << r.error().message();
  for (uint32_t b = 0; b < nb; ++b) {
    fs::remove_all(fx->staging + "/graph/" + kg::bucket_file_name(b, ".bin") + ".tmp");
  }
  // No temporary is left behind.
  for (const auto& e : fs::recursive_directory_iterator(fx->staging)) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
  auto got = kgstore::load(fx->staging);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(forward_of(got.value()), forward_of(*fx->fresh.kg));
}

}  // namespace
}  // namespace pelnar::graph_splice::defs_changed
