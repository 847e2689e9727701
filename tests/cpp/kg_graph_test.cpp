/*
 * Exercises the graph store end to end: a KgWriter collects files, definitions and edges, sealing
 * turns it into a Kg, and the tests query that Kg or the files derived from it. Node ids are row
 * numbers given out in insertion order, so expected values are literal ids that depend on the
 * order of the ingest calls. Sealing consumes the writer, so edges must be added first. Later
 * tests cover the names index, the byte format of the node table of contents, and the mapping from
 * a row to a file key and an offset within that file. That mapping needs files to be inserted in
 * ascending bucket order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "graph/edge_type.h"
#include "kg/kg.h"
#include "kg/names_index.h"
#include "kg/nodes_toc.h"
#include "kg/writer.h"
#include "kg_test_util.h"
#include "storage_test_util.h"
#include "test_util.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::kg {
namespace {

using graph::EdgeType;
using graph::edge_word;
using outline::SymbolType;
using test::item;
using test::Item;
using test::member;

// Reports a failed seal with ADD_FAILURE because gtest's fatal assertions need a function that
// returns void, and this one returns the graph.
Kg seal_or_die(KgWriter w) {
  auto kg = KgWriter::seal(std::move(w));
  if (!kg) ADD_FAILURE() << kg.error().message();
  return std::move(kg).value();
}

// File a.py (0): class C (1) with method m (2) and field f (3); function g (4).
// File b.py (5): function run (6), function run(x) (7), Run (8).
Kg small_graph() {
  KgWriter w = KgWriter::new_in_memory();
  w.ingest_file_with_spans(
      "a.py",
      std::vector<Item>{item("C", SymbolType::Class, "",
                             {member("m", SymbolType::Method, "(self)", true),
                              member("f", SymbolType::Field)},
                             0, 40),
                        item("g", SymbolType::Function, "()", {}, 41, 60)});
  w.forget_identity_scope();
  w.ingest_file_with_spans("b.py", std::vector<Item>{item("run", SymbolType::Function),
                                                      item("run", SymbolType::Function, "(x)"),
                                                      item("Run", SymbolType::Class)});
  // The ids here are the rows listed above the function, so adding or moving an outline item
  // shifts them. An edge word packs the edge type together with a confidence, here 90.
  w.add_edge(4, 2, edge_word(EdgeType::Calls, 90));
  w.add_edge(6, 2, edge_word(EdgeType::Calls, 100));
  w.add_edge(6, 4, edge_word(EdgeType::Calls, 90));
  // Repeats the previous edge on purpose: the adjacency lists must keep both copies, while the
  // confidence lists merge repeats.
  w.add_edge(6, 4, edge_word(EdgeType::Calls, 90));
  w.add_edge(6, 8, edge_word(EdgeType::References, 50));
  // Closes the loop 4 -> 2 -> 4, which gives m and g a component size of 2.
  w.add_edge(2, 4, edge_word(EdgeType::Calls, 80));
  return seal_or_die(std::move(w));
}

TEST(KgSealTest, SealedGraphHasFourteenColumnsAndAdjacency) {
  Kg kg = small_graph();
  ASSERT_EQ(kg.node_count(), 9u);
  ASSERT_EQ(kg.segments().size(), 1u);
  const auto& seg = kg.segments()[0];
  ASSERT_EQ(seg.column_count(), 14u);
  for (size_t i = 0; i < 14; ++i) {
    // Columns carry the hash of their name rather than the text, and their order must match
    // kNodeColumnNames.
    EXPECT_EQ(seg.columns()[i].name_hash, util::xxh3_64(std::string_view(kNodeColumnNames[i])));
  }
  EXPECT_EQ(kg.segment_bases(), (std::vector<SegmentBase>{{0, 9, 0}}));
  auto scc = kg.node_columns()[0].scc_size;
  ASSERT_TRUE(scc);
  EXPECT_EQ(scc->u32_at(2), 2u);  // m and g call each other
  EXPECT_EQ(scc->u32_at(4), 2u);
  // run calls into the loop, but nothing in the loop leads back to it, so it stays a component of
  // one.
  EXPECT_EQ(scc->u32_at(6), 1u);
  // Incoming edges listed by ascending source.
  auto in4 = kg.graph().reverse().neighbours(4);
  // Source 0 is the containment edge from a.py, which ingesting added by itself; 2 is the call
  // from m, and the two 6s are the repeated call from run.
  EXPECT_EQ(std::vector<uint32_t>(in4.begin(), in4.end()), (std::vector<uint32_t>{0, 2, 6, 6}));
  auto out6 = kg.graph_out_targets(6);
  EXPECT_EQ(std::vector<uint32_t>(out6.begin(), out6.end()), (std::vector<uint32_t>{2, 4, 4, 8}));
  // Edge types run parallel to the targets, so index 3 belongs to target 8, the References edge.
  EXPECT_EQ(graph::edge_word_type(kg.graph_out_edge_types(6)[3]), EdgeType::References);
}

TEST(KgSealTest, EmptyWriterSealsEmpty) {
  Kg kg = seal_or_die(KgWriter::new_in_memory());
  EXPECT_EQ(kg.node_count(), 0u);
  // A graph without nodes still has one segment with the full set of columns, so readers need no
  // special case for it.
  EXPECT_EQ(kg.segments()[0].column_count(), 14u);
  EXPECT_EQ(kg.graph().edge_count(), 0u);
  EXPECT_FALSE(kg.node(0));
  EXPECT_TRUE(kg.nodes_named("").empty());
}

TEST(KgQueryTest, NodeRecordsAndContainers) {
  Kg kg = small_graph();
  auto m = kg.node(2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "m");
  EXPECT_EQ(m->path, "a.py");
  EXPECT_EQ(m->signature, "(self)");
  EXPECT_EQ(m->kind, SymbolKind::Method);
  EXPECT_TRUE(m->exported);
  ASSERT_TRUE(m->eid);
  // The identity covers the path and the qualified name, with byte 0x1f between name and
  // signature. The hex escape ends at the parenthesis; a signature starting with a hex digit would
  // be swallowed into it.
  EXPECT_EQ(*m->eid, entity_id(identity_digest("a.py", "C.m\x1f(self)")));
  // The signature is hashed twice, once inside the qualified name and once as its own piece.
  EXPECT_EQ(m->content_hash, content_hash({"C.m\x1f(self)", "(self)"}));
  auto c = kg.node(1);
  EXPECT_EQ(c->span_start, 0u);
  EXPECT_EQ(c->span_end, 40u);
  EXPECT_EQ(kg.container_of(2), 1u);  // has_method from C, not the calls edge from g
  EXPECT_EQ(kg.container_of(3), 1u);
  EXPECT_EQ(kg.container_of(1), 0u);
  // A file has no container, and this must differ from the answer 0 above, since 0 is a valid node
  // id.
  EXPECT_EQ(kg.container_of(0), std::nullopt);
  EXPECT_EQ(kg.node(9), std::nullopt);
  // The largest 64-bit id must fail as well, so a bounds check may not add to it first: one more
  // would wrap to 0.
  EXPECT_EQ(kg.node(~uint64_t{0}), std::nullopt);
  EXPECT_EQ(kg.node_path(7), "b.py");
}

TEST(KgQueryTest, DegreesAndConfidenceLists) {
  KgWriter w = KgWriter::new_in_memory();
  for (int i = 0; i < 10; ++i) w.define(Definition{"n", "n" + std::to_string(i), "p", "", 8});
  // These raw type values each get their own source, 1 to 6, and all point at node 0. Three of the
  // six edges count as referential.
  const uint8_t types[] = {1, 1, 7, 11, 13, 0};
  uint32_t source = 1;
  for (uint8_t t : types) w.add_edge(source++, 0, edge_word(EdgeType{t}, 10));
  w.add_edge(1, 9, edge_word(EdgeType::Calls, 90));
  w.add_edge(1, 4, edge_word(EdgeType::Calls, 100));
  w.add_edge(1, 9, edge_word(EdgeType::Calls, 90));
  Kg kg = seal_or_die(std::move(w));
  EXPECT_EQ(kg.in_degree_referential(0), 3u);
  using V = std::vector<std::pair<NodeId, uint8_t>>;
  // The list is ordered by target, not by insertion (9, 4, 9), and the repeated edge to 9 appears
  // once.
  EXPECT_EQ(kg.outgoing_with_confidence(1, EdgeType::Calls), (V{{0, 10}, {4, 100}, {9, 90}}));
  EXPECT_EQ(kg.incoming_with_confidence(0, EdgeType::Calls), (V{{1, 10}, {2, 10}}));
  EXPECT_EQ(kg.incoming_with_confidence(0, EdgeType::Imports), V{});
}

TEST(KgQueryTest, BadTextRangesFailTheRecordOnly) {
  // A hand-built segment whose signature offset runs past the heap and
  // that carries no span or eid columns.
  std::vector<uint8_t> kind{8, 40};
  // The heap is the 7 bytes "fooa.py": both rows take their name from 0..3 and their path from
  // 3..7. Row 1 places its signature at 6 with length 2, ending at 8, one byte past the heap.
  std::vector<uint32_t> name_off{0, 0}, name_len{3, 3}, path_off{3, 3}, path_len{4, 4},
      sig_off{0, 6}, sig_len{0, 2};
  std::vector<uint64_t> hash{1, 2};
  std::vector<uint8_t> flags{1, 0};
  std::vector<uint32_t> span_start{5, 6};
  segment::SegmentBuilder b(2);
  ASSERT_TRUE(b.push("kind", segment::ColumnType::Raw, 1, kind));
  ASSERT_TRUE(b.add_u32("name_off", name_off));
  ASSERT_TRUE(b.add_u32("name_len", name_len));
  ASSERT_TRUE(b.add_u32("path_off", path_off));
  ASSERT_TRUE(b.add_u32("path_len", path_len));
  ASSERT_TRUE(b.add_u32("sig_off", sig_off));
  ASSERT_TRUE(b.add_u32("sig_len", sig_len));
  ASSERT_TRUE(b.add_u64("content_hash", hash));
  ASSERT_TRUE(b.push("flags", segment::ColumnType::Raw, 1, flags));
  ASSERT_TRUE(b.add_u32("span_start", span_start));
  auto seg = segment::Segment::open_owned(*b.build());
  ASSERT_TRUE(seg);
  std::string heap = "fooa.py";
  auto g = graph::Graph::from_parts(2, {}, {}, {});
  auto kg = Kg::with_heap_column(std::move(*seg),
                                 mem::PodColumn<uint8_t>::owned({heap.begin(), heap.end()}),
                                 std::nullopt, std::move(*g), {{0, 2, 0}});
  ASSERT_TRUE(kg);
  auto n0 = kg->node(0);
  ASSERT_TRUE(n0);
  EXPECT_EQ(n0->span_start, 0u);  // span_start without span_end reads (0, 0)
  EXPECT_FALSE(n0->eid);
  EXPECT_FALSE(kg->node(1));       // signature past the heap
  // Reading the name alone does not touch the signature range, so row 1 still answers here
  // although its full record fails.
  EXPECT_EQ(kg->node_name(1), "foo");
  auto raw = kg->raw_node_rows();
  // Unlike node(), which treats the eid as optional, the raw rows need the eid columns, so the
  // whole call fails.
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().text(), "segment missing eid_lo");
}

TEST(KgQueryTest, AssemblyRefusals) {
  auto g = graph::Graph::from_parts(0, {}, {}, {});
  std::vector<segment::Segment> none;
  std::vector<mem::PodColumn<uint8_t>> one;
  // One heap slab against zero node segments: the two lists must pair up.
  one.push_back(mem::PodColumn<uint8_t>::owned({}));
  auto a = Kg::with_slabs(std::move(none), std::move(one), std::nullopt, std::nullopt,
                          std::move(*g), {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "corrupt segment: node slabs and heap slabs disagree");
  segment::SegmentBuilder b(0);
  // The segment has a single column and no rows; the required columns are checked even when there
  // is nothing to read.
  ASSERT_TRUE(b.add_u32("kind", std::vector<uint32_t>{}));
  auto seg = segment::Segment::open_owned(*b.build());
  auto g2 = graph::Graph::from_parts(0, {}, {}, {});
  auto c = Kg::with_heap_column(std::move(*seg), mem::PodColumn<uint8_t>::owned({}), std::nullopt,
                                std::move(*g2), {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "corrupt segment: node segment missing a required column");
}

TEST(KgNamesTest, IndexAndScanAgree) {
  testing_util::ScratchDir dir;
  Kg kg = small_graph();
  auto scan_run = kg.nodes_named("run");
  EXPECT_EQ(scan_run, (std::vector<NodeId>{6, 7}));
  ASSERT_TRUE(kg.write_names_index(dir.path()));
  auto bytes = testing_util::read_bytes(dir.file("names.idx"));
  // The layout is an 8-byte header (tag and row count) followed by 16 bytes per row, 152 in all
  // for nine rows. The nine sorted 8-byte keys come first as one block, not interleaved with the
  // rest.
  ASSERT_EQ(bytes.size(), 8u + 16 * 9);
  EXPECT_EQ(std::memcmp(bytes.data(), "1INP", 4), 0);
  EXPECT_EQ(util::load_le<uint32_t>(bytes.data() + 4), 9u);
  for (size_t i = 1; i < 9; ++i) {
    const uint64_t k0 = util::load_le<uint64_t>(bytes.data() + 8 + 8 * (i - 1));
    const uint64_t k1 = util::load_le<uint64_t>(bytes.data() + 8 + 8 * i);
    EXPECT_LE(k0, k1);
  }
  EXPECT_FALSE(open_names_index(dir.path(), 10));  // count differs: ignored
  auto idx = open_names_index(dir.path(), 9);
  ASSERT_TRUE(idx);
  // The index goes onto a second, identical graph so that kg stays without one and keeps answering
  // by scan as the reference.
  Kg indexed = small_graph();
  indexed.attach_names_index(std::move(*idx));
  for (const char* q : {"run", "Run", "C", "m", "a.py", "", "nothing", "b.py"}) {
    EXPECT_EQ(indexed.nodes_named(q), kg.nodes_named(q)) << q;
  }
}

TEST(KgNamesTest, RandomNamesMatchTheScan) {
  testing_util::ScratchDir dir;
  // The fixed seed matters: the second graph below replays the same sequence, and the index
  // written from the first graph fits it only if the names fall on the same rows.
  std::mt19937 rng(7);
  KgWriter w = KgWriter::new_in_memory();
  for (int i = 0; i < 3000; ++i) {
    std::string name = "n" + std::to_string(rng() % 300);
    w.define(Definition{name, "q" + std::to_string(i), "p.py", "", 8});
  }
  Kg kg = seal_or_die(std::move(w));
  ASSERT_TRUE(kg.write_names_index(dir.path()));
  Kg again = seal_or_die([] {
    std::mt19937 r(7);
    KgWriter w2 = KgWriter::new_in_memory();
    for (int i = 0; i < 3000; ++i) {
      std::string name = "n" + std::to_string(r() % 300);
      w2.define(Definition{name, "q" + std::to_string(i), "p.py", "", 8});
    }
    return w2;
  }());
  again.attach_names_index(*open_names_index(dir.path(), 3000));
  // The names drawn run from n0 to n299, so the steps at 301 and 308 ask for names that cannot
  // exist.
  for (int q = 0; q < 310; q += 7) {
    std::string name = "n" + std::to_string(q);
    EXPECT_EQ(again.nodes_named(name), kg.nodes_named(name)) << name;
  }
  std::vector<std::pair<uint64_t, uint64_t>> none;
  // An index without pairs replaces the earlier file and is just the 8-byte header, which must
  // still open for a count of 0.
  ASSERT_TRUE(write_names_index_pairs(dir.path(), none));
  EXPECT_EQ(testing_util::read_bytes(dir.file("names.idx")).size(), 8u);
  EXPECT_TRUE(open_names_index(dir.path(), 0));
}

// Builds tables that may be inconsistent: encode() writes them as given, leaving the checks to
// parse(). The values 1 to 4 are filler for the other bucket fields.
std::vector<uint8_t> toc_bytes(std::vector<uint32_t> bucket_rows, uint64_t total,
                               std::vector<FileRow> files) {
  NodesToc t;
  for (uint32_t r : bucket_rows) t.buckets.push_back({r, 1, 2, 3, 4});
  t.total_rows = total;
  t.files = std::move(files);
  return t.encode();
}

TEST(KgTocTest, ParseCases) {
  EXPECT_TRUE(NodesToc::parse(toc_bytes({2, 1}, 3, {{7, 0, 2}, {8, 2, 1}})));
  EXPECT_FALSE(NodesToc::parse(toc_bytes({2, 1}, 4, {})));             // sum one short
  // The rows do add up to the stated total here, so the range of the ids is the reason for
  // refusal.
  EXPECT_FALSE(NodesToc::parse(toc_bytes({0xffffffffu, 1}, 0x100000000ull, {})));  // past u32 ids
  EXPECT_FALSE(NodesToc::parse(toc_bytes({}, 0, {})));                 // zero buckets
  EXPECT_FALSE(NodesToc::parse(toc_bytes(std::vector<uint32_t>(4097, 0), 0, {})));
  EXPECT_TRUE(NodesToc::parse(toc_bytes(std::vector<uint32_t>(4096, 0), 0, {})));
  EXPECT_FALSE(NodesToc::parse(toc_bytes({3}, 3, {{7, 2, 1}, {8, 1, 1}})));  // out of order
  // A file table may leave rows uncovered: row 0 belongs to no file.
  EXPECT_TRUE(NodesToc::parse(toc_bytes({3}, 3, {{7, 1, 2}})));              // ends at total
  EXPECT_FALSE(NodesToc::parse(toc_bytes({3}, 3, {{7, 1, 3}})));
  auto b = toc_bytes({3}, 3, {{7, 0, 3}});
  b.push_back(9);  // trailing bytes are ignored
  EXPECT_TRUE(NodesToc::parse(b));
  // Removes the extra byte and the last byte of the file row.
  b.resize(b.size() - 2);  // a short file table
  EXPECT_FALSE(NodesToc::parse(b));
  auto huge = toc_bytes({0}, 0, {});
  // The file count sits after the 20-byte header and one 36-byte bucket. With 2^62 - 1 files of 20
  // bytes the table size wraps to 2^64 - 20, and adding the 64 bytes before it wraps again to 44,
  // which would seem to fit the 64-byte buffer.
  util::store_le<uint64_t>(huge.data() + 20 + 36, ~uint64_t{0} / 4);  // F x 20 overflows
  EXPECT_FALSE(NodesToc::parse(huge));
  auto bad = toc_bytes({0}, 0, {});
  bad[4] = 1;
  EXPECT_FALSE(NodesToc::parse(bad));
}

TEST(KgTocTest, GoldenBytesOfATinyToc) {
  NodesToc t;
  t.buckets.push_back({2, 0x10, 0x11, 0x12, 0x13});
  t.total_rows = 2;
  t.files.push_back({0xAABB, 0, 2});
  const auto bytes = t.encode();
  const std::string hex = testing_util::to_hex(bytes.data(), bytes.size());
  // Pins the little-endian layout: 20 header bytes, 36 per bucket, an 8-byte file count and 20 per
  // file, 84 bytes here.
  EXPECT_EQ(hex,
            "504e5443" "02000000" "01000000" "0200000000000000"
            "02000000" "1000000000000000" "1100000000000000" "1200000000000000"
            "1300000000000000"
            "0100000000000000"
            "bbaa000000000000" "0000000000000000" "02000000");
}

TEST(KgTocTest, NodeIdMapLocates) {
  // File 11 owns rows 0 and 1 and file 22 owns row 5. Rows 2 to 4 lie in a gap and row 6 is past
  // the end, so both lookups must give nothing there.
  NodeIdMap m = NodeIdMap::from_parts({0, 6}, {{11, 0, 2}, {22, 5, 1}});
  struct Case {
    uint32_t row;
    std::optional<NodeRef> want;
  } cases[] = {{0, NodeRef{11, 0}}, {1, NodeRef{11, 1}}, {3, std::nullopt},
               {5, NodeRef{22, 0}}, {6, std::nullopt},   {1000, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(m.locate(c.row), c.want) << c.row;
    EXPECT_EQ(m.locate_bulk(c.row), c.want) << c.row;
  }
  EXPECT_EQ(m.files_by_key().front().key, 11u);
  NodeIdMap empty = NodeIdMap::from_parts({}, {});
  EXPECT_FALSE(empty.locate(0));
  EXPECT_FALSE(empty.locate_bulk(0));
}

TEST(KgTocTest, BucketCountsAndMembers) {
  struct Case {
    uint64_t hint;
    uint32_t want;
  } cases[] = {{0, 16},     {1, 16},       {512, 16},      {513, 16},  {8192, 16},
               {8193, 32},  {2097152, 4096}, {3000000, 4096}, {~uint64_t{0}, 4096}};
  // The cases fit one bucket per 512 of the hint, rounded up to a power of two and held between 16
  // and 4096: 8192 gives 16, 8193 gives 32. The largest hint checks that the rounding does not
  // wrap.
  for (const auto& c : cases) EXPECT_EQ(bucket_count_for_hint(c.hint), c.want) << c.hint;
  EXPECT_EQ(bucket_file_name(7, ".pseg"), "0007.pseg");
  EXPECT_EQ(bucket_file_name(12345, ".heap"), "12345.heap");
  for (const char* yes : {"nodes/toc.bin", "nodes/12345.heap", "nodes/0007.pseg", "nodes/7.pseg"}) {
    EXPECT_TRUE(is_nodes_member(yes)) << yes;
  }
  for (const char* no : {"nodes/123456.pseg", "nodes/1a.pseg", "nodes/toc.bin.tmp", "nodes/.pseg",
                         "nodes/0007.bin", "edges/0007.pseg"}) {
    EXPECT_FALSE(is_nodes_member(no)) << no;
  }
}

// Paths whose FileKeys fall in the buckets asked for (16 buckets).
std::string path_in_bucket(uint32_t bucket, int salt = 0) {
  // Tries numbered names until the low four bits of the key match. The bucket must be below 16, or
  // no name ever matches and the loop does not end. Different salts give different paths within
  // one bucket.
  for (int i = 0;; ++i) {
    std::string p = "f" + std::to_string(salt) + "_" + std::to_string(i) + ".py";
    if ((FileKey::of(p) & 15) == bucket) return p;
  }
}

TEST(KgTocTest, BucketBoundsAndCanonicalOrder) {
  KgWriter w = KgWriter::new_in_memory();
  const std::string a = path_in_bucket(3), b = path_in_bucket(3, 1), c = path_in_bucket(9);
  for (const auto& p : {a, b, c}) {
    w.forget_identity_scope();
    // The files are stored under /root/, yet the keys expected below come from the bare path, so
    // the root passed to bucket_bounds must be stripped before hashing.
    w.ingest_file_with_spans("/root/" + p, std::vector<Item>{item("f", SymbolType::Function)});
  }
  Kg kg = seal_or_die(std::move(w));
  auto bb = kg.bucket_bounds("/root", 0);
  ASSERT_TRUE(bb) << bb.error().text();
  EXPECT_EQ(bb->bucket_count, 16u);
  // Entry i is the first row of bucket i and entry 16 is the total. Each file takes two rows,
  // itself and f, so bucket 3 holds rows 0 to 4 and bucket 9 rows 4 to 6, ends excluded; empty
  // buckets have equal neighbours.
  std::vector<uint64_t> want(17, 6);
  for (int i = 0; i <= 3; ++i) want[i] = 0;
  for (int i = 4; i <= 9; ++i) want[i] = 4;
  EXPECT_EQ(bb->bounds, want);
  EXPECT_EQ(bb->files, (std::vector<FileRow>{{FileKey::of(a), 0, 2}, {FileKey::of(b), 2, 2},
                                             {FileKey::of(c), 4, 2}}));
  auto map = kg.node_id_map(SegmentLayout::bucketed("/root", std::nullopt, 0));
  ASSERT_TRUE(map);
  // The result is nested: the outer level says whether the call succeeded, the inner one whether
  // there is a map. A flat layout succeeds without a map.
  ASSERT_TRUE(*map);
  EXPECT_EQ((*map)->locate_bulk(5), (NodeRef{FileKey::of(c), 1}));
  EXPECT_FALSE(*kg.node_id_map(SegmentLayout::flat()));

  KgWriter w2 = KgWriter::new_in_memory();
  // Bucket 1 after bucket 2 breaks the ascending order. The files have no items, so their own rows
  // are enough to cause the refusal.
  for (uint32_t bucket : {0u, 2u, 1u}) {
    w2.forget_identity_scope();
    w2.ingest_file_with_spans(path_in_bucket(bucket), std::vector<Item>{});
  }
  auto refused = seal_or_die(std::move(w2)).bucket_bounds("", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "graph is not sealed in bucket-major canonical order \xE2\x80\x94 bucketed save refused");
}

// The writer answers the node id map before the seal; the seal keeps the
// rows where they are, so both maps (or both refusals) agree.
TEST(KgTocTest, WriterIdMapEqualsTheSealedGraphs) {
  struct Case {
    const char* name;
    std::vector<uint32_t> buckets;  // of each file, in row order
    std::vector<size_t> items;      // outline items per file
    uint64_t hint;
  } cases[] = {
      {"no files", {}, {}, 0},
      {"one file without items", {5}, {0}, 0},
      {"gaps and a shared bucket", {0, 3, 3, 9, 15}, {2, 0, 1, 3, 1}, 0},
      {"out of bucket order", {0, 2, 1}, {1, 1, 1}, 0},
      {"a hint of more buckets", {1, 4}, {1, 2}, 20000},
  };
  for (const Case& c : cases) {
    // Builds the same writer afresh on each call, because sealing uses one up and the flat check
    // at the end needs another.
    auto make = [&] {
      KgWriter w = KgWriter::new_in_memory();
      for (size_t f = 0; f < c.buckets.size(); ++f) {
        w.forget_identity_scope();
        std::vector<Item> items;
        for (size_t i = 0; i < c.items[f]; ++i) items.push_back(item("f" + std::to_string(i), SymbolType::Function));
        // The file's position serves as the salt, so the two files sharing bucket 3 get different
        // paths.
        w.ingest_file_with_spans("/root/" + path_in_bucket(c.buckets[f], static_cast<int>(f)), items);
      }
      return w;
    };
    // A hint of 20000 asks for more than 16 buckets, while path_in_bucket fixes just the low four
    // key bits. That case therefore compares the two outcomes without assuming which one occurs.
    const auto layout = SegmentLayout::bucketed("/root", std::nullopt, c.hint);
    KgWriter w = make();
    // Must come before the seal, which moves the writer away.
    auto early = w.node_id_map(layout);
    auto sealed = seal_or_die(std::move(w)).node_id_map(layout);
    ASSERT_EQ(early.ok(), sealed.ok()) << c.name;
    // Both sides refused, so the messages must match and there is no map to compare.
    if (!sealed) {
      EXPECT_EQ(early.error().text(), sealed.error().text()) << c.name;
      continue;
    }
    ASSERT_TRUE(*early && *sealed) << c.name;
    EXPECT_EQ((*early)->bases(), (*sealed)->bases()) << c.name;
    EXPECT_EQ((*early)->files(), (*sealed)->files()) << c.name;
    EXPECT_FALSE(*make().node_id_map(SegmentLayout::flat())) << c.name;
  }
}

}  // namespace
}  // namespace pelnar::kg
