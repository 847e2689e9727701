/*
 * Checks that a graph written to disk loads back unchanged, in the flat layout and in the one
 * split into 16 buckets, and that damaged files are either rebuilt or refused with an exact
 * message. make_graph builds the input, save_with writes it under a chosen layout, load reads it
 * and expect_same_graph compares the two. Other tests start from a good save and then link its
 * buckets into a next generation, alter its bytes, or steer the load through a CURRENT file. The
 * race test spawns the disabled child test in this program as two processes on one directory.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "families/edge_family.h"
#include "graph/edge_type.h"
#include "kg/identity.h"
#include "kg/index_dir.h"
#include "kg/names_index.h"
#include "kg/nodes_toc.h"
#include "kg/writer.h"
#include "kg_test_util.h"
#include "kgstore/kgstore.h"
#include "kgstore/node_store.h"
#include "storage_test_util.h"
#include "test_util.h"
#include "util/bytes.h"
#include "util/hash.h"


namespace pelnar::kgstore {
namespace {

namespace fs = std::filesystem;
using graph::EdgeType;
using graph::edge_word;
using kg::Kg;
using kg::KgWriter;
using outline::SymbolType;
using testing_util::read_bytes;
using testing_util::ScratchDir;
using testing_util::write_bytes;

// make_graph puts this before each path and bucketed() passes it on as the root, so both sides
// take bucket keys from relative paths such as pkg/m0.py.
constexpr const char* kRoot = "/repo";

// `files` source files under /repo, ingested bucket-major for 16 buckets,
// each with a class holding a method and a function; calls edges from each
// file's function to the next file's method and a references edge back.
Kg make_graph(int files, const std::string& salt = "", int changed = -1) {
  std::vector<std::string> rel;
  for (int i = 0; i < files; ++i) rel.push_back("pkg/m" + std::to_string(i) + ".py");
  // The bucket is the low 4 bits of the path's key. Buckets are runs of rows between two bounds,
  // so the files of one bucket have to be ingested next to each other. The stable sort keeps their
  // order within a bucket fixed.
  std::stable_sort(rel.begin(), rel.end(), [](const std::string& a, const std::string& b) {
    return (kg::FileKey::of(a) & 15) < (kg::FileKey::of(b) & 15);
  });
  KgWriter w = KgWriter::new_in_memory();
  std::vector<uint64_t> fn_rows, method_rows;
  for (int i = 0; i < files; ++i) {
    w.forget_identity_scope();
    // `changed` is a place in the sorted list, so 7 means the eighth file in bucket order, not
    // necessarily pkg/m7.py. With -1 no file matches and the salt has no effect.
    std::string fname = i == changed ? "f" + salt : "f";
    auto spans = w.ingest_file_with_spans(
        std::string(kRoot) + "/" + rel[i],
        std::vector<kg::test::Item>{
            kg::test::item("C", SymbolType::Class, "",
                           {kg::test::member("m", SymbolType::Method, "(self)", true)}, 0, 30),
            kg::test::item(fname, SymbolType::Function, "()", {}, 31, 50)});
    // A file yields four spans in this order: file, C, m, f.
    method_rows.push_back(spans[2].row);
    fn_rows.push_back(spans[3].row);
  }
  for (int i = 0; i < files; ++i) {
    // Wraps around, so the last file calls into the first; with a single file both ends lie in
    // that file.
    const int j = (i + 1) % files;
    // Edges need a pass of their own, because a call points at rows of a file that is ingested
    // later.
    w.add_edge(static_cast<uint32_t>(fn_rows[i]), static_cast<uint32_t>(method_rows[j]),
               edge_word(EdgeType::Calls, 90));
    w.add_edge(static_cast<uint32_t>(method_rows[j]), static_cast<uint32_t>(fn_rows[i]),
               edge_word(EdgeType::References, 40));
  }
  auto kg = KgWriter::seal(std::move(w));
  // EXPECT rather than ASSERT, since a failed ASSERT returns without a value and cannot be used in
  // a function that returns one.
  EXPECT_TRUE(kg) << kg.error().message();
  return std::move(kg).value();
}

// `prior` is the directory of an earlier generation whose unchanged buckets may be carried over;
// without it there is nothing to link to.
kg::SegmentLayout bucketed(std::optional<std::string> prior = std::nullopt) {
  return kg::SegmentLayout::bucketed(kRoot, std::move(prior), 0);
}

// Turns a bucketed generation of `kg` into one as written before the
// adjacency cache had its family: graph.bin and graph.stamp (over the node
// slabs and the edge TOC), no graph/ directory.
void write_single_file_cache(const Kg& kg, const std::string& dir) {
  // Without the graph/ directory a load has to turn to graph.bin.
  fs::remove_all(dir + "/graph");
  auto toc = kg::NodesToc::load(dir + "/nodes/toc.bin");
  // A failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_TRUE(toc);
  // One digest runs over the .pseg slabs in bucket order, so the order matters, and the heaps are
  // left out.
  util::Xxh3Stream digest;
  for (uint32_t b = 0; b < toc->buckets.size(); ++b) {
    const auto bytes = read_bytes(dir + "/nodes/" + kg::bucket_file_name(b, ".pseg"));
    digest.update(bytes.data(), bytes.size());
  }
  // Reads the saved directory, so the bucketed save has to come first.
  auto stamp = families::edgestore::expected_stamp(dir, digest.digest());
  ASSERT_TRUE(stamp);
  ASSERT_TRUE(families::edgestore::write_cache(dir, kg.graph(), stamp->first, stamp->second));
}

void expect_same_graph(const Kg& a, const Kg& b) {
  // Must hold before the loop, which uses the ids of one graph to look into the other.
  ASSERT_EQ(a.node_count(), b.node_count());
  for (uint64_t id = 0; id < a.node_count(); ++id) {
    auto x = a.node(id), y = b.node(id);
    ASSERT_TRUE(x && y) << id;
    EXPECT_EQ(x->name, y->name);
    EXPECT_EQ(x->path, y->path);
    EXPECT_EQ(x->signature, y->signature);
    EXPECT_EQ(x->kind, y->kind);
    EXPECT_EQ(x->eid, y->eid);
    EXPECT_EQ(x->content_hash, y->content_hash);
    EXPECT_EQ(x->span_start, y->span_start);
    EXPECT_EQ(x->span_end, y->span_end);
    EXPECT_EQ(x->exported, y->exported);
    const uint32_t u = static_cast<uint32_t>(id);
    // Copies a range into a vector so that two of them compare element by element; decay_t strips
    // the reference from the type of s[0].
    auto to = [](auto s) { return std::vector<std::decay_t<decltype(s[0])>>(s.begin(), s.end()); };
    EXPECT_EQ(to(a.graph_out_targets(u)), to(b.graph_out_targets(u)));
    EXPECT_EQ(to(a.graph_out_edge_types(u)), to(b.graph_out_edge_types(u)));
    // The reverse adjacency is compared as well, since equal outgoing edges alone would not show a
    // fault in it.
    EXPECT_EQ(to(a.graph().reverse().neighbours(u)), to(b.graph().reverse().neighbours(u)));
    EXPECT_EQ(a.container_of(u), b.container_of(u));
  }
  // Includes a name no node has and the empty name, on which both graphs must agree too.
  for (const char* q : {"C", "m", "f", "nothing", ""}) EXPECT_EQ(a.nodes_named(q), b.nodes_named(q));
}

TEST(KgStoreTest, FlatRoundTrip) {
  ScratchDir dir;
  Kg kg = make_graph(20);
  ASSERT_TRUE(save_with(kg, dir.path(), kg::SegmentLayout::flat()));
  for (const char* f : {"nodes.pseg", "strings.heap", "graph.bin", "names.idx"}) {
    EXPECT_TRUE(fs::exists(dir.file(f))) << f;
  }
  // The stamp goes with a cache that can be rebuilt; a flat graph.bin is stored data and has none.
  EXPECT_FALSE(fs::exists(dir.file("graph.stamp")));
  auto loaded = load(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->has_names_index());
  EXPECT_EQ(loaded->heap_path(), dir.file("strings.heap"));
  expect_same_graph(kg, *loaded);
  EXPECT_EQ(*peek_node_count(dir.path()), kg.node_count());
  EXPECT_EQ(evidence_of(*loaded), nullptr);
  // An evidence file beside the graph is attached by the load.
  families::evidence::EvidenceRow row;
  // Rows 2 and 3 are the method and the function of the first file. make_graph adds no edge
  // between these two, so the load attaches evidence without needing a matching edge.
  row.source = 2;
  row.target = 3;
  row.confidence = 90;
  ASSERT_TRUE(families::evidence::save(dir.path(), {row}, nullptr));
  auto with_evidence = load(dir.path());
  ASSERT_TRUE(with_evidence);
  const auto* ev = evidence_of(*with_evidence);
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ev->edges_from(2).size(), 1u);
  EXPECT_EQ(ev->edges_from(2)[0].target, 3u);
  EXPECT_FALSE(with_evidence->fill_evidence(nullptr));  // filled once only
}

TEST(KgStoreTest, StreamedHeapIsMovedIntoPlace) {
  ScratchDir dir;
  auto w = KgWriter::new_streamed(dir.file("strings.heap.tmp"));
  ASSERT_TRUE(w);
  w->ingest_file_with_spans("a.py", std::vector<kg::test::Item>{
                                        kg::test::item("f", SymbolType::Function, "(x)")});
  ASSERT_TRUE(w->finalize_streamed_heap());
  auto kg = KgWriter::seal(std::move(*w));
  ASSERT_TRUE(kg);
  // Read before the save, because the save moves this file away.
  const auto heap = read_bytes(dir.file("strings.heap.tmp"));
  ASSERT_TRUE(save_with(*kg, dir.path(), kg::SegmentLayout::flat()));
  EXPECT_FALSE(fs::exists(dir.file("strings.heap.tmp")));
  // Equal bytes under the new name show that the heap was taken over as it was streamed.
  EXPECT_EQ(read_bytes(dir.file("strings.heap")), heap);
  auto loaded = load(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->node(1)->signature, "(x)");
}

TEST(KgStoreTest, BucketedRoundTripAndLayoutSwitch) {
  ScratchDir dir;
  Kg kg = make_graph(40);
  // A flat save comes first so that the bucketed one has old files to clear away.
  ASSERT_TRUE(save_with(kg, dir.path(), kg::SegmentLayout::flat()));
  auto saved = save_with(kg, dir.path(), bucketed());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(saved->cache_written);
  EXPECT_FALSE(fs::exists(dir.file("nodes.pseg")));
  EXPECT_FALSE(fs::exists(dir.file("strings.heap")));
  for (const char* f : {"nodes/toc.bin", "nodes/0000.pseg", "nodes/0015.heap", "edges/toc.bin",
                        "edges/0015.bin", "graph/toc.bin", "graph/0015.bin", "names/toc.bin", "names/0015.idx"}) {
    EXPECT_TRUE(fs::exists(dir.file(f))) << f;
  }
  // The flat layout's whole names index went too: the family holds it.
  EXPECT_FALSE(fs::exists(dir.file("names.idx")));
  // The flat layout's single-file cache went with it.
  EXPECT_FALSE(fs::exists(dir.file("graph.bin")));
  EXPECT_FALSE(fs::exists(dir.file("graph.stamp")));
  // A name in nodes/ that is no member name, such as a leftover temporary, fails here.
  for (const auto& e : fs::directory_iterator(dir.file("nodes"))) {
    EXPECT_TRUE(kg::is_nodes_member("nodes/" + e.path().filename().string())) << e.path();
  }
  auto loaded = load(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->segments().size(), 16u);
  expect_same_graph(kg, *loaded);
  EXPECT_TRUE(loaded->has_names_index());
  EXPECT_EQ(loaded->names_index()->slabs.size(), 16u);
  // Lookups through the slabs answer as a scan of the saved graph does.
  EXPECT_FALSE(loaded->nodes_named("f").empty());
  for (const char* name : {"f", "m", "pkg/m7.py", "absent"}) {
    EXPECT_EQ(loaded->nodes_named(name), kg.nodes_named(name)) << name;
  }
  EXPECT_EQ(*peek_node_count(dir.path()), kg.node_count());
  // A bucketed-loaded graph cannot be saved again without a re-seal.
  ScratchDir other;
  auto again = save_with(*loaded, other.path(), bucketed());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "bucketed save of an already-bucketed graph without a re-seal is unsupported");
  // The flat layout is refused for the same graph too, with a message of its own.
  auto flat = save_with(*loaded, other.path(), kg::SegmentLayout::flat());
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().text(),
            "flat save of a bucketed-loaded graph is unsupported; re-seal before persisting");
  // Back to flat: the bucketed store goes.
  ASSERT_TRUE(save_with(kg, dir.path(), kg::SegmentLayout::flat()));
  EXPECT_FALSE(fs::exists(dir.file("nodes")));
}

TEST(KgStoreTest, CarriedBucketsAreHardLinks) {
  // Both generations lie under one directory because hard links cannot cross file systems and
  // inode numbers compare only within one.
  ScratchDir root;
  const std::string g1 = root.file("g1"), g2 = root.file("g2");
  Kg kg = make_graph(40);
  ASSERT_TRUE(save_with(kg, g1, bucketed()));
  // One file's function renamed: its bucket changes, the others carry.
  Kg changed = make_graph(40, "x", 7);
  auto r = save_with(changed, g2, bucketed(g1));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GT(r->nodes.linked, 0u);
  EXPECT_GT(r->nodes.written, 0u);
  size_t shared = 0, fresh = 0;
  for (uint32_t b = 0; b < 16; ++b) {
    for (const char* ext : {".pseg", ".heap"}) {
      const std::string name = "/nodes/" + kg::bucket_file_name(b, ext);
      struct stat s1, s2;
      ASSERT_EQ(::stat((g1 + name).c_str(), &s1), 0);
      ASSERT_EQ(::stat((g2 + name).c_str(), &s2), 0);
      (s1.st_ino == s2.st_ino ? shared : fresh) += 1;
      // A file that was written anew must also differ in content; equal bytes should have been
      // linked.
      if (s1.st_ino != s2.st_ino) EXPECT_NE(read_bytes(g1 + name), read_bytes(g2 + name));
    }
  }
  EXPECT_EQ(fresh, 2u);  // exactly the changed bucket's two slabs
  // 16 buckets with two files each make 32, of which 2 are new and 30 linked.
  EXPECT_EQ(shared, 30u);
  auto loaded = load(g2);
  ASSERT_TRUE(loaded);
  expect_same_graph(changed, *loaded);
  // A prior with another bucket count carries nothing.
  const std::string odd = root.file("odd");
  fs::copy(g1, odd, fs::copy_options::recursive);
  kg::NodesToc t32;
  t32.buckets.resize(32);
  // The slabs in this copy are intact and only its TOC claims 32 buckets, so the count alone is
  // what stops the linking.
  write_bytes(odd + "/nodes/toc.bin", t32.encode());
  auto r3 = save_with(changed, root.file("g3"), bucketed(odd));
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->nodes.linked, 0u);
}

// A generation written before the cache family: its graph.bin serves while
// the stamp matches and is rewritten as it was when it does not.
TEST(KgStoreTest, StaleOrMissingStampRebuildsAndRewritesTheSameBytes) {
  ScratchDir dir;
  Kg kg = make_graph(30);
  ASSERT_TRUE(save_with(kg, dir.path(), bucketed()));
  write_single_file_cache(kg, dir.path());
  const auto bin = read_bytes(dir.file("graph.bin"));
  const auto stamp = read_bytes(dir.file("graph.stamp"));
  // Two 32-bit words followed by two 64-bit values.
  ASSERT_EQ(stamp.size(), 24u);
  struct Damage {
    const char* what;
    std::function<void()> apply;
  } cases[] = {
      {"no stamp", [&] { fs::remove(dir.file("graph.stamp")); }},
      {"no graph.bin", [&] { fs::remove(dir.file("graph.bin")); }},
      {"stale node digest",
       [&] {
         auto s = stamp;
         // Offset 8 is where the first of the two 64-bit values begins, so one flipped bit makes
         // the stamp disagree with the node slabs.
         s[8] ^= 1;
         write_bytes(dir.file("graph.stamp"), s);
       }},
      {"graph.bin of version 2",
       [&] {
         auto b = bin;
         // Byte 4 is the low byte of the version field; the stamp still matches, so the file
         // itself has to be found unreadable.
         b[4] = 2;
         write_bytes(dir.file("graph.bin"), b);
       }},
      {"graph.bin endpoint beyond n",
       [&] {
         auto b = bin;
         // The node count is at offset 8. The endpoints start after a header of 24 bytes and 16
         // bytes for each of n + 1 entries: 30 files of 4 nodes give n = 120, so offset 1960
         // receives 125, which is no node.
         const uint32_t n = util::load_le<uint32_t>(b.data() + 8);
         util::store_le<uint32_t>(b.data() + 24 + 16 * (uint64_t{n} + 1), n + 5);
         write_bytes(dir.file("graph.bin"), b);
       }},
  };
  // The cases share one directory. Each relies on the load before it having put both files back,
  // which the two byte comparisons at the end of the loop confirm.
  for (const auto& c : cases) {
    c.apply();
    auto loaded = load(dir.path());
    ASSERT_TRUE(loaded) << c.what << ": " << loaded.error().text();
    // The damage may cost a rebuild from the edge slabs but must not change the graph.
    expect_same_graph(kg, *loaded);
    EXPECT_EQ(read_bytes(dir.file("graph.bin")), bin) << c.what;
    EXPECT_EQ(read_bytes(dir.file("graph.stamp")), stamp) << c.what;
  }
  // No temporaries are left behind.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

TEST(KgStoreTest, GoldenEdgeSlabAndStamp) {
  // Files a.py (bucket of its key) with rows 0..1, one calls edge 1 -> 1.
  KgWriter w = KgWriter::new_in_memory();
  w.ingest_file_with_spans("a.py", std::vector<kg::test::Item>{kg::test::item("f", SymbolType::Function)});
  w.add_edge(1, 1, edge_word(EdgeType::Calls, 100));
  auto kg = KgWriter::seal(std::move(w));
  ASSERT_TRUE(kg);
  const uint64_t key = kg::FileKey::of("a.py");
  const uint32_t b = static_cast<uint32_t>(key & 15);
  // The path is already relative, so the root is empty.
  auto bb = kg->bucket_bounds("", 0);
  ASSERT_TRUE(bb);
  kg::NodeIdMap map = kg::NodeIdMap::from_parts(bb->bounds, bb->files);
  auto slab = families::edgestore::build_slab(kg->graph(), map.bases(), map, b);
  ASSERT_TRUE(slab);
  // A header of 20 bytes (magic, version, bucket, 64-bit row count) and two records of 18: source
  // ordinal 4, target file key 8, target ordinal 4, edge word 2.
  std::vector<uint8_t> want(20 + 2 * 18);
  std::memcpy(want.data(), "PEDG", 4);
  util::store_le<uint32_t>(want.data() + 4, 1);
  util::store_le<uint32_t>(want.data() + 8, b);
  util::store_le<uint64_t>(want.data() + 12, 2);
  // Row 0: file defines f (ordinal 0 -> 1); row 1: f calls f.
  util::store_le<uint32_t>(want.data() + 20, 0);
  // The target is named by its file's key and an ordinal, not by a row number of the whole graph.
  util::store_le<uint64_t>(want.data() + 24, key);
  util::store_le<uint32_t>(want.data() + 32, 1);
  util::store_le<uint16_t>(want.data() + 36, 0);
  // The second record begins at 20 + 18 = 38.
  util::store_le<uint32_t>(want.data() + 38, 1);
  util::store_le<uint64_t>(want.data() + 42, key);
  util::store_le<uint32_t>(want.data() + 50, 1);
  // The confidence is in the high byte and the type in the low one: 100 is 0x64 and calls is 1.
  util::store_le<uint16_t>(want.data() + 54, 0x6401);
  EXPECT_EQ(slab->bytes, want);
  EXPECT_EQ(slab->hash, util::xxh3_64(std::span<const uint8_t>(want)));
  // The next bucket, wrapping from 15 to 0, has no files, so its slab is the bare header of 20
  // bytes.
  auto empty = families::edgestore::build_slab(kg->graph(), map.bases(), map, (b + 1) % 16);
  EXPECT_EQ(empty->bytes.size(), 20u);
  // Numbers are stored with the low byte first, so 0x0102030405060708 appears as 08 down to 01.
  EXPECT_EQ(testing_util::to_hex(families::edgestore::encode_stamp(0x0102030405060708ull, 9).data(), 24),
            "50475354" "01000000" "0807060504030201" "0900000000000000");
  // Five digits are accepted and six are not; a temporary name or another extension is refused as
  // well.
  EXPECT_TRUE(families::edgestore::is_edges_member("edges/12345.bin"));
  EXPECT_FALSE(families::edgestore::is_edges_member("edges/123456.bin"));
  EXPECT_FALSE(families::edgestore::is_edges_member("edges/toc.bin.tmp"));
  EXPECT_FALSE(families::edgestore::is_edges_member("edges/7.idx"));
  // An edge into a row the map does not cover.
  kg::NodeIdMap small = kg::NodeIdMap::from_parts({0, 2}, {{key, 0, 1}});
  auto bad = families::edgestore::build_slab(kg->graph(), small.bases(), small, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "edge endpoint outside the node universe");
}

// Each case damages its own copy of a good generation.
TEST(KgStoreTest, DamagedCopiesFailWithTheirTexts) {
  ScratchDir root;
  const std::string good = root.file("good");
  Kg kg = make_graph(30);
  ASSERT_TRUE(save_with(kg, good, bucketed()));
  auto edge_toc = families::edgestore::Toc::load(good + "/edges/toc.bin");
  ASSERT_TRUE(edge_toc);
  // The search ends because make_graph gives each file edges, so some bucket has rows.
  uint32_t busy = 0;  // a bucket with edges
  while ((*edge_toc)[busy].rows == 0) ++busy;
  const std::string busy_slab = "/edges/" + kg::bucket_file_name(busy, ".bin");
  // Changes the busy slab and rewrites its TOC row to match, so that only
  // the change itself is wrong.
  auto rewrite_slab = [&](const std::string& d, auto mutate) {
    auto b = read_bytes(d + busy_slab);
    mutate(b);
    write_bytes(d + busy_slab, b);
    auto rows = *families::edgestore::Toc::load(d + "/edges/toc.bin");
    rows[busy].bytes = b.size();
    rows[busy].hash = util::xxh3_64(std::span<const uint8_t>(b));
    write_bytes(d + "/edges/toc.bin", families::encode_toc(families::kEdgesFamily, rows));
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    // {d} stands for the damaged copy, {slab} for the busy slab's path and {size} for a length
    // message of which only the form is checked.
    const char* want;
  } cases[] = {
      {"toc", [](const std::string& d) { write_bytes(d + "/nodes/toc.bin", {1, 2, 3}); },
       "corrupt segment: bucketed node store: {d}/nodes/toc.bin: 3 bytes, its records end at 20 or later"},
      {"grown toc",
       [](const std::string& d) { fs::resize_file(d + "/nodes/toc.bin", fs::file_size(d + "/nodes/toc.bin") + 4096); },
       "corrupt segment: bucketed node store: {d}/nodes/toc.bin: {size}"},
      {"long slab",
       [](const std::string& d) {
         // One byte too many is enough for the load to refuse the slab.
         auto b = read_bytes(d + "/nodes/0003.pseg");
         b.push_back(0);
         write_bytes(d + "/nodes/0003.pseg", b);
       },
       "corrupt segment: bucketed node store: {d}/nodes/0003.pseg: {size}"},
      {"long heap",
       [](const std::string& d) {
         auto b = read_bytes(d + "/nodes/0003.heap");
         b.push_back(0);
         write_bytes(d + "/nodes/0003.heap", b);
       },
       "corrupt segment: bucketed node store: {d}/nodes/0003.heap: {size}"},
      {"no edge toc", [](const std::string& d) { fs::remove(d + "/edges/toc.bin"); },
       "bucketed edge store: {d}/edges/toc.bin: No such file or directory (os error 2)"},
      {"edge slab bucket field",
       [&](const std::string& d) {
         auto b = read_bytes(d + busy_slab);
         // Byte 8 is the low byte of the slab's bucket number. The TOC row stays as it was, so the
         // mismatch with it is what gets reported.
         b[8] ^= 1;
         write_bytes(d + busy_slab, b);
         // Without its cache slab the bucket is read from the edge slab.
         fs::remove(d + "/graph/" + kg::bucket_file_name(busy, ".bin"));
       },
       "bucketed edge store: {d}{slab}: slab disagrees with TOC (mixed generation)"},
      {"edge target ordinal",
       [&](const std::string& d) {
         // Offset 32 is the first record's target ordinal: 20 for the header, 4 for the source and
         // 8 for the key. 1000 is more than the 120 nodes there are.
         rewrite_slab(d, [](std::vector<uint8_t>& b) { util::store_le<uint32_t>(b.data() + 32, 1000); });
       },
       "{d}{slab}: edge destination outside the node universe"},
      {"edge source ordinal",
       [&](const std::string& d) {
         // Offset 20 is the first record's source ordinal; 2^30 is far beyond the 120 nodes.
         rewrite_slab(d, [](std::vector<uint8_t>& b) { util::store_le<uint32_t>(b.data() + 20, 1u << 30); });
       },
       "{d}{slab}: edge endpoint beyond the node universe"},
      {"edge slab length",
       [&](const std::string& d) {
         // Five bytes are no whole record of 18. The TOC agrees with the new length, so the slab's
         // own row count is what exposes it.
         rewrite_slab(d, [](std::vector<uint8_t>& b) { b.resize(b.size() + 5); });
       },
       "bucketed edge store: {d}{slab}: slab length mismatch"},
      {"edge bucket count",
       [](const std::string& d) {
         auto rows = *families::edgestore::Toc::load(d + "/edges/toc.bin");
         // Leaves 8 rows against the node store's 16 buckets.
         rows.resize(8);
         write_bytes(d + "/edges/toc.bin", families::encode_toc(families::kEdgesFamily, rows));
       },
       "bucketed edge store: {d}/edges/toc.bin: bucket count disagrees with the node store"},
  };
  for (const auto& c : cases) {
    const std::string d = root.file(c.what);
    fs::copy(good, d, fs::copy_options::recursive);
    c.damage(d);
    auto r = load(d);
    ASSERT_FALSE(r) << c.what;
    // Each names the file it is about; a length that disagrees is told as
    // "<n> bytes, its <record> <m>".
    std::string want = c.want;
    if (auto at = want.find("{d}"); at != std::string::npos) want.replace(at, 3, d);
    if (auto at = want.find("{slab}"); at != std::string::npos) want.replace(at, 6, busy_slab);
    // Looked up after {d} is filled in, so `at` also fits the real message and the compared prefix
    // includes the file's path.
    if (auto at = want.find("{size}"); at != std::string::npos) {
      const std::string got = r.error().text();
      EXPECT_EQ(got.substr(0, at), want.substr(0, at)) << c.what;
      EXPECT_NE(got.find(" bytes, its "), std::string::npos) << got;
      continue;
    }
    EXPECT_EQ(r.error().text(), want) << c.what;
  }
  // Flat: graph.bin problems fail the load.
  const std::string flat = root.file("flat");
  ASSERT_TRUE(save_with(kg, flat, kg::SegmentLayout::flat()));
  auto b = read_bytes(flat + "/graph.bin");
  b[4] = 2;
  write_bytes(flat + "/graph.bin", b);
  auto r = load(flat);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), flat + "/graph.bin: unsupported graph file version");
  // The flat layout has no edge slabs to rebuild from, so a missing graph.bin fails the load here,
  // while a bucketed store writes it again.
  fs::remove(flat + "/graph.bin");
  EXPECT_FALSE(load(flat));
  // A valid file by itself, but for one node more than the node segment has.
  auto other = graph::Graph::from_parts(static_cast<uint32_t>(kg.node_count() + 1), {}, {}, {});
  ASSERT_TRUE(other->save(flat + "/graph.bin"));
  auto mixed = load(flat);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().text(),
            "corrupt segment: " + flat +
                ": graph and node segment describe different node universes (mixed index generation)");
  // A names index of another count is ignored.
  ASSERT_TRUE(save_with(kg, flat, kg::SegmentLayout::flat()));
  // One pair for a graph of 120 nodes.
  std::vector<std::pair<uint64_t, uint64_t>> one{{1, 0}};
  ASSERT_TRUE(kg::write_names_index_pairs(flat, one));
  auto loaded = load(flat);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_names_index());
  // Losing the index must not change an answer: the lookup still agrees with the graph that was
  // saved.
  EXPECT_EQ(loaded->nodes_named("m"), kg.nodes_named("m"));
}

TEST(KgStoreTest, ResolveIndexDir) {
  ScratchDir dir;
  fs::create_directories(dir.file("gen/abc"));
  // Trailing white space, an inner "." and doubled or trailing slashes are tolerated. An absolute
  // path, "..", a leading "./", blank text, bytes that are not UTF-8 or a missing directory make
  // the result fall back to the directory itself.
  struct Case {
    std::string current;
    bool to_gen;
  } cases[] = {{"gen/abc\n  \n", true}, {"gen/./abc", true},  {"gen//abc/", true},
               {"gen/nope", false},      {"/abs/gen", false},  {"gen/../gen/abc", false},
               {"./gen/abc", false},     {"  \n", false},      {"\xff\xfe", false}};
  for (const auto& c : cases) {
    testing_util::write_text(dir.file("CURRENT"), c.current);
    const std::string got = kg::resolve_index_dir(dir.path());
    if (c.to_gen) {
      EXPECT_NE(got, dir.path()) << c.current;
      // Compares the directories rather than their spelling, as gen/./abc and gen/abc are the same
      // place.
      EXPECT_TRUE(fs::equivalent(got, dir.file("gen/abc"))) << c.current;
    } else {
      EXPECT_EQ(got, dir.path()) << c.current;
    }
  }
  fs::remove(dir.file("CURRENT"));
  EXPECT_EQ(kg::resolve_index_dir(dir.path()), dir.path());
  // Loading through CURRENT.
  Kg kg = make_graph(5);
  ASSERT_TRUE(save_with(kg, dir.file("gen/abc"), bucketed()));
  testing_util::write_text(dir.file("CURRENT"), "gen/abc\n");
  auto loaded = load(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->node_count(), kg.node_count());
}

// Every CURRENT that is not a regular file naming an existing generation is
// damaged, found so without following a link or blocking, and a load of
// the directory fails at once naming CURRENT.
TEST(KgStoreTest, DamagedCurrentKinds) {
  ScratchDir dir;
  // The generation has to exist before the loop, as the good case loads it.
  ASSERT_TRUE(save_with(make_graph(5), dir.file("gen/abc"), bucketed()));
  using State = kg::CurrentFile::State;
  const std::string cur = dir.file("CURRENT");
  // The oversize text has 5007 bytes and would name gen/abc once its newlines were trimmed, so the
  // size decides first. The NUL text is given its length of 9, or the string would end before the
  // NUL.
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string reason;  // "" when CURRENT names gen/abc
  } cases[] = {
      {"good", [&] { testing_util::write_text(cur, "gen/abc\n"); }, ""},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(cur.c_str(), 0600), 0); }, "is a FIFO"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", cur); }, "is a symbolic link"},
      {"dangling link", [&] { fs::create_symlink(dir.file("none"), cur); }, "is a symbolic link"},
      {"link loop", [&] { fs::create_symlink(cur, cur); }, "is a symbolic link"},
      {"directory", [&] { fs::create_directory(cur); }, "is a directory"},
      {"NUL", [&] { testing_util::write_text(cur, std::string("gen/abc\0\n", 9)); },
       "holds no generation name (gen/<id>)"},
      {"oversize", [&] { testing_util::write_text(cur, "gen/abc" + std::string(5000, '\n')); },
       "is larger than 4096 bytes"},
      {"below a generation", [&] { testing_util::write_text(cur, "gen/abc/nodes\n"); },
       "holds no generation name (gen/<id>)"},
      {"missing generation", [&] { testing_util::write_text(cur, "gen/abd\n"); },
       "names gen/abd, which is no generation directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes a link itself, not its target, and an empty directory too. mkfifo and create_symlink
    // fail on a name that exists, so it has to be free again.
    fs::remove(cur);
    c.make();
    const kg::CurrentFile got = kg::read_current(dir.path());
    if (c.reason.empty()) {
      EXPECT_EQ(got.state, State::Names);
      EXPECT_TRUE(load(dir.path()).ok());
      continue;
    }
    EXPECT_EQ(got.state, State::Damaged);
    EXPECT_EQ(got.reason, c.reason);
    // The path lookup falls back without a word, so the damage shows only through read_current and
    // load.
    EXPECT_EQ(kg::resolve_index_dir(dir.path()), dir.path());
    auto loaded = load(dir.path());
    ASSERT_FALSE(loaded.ok());
    // rfind with position 0 returning 0 means "starts with"; what follows the reason is left open.
    EXPECT_EQ(loaded.error().text().rfind(cur + ": " + c.reason + ": ", 0), 0u) << loaded.error().text();
  }
  // No CURRENT: a directory without a node store at its top is no index,
  // and says so naming CURRENT; a generation directory is read as itself.
  fs::remove(cur);
  EXPECT_EQ(kg::read_current(dir.path()).state, State::Missing);
  auto none = load(dir.path());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), cur + ": No such file or directory (os error 2)");
  EXPECT_TRUE(load(dir.file("gen/abc")).ok());
}

// Child of the concurrent-rewrite test: loads the directory named by
// PELNAR_KG_CHILD_DIR many times.
TEST(KgStoreChild, DISABLED_Load) {
  // The DISABLED_ prefix keeps this out of ordinary runs; the parent test starts it by name and
  // sets the variable.
  const char* d = std::getenv("PELNAR_KG_CHILD_DIR");
  ASSERT_NE(d, nullptr);
  for (int i = 0; i < 20; ++i) {
    // Makes the cache stale in every round, so each load has to rewrite it. If the other process
    // has already removed the file, remove just returns false.
    fs::remove(std::string(d) + "/graph.stamp");
    auto r = load(d);
    ASSERT_TRUE(r) << r.error().text();
  }
}

TEST(KgStoreTest, TwoProcessesRewriteOneStaleCache) {
  ScratchDir dir;
  Kg kg = make_graph(60);
  ASSERT_TRUE(save_with(kg, dir.path(), bucketed()));
  write_single_file_cache(kg, dir.path());
  // Taken before the children start, as the reference for what they write.
  const auto bin = read_bytes(dir.file("graph.bin"));
  ASSERT_FALSE(bin.empty());
  const auto stamp = read_bytes(dir.file("graph.stamp"));
  std::vector<std::string> env = testing_util::environment();
  env.push_back("PELNAR_KG_CHILD_DIR=" + dir.path());
  pid_t pids[2];
  for (auto& pid : pids) {
    // Both children are started before either is waited for, so that their rewrites can overlap.
    pid = testing_util::spawn_child_test("KgStoreChild.DISABLED_Load", env);
    ASSERT_GT(pid, 0);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A failed check in a child reaches this process only as a nonzero exit status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto loaded = load(dir.path());
  ASSERT_TRUE(loaded);
  expect_same_graph(kg, *loaded);
  // Whichever child wrote last, the files must be the original bytes and not a mixture of two
  // writers.
  EXPECT_EQ(read_bytes(dir.file("graph.bin")), bin);
  EXPECT_EQ(read_bytes(dir.file("graph.stamp")), stamp);
}

}  // namespace
}  // namespace pelnar::kgstore
