// The evidence family (bucketed and flat) and the evidence store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "families/evidence.h"
#include "families/evidence_store.h"
#include "families/node_map.h"
#include "families/usagestore.h"
#include "kg/nodes_toc.h"
#include "storage_test_util.h"
#include "util/hash.h"

namespace pelnar::families::evidence {
namespace {

using testing_util::read_bytes;
using testing_util::ScratchDir;
using testing_util::to_hex;
using testing_util::write_bytes;

// Two calls on the same inode number mean two names of one file, which is how the tests tell a
// hard link from a rewritten copy. A failed stat gives 0, so two missing files would also compare
// equal.
uint64_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Buckets: 0 = nodes 0..2 (file 100), 1 empty, 2 = nodes 3..4 (file 200),
// 3 = nodes 5..7 (file 300).
std::shared_ptr<const TableNodeMap> four_buckets() {
  // Bucket b holds the nodes from bases[b] up to but not including bases[b + 1], so the repeated 3
  // makes bucket 1 empty and the last base, 8, is the node count. Each FileRows is key, first
  // node, count: node 6 is row 1 of file 300, as 6 - 5 = 1.
  return std::make_shared<TableNodeMap>(std::vector<uint64_t>{0, 3, 3, 5, 8},
                                        std::vector<FileRows>{{100, 0, 3}, {200, 3, 2}, {300, 5, 3}});
}

// Hands out the same map whatever generation path it is asked for. A null map is passed on as it
// is, standing for a generation whose nodes cannot be loaded.
NodeMapLoader loader(std::shared_ptr<const NodeMap> map) {
  return [map](const std::string&) { return map; };
}

// The member count is left at its default, so a test that wants members must set both `members`
// and `member_count`.
EvidenceRow resolved(uint32_t source, uint32_t target, uint32_t name) {
  EvidenceRow r;
  r.source = source;
  r.target = target;
  r.name_hash = name;
  r.candidates = 1;
  r.span = {5, 9};
  r.edge_type = 1;
  r.via = 3;
  r.confidence = 90;
  return r;
}

// The target is never set and stays at the default, which is stored as no node. Zero candidates
// make the row external; one or more make it masked.
EvidenceRow unresolved(uint32_t source, uint32_t name, uint32_t candidates) {
  EvidenceRow r;
  r.source = source;
  r.name_hash = name;
  r.candidates = candidates;
  r.span = {1, 2};
  r.edge_type = 1;
  r.target_kind = candidates == 0 ? kTargetExternal : kTargetMasked;
  return r;
}

std::string slab(const std::string& gen, uint32_t b) {
  return slab_path(gen, kEvidenceFamily, b);
}

TEST(FamiliesEvidence, GoldenSlabsAndRoundTrip) {
  ScratchDir dir;
  auto map = four_buckets();
  // Source 3 is the first node of bucket 2, so its local number is 0; target 6 is stored as file
  // 300, row 1.
  EvidenceRow a = resolved(3, 6, 0x11);
  a.candidates = 2;
  // One real member and one no-node member, so both encodings of a member reach the slab: 7
  // becomes (300, 2), the other all ones.
  a.members = {7, kNoNodeId};
  a.member_count = 2;
  // Given first, stored last: no target sorts after a target.
  std::vector<EvidenceRow> rows{unresolved(3, 0x22, 0), a};
  // The save gets the rows out of order and must sort them itself.
  auto saved = save(dir.path(), rows, map.get());
  ASSERT_TRUE(saved.ok()) << saved.error().message();

  const auto b2 = read_bytes(slab(dir.path(), 2));
  // The header is 28 bytes: magic, version, bucket, row count, member count. A row takes 42 bytes
  // and a member 12, so this slab has 28 + 2 * 42 + 2 * 12 = 136. The first-member field is a
  // running total: row b has no members of its own but still holds 2, the count before it.
  EXPECT_EQ(to_hex(b2.data(), b2.size()),
            "50455642" "03000000" "02000000" "0200000000000000" "0200000000000000"
            // row a: local 0, target (300, 1), name, edge 1, via 3, conf 90,
            // kind 0, 2 members, candidates 2, span 5..9, first member 0
            "00000000" "2c01000000000000" "01000000" "11000000" "0100" "03" "5a" "00" "02"
            "02000000" "05000000" "09000000" "00000000"
            // row b: no-node target, kind 1, first member 2
            "00000000" "ffffffffffffffff" "ffffffff" "22000000" "0100" "00" "00" "01" "00"
            "00000000" "01000000" "02000000" "02000000"
            // members: (300, 2) and the no-node pair
            "2c01000000000000" "02000000" "ffffffffffffffff" "ffffffff");
  const auto b1 = read_bytes(slab(dir.path(), 1));
  EXPECT_EQ(to_hex(b1.data(), b1.size()),
            "50455642" "03000000" "01000000" "0000000000000000" "0000000000000000");
  auto toc = EvidenceToc::load(toc_path(dir.path(), kEvidenceFamily));
  ASSERT_TRUE(toc.has_value());
  // The fields are rows, members, slab length and slab hash. An empty bucket still has a slab,
  // made of the 28-byte header alone, and its hash is recorded too.
  EXPECT_EQ((*toc)[1], (TocRow{0, 0, 28, util::xxh3_64(b1)}));
  EXPECT_EQ((*toc)[2], (TocRow{2, 2, b2.size(), util::xxh3_64(b2)}));

  // The usage family follows: (name hash, file key of the source).
  auto usage = usagestore::UsageStore::open(dir.path());
  ASSERT_TRUE(usage.has_value());
  // Both rows start at node 3, which lies in file 200, so both names lead there. File 300, where
  // the target of row a lies, is not listed.
  EXPECT_EQ(usage->files_of(0x11), (std::vector<uint64_t>{200}));
  EXPECT_EQ(usage->files_of(0x22), (std::vector<uint64_t>{200}));

  auto store = EvidenceStore::open(dir.path(), loader(map));
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store->bucketed());
  EXPECT_EQ(store->total_rows(), 2u);
  auto from = store->edges_from(3);
  ASSERT_EQ(from.size(), 2u);
  // Rows come back in stored order, so `a` is first although it was given second.
  EXPECT_EQ(from[0], a);
  EXPECT_EQ(from[1], rows[0]);
  EXPECT_EQ(from[1].target_kind, kTargetExternal);
  EXPECT_TRUE(store->edges_from(4).empty());
  EXPECT_EQ(store->rows_of_bucket(2).size(), 2u);
  EXPECT_TRUE(store->rows_of_bucket(1).empty());
  // Bucket 9 is past the four that exist; asking for it gives an empty list, like an empty bucket.
  EXPECT_TRUE(store->rows_of_bucket(9).empty());
}

TEST(FamiliesEvidence, CanonicalOrderKeepsEqualRowsAndPutsShorterMembersFirst) {
  // The two rows differ only in their members, so the order between them rests on the member list
  // alone.
  EvidenceRow one = resolved(1, 2, 3), two = one;
  one.members = {4};
  one.member_count = 1;
  two.members = {4, 5};
  two.member_count = 2;
  std::vector<EvidenceRow> rows{two, one, one};
  // [4] is a prefix of [4, 5] and so sorts first; the repeated row must survive, since sorting
  // does not remove duplicates.
  sort_canonical(rows);
  EXPECT_EQ(rows, (std::vector<EvidenceRow>{one, one, two}));
  EvidenceRow masked = unresolved(1, 3, 4);
  EXPECT_EQ(masked.target_kind, kTargetMasked);
  EXPECT_TRUE(canonical_less(one, masked));  // a target sorts before none
}

TEST(FamiliesEvidence, SaveErrors) {
  auto map = four_buckets();
  // A single base bounds no bucket at all, so a bucketed save has nowhere to put a row.
  TableNodeMap no_bases({0}, {});
  // Its first base is 2, which leaves nodes 0 and 1 below every bucket; the case using it has
  // source 1.
  TableNodeMap late({2, 8}, {{100, 0, 8}});
  EvidenceRow nine = resolved(1, 2, 3);
  nine.member_count = 9;
  EvidenceRow far_member = resolved(1, 2, 3);
  // Ids run from 0 to 7 here, so 8 is the smallest member id that must be refused.
  far_member.members = {8};
  far_member.member_count = 1;
  struct Case {
    const NodeMap* map;
    EvidenceRow row;
    const char* text;
  };
  // The row with nine members appears with a map and without one, because the limit holds for the
  // flat layout as well. Source, target and member ids are each tried outside the node range, and
  // a bad source has its own message.
  const Case cases[] = {
      {&no_bases, resolved(0, 1, 1), "bucketed evidence requires node bases"},
      {&late, resolved(1, 3, 1), "evidence row below its bucket base"},
      {map.get(), resolved(8, 1, 1), "evidence row beyond the node id space"},
      {map.get(), resolved(1, 9, 1), "evidence id outside the node universe"},
      {map.get(), far_member, "evidence id outside the node universe"},
      {map.get(), nine, "evidence row has more than 8 members"},
      {nullptr, nine, "evidence row has more than 8 members"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    auto r = save(dir.path(), {c.row}, c.map);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(FamiliesEvidence, PackedRowsSaveTheSameFilesAsFullRows) {
  // Rows over few values, so that many tie on every field but their
  // members (one a prefix of another, the no-node id among them), and
  // some repeat whole; every target kind and the widest packed fields.
  std::mt19937 rng(44);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::vector<EvidenceRow> rows;
  for (int i = 0; i < 3000; ++i) {
    EvidenceRow r;
    r.source = pick(8);
    // A third of the rows get no target; the rest draw again from 0 to 2.
    r.target = pick(3) == 0 ? kNoNodeId : pick(3);
    r.name_hash = pick(2) == 0 ? 0xFFFFFFFFu : 1;
    r.candidates = pick(2);
    r.span = {pick(2), pick(2)};
    r.member_count = static_cast<uint8_t>(pick(kMaxMembers + 1));
    for (uint32_t m = 0; m < r.member_count; ++m) r.members[m] = pick(4) == 0 ? kNoNodeId : pick(8);
    // Either 0 or 0xFF, the largest edge type the packed form takes; 0x100 is refused by push.
    r.edge_type = static_cast<uint16_t>(pick(2) * 0xFF);
    r.via = static_cast<uint8_t>(pick(2) * 0xFF);
    r.confidence = static_cast<uint8_t>(pick(2) * 100);
    // Drawn apart from the target, so a row may pair a real target with any of the three kinds.
    // The save must carry such a pair through unchanged.
    r.target_kind = static_cast<uint8_t>(pick(3));
    rows.push_back(r);
    // Whole duplicates must be kept by both ways of saving, so about one row in five is added
    // twice.
    if (pick(5) == 0) rows.push_back(r);
  }
  auto map = four_buckets();
  // A null map selects the flat layout. The casts give both list elements one type, which the
  // braced list needs.
  for (const NodeMap* nodes : {static_cast<const NodeMap*>(map.get()), static_cast<const NodeMap*>(nullptr)}) {
    SCOPED_TRACE(nodes ? "bucketed" : "flat");
    ScratchDir full, packed_dir;
    ASSERT_TRUE(save(full.path(), rows, nodes).ok());
    std::vector<EvidenceRow> shuffled = rows;
    // The packed save gets another input order than the full one, so equal files show that the
    // result depends on the set of rows and not on how they arrived.
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    PackedEvidence packed;
    for (const EvidenceRow& r : shuffled) ASSERT_TRUE(packed.push(r));
    // Before the save, row(i) gives rows back in the order they were pushed, with their members
    // restored.
    for (size_t i = 0; i < shuffled.size(); ++i) ASSERT_EQ(packed.row(i), shuffled[i]);
    // The rows are moved into the save, which is why `packed` is built anew for each layout.
    auto saved = save_packed(packed_dir.path(), std::move(packed), nodes);
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    EXPECT_EQ(testing_util::files_under(packed_dir.path()), testing_util::files_under(full.path()));
  }
}

TEST(FamiliesEvidence, RowsOutsideThePackedFormAreRefused) {
  EvidenceRow wide = resolved(1, 2, 3);
  // One more than 0xFF, the widest edge type that push accepts.
  wide.edge_type = 0x100;
  EvidenceRow kind = resolved(1, 2, 3);
  kind.target_kind = 16;
  EvidenceRow many = resolved(1, 2, 3);
  many.member_count = kMaxMembers + 1;
  PackedEvidence packed;
  // Each row breaks one limit only: edge type, target kind or member count. A refused push must
  // leave nothing behind, neither a row nor members in the shared pool, or later rows would be
  // affected.
  for (const EvidenceRow& r : {wide, kind, many}) EXPECT_FALSE(packed.push(r));
  EXPECT_TRUE(packed.empty());
  EXPECT_TRUE(packed.members.empty());

  // Members past the pool fail the save instead of being read.
  ScratchDir dir;
  EvidenceRow two = resolved(1, 2, 3);
  two.members = {4, 5};
  two.member_count = 2;
  ASSERT_TRUE(packed.push(two));
  // The row still claims two members while the pool now holds one.
  packed.members.pop_back();
  auto saved = save_packed(dir.path(), std::move(packed), nullptr);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "evidence row's members run past their pool");
}

TEST(FamiliesEvidence, FlatFileInChunksOfSixtyFiveThousand) {
  std::vector<EvidenceRow> rows;
  // 65537 is one full chunk of 65536 rows plus a single row, the smallest input that crosses into
  // a second chunk.
  for (uint32_t i = 0; i < 65537; ++i) {
    EvidenceRow r = resolved(i, i + 1, i);
    // Member counts cycle through 0, 1 and 2, so a row's place in the pool cannot be worked out
    // from its index alone.
    r.member_count = static_cast<uint8_t>(i % 3);
    r.members = {i, i + 1};
    rows.push_back(r);
  }
  auto bytes = encode_flat(rows);
  ASSERT_TRUE(bytes.ok());
  uint64_t first_chunk = 0;
  // The 65536 rows hold 65535 members: 21845 full cycles of 0 + 1 + 2, then a row with none. The
  // last row adds one, as 65536 % 3 = 1, which makes the pool 65536.
  for (size_t i = 0; i < 65536; ++i) first_chunk += rows[i].member_count;
  const uint64_t pool = first_chunk + rows[65536].member_count;
  // A flat file is a 24-byte header, 36 bytes for each row and 4 for each member. Members are
  // plain node ids here, not the 12-byte file and row pairs of a slab.
  ASSERT_EQ(bytes->size(), 24 + 36 * 65537 + 4 * pool);
  // The row count 65537 is 0x10001, stored with its low byte first. The pool count in the last 8
  // bytes is checked by value below.
  EXPECT_EQ(to_hex(bytes->data(), 24), "50455644" "02000000" "0100010000000000" +
                                           to_hex(bytes->data() + 16, 8));
  EXPECT_EQ(util::load_le<uint64_t>(bytes->data() + 16), pool);
  const uint8_t* last = bytes->data() + 24 + 36 * 65536;
  // The first-member field counts from the start of the whole pool, so the second chunk continues
  // at 65535 and does not start again at 0.
  EXPECT_EQ(util::load_le<uint32_t>(last + 32), first_chunk);
  // Row 1 of the first chunk: source 1, target 2, name 1, one member.
  EXPECT_EQ(to_hex(bytes->data() + 24 + 36, 36),
            "01000000" "02000000" "01000000" "0100" "03" "5a" "00" "01" "0000"
            "01000000" "05000000" "09000000" "00000000");

  ScratchDir dir;
  // A bucketed layout left from before must go when a flat one is saved, because open prefers the
  // bucketed one when both are there.
  std::filesystem::create_directories(dir.file("evidence"));
  write_bytes(dir.file("evidence/toc.bin"), {1});
  ASSERT_TRUE(save(dir.path(), rows, nullptr).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.file("evidence")));
  EXPECT_EQ(read_bytes(dir.file("evidence.bin")), *bytes);
  // No loader is needed: flat rows hold node ids directly, so there is nothing to translate.
  auto store = EvidenceStore::open(dir.path(), nullptr);
  ASSERT_TRUE(store.has_value());
  EXPECT_FALSE(store->bucketed());
  auto from = store->edges_from(65536);
  ASSERT_EQ(from.size(), 1u);
  EXPECT_EQ(from[0], rows[65536]);
  EXPECT_TRUE(store->edges_from(70000).empty());
  // A flat store has no buckets, so even bucket 0 gives no rows although the store holds 65537.
  EXPECT_TRUE(store->rows_of_bucket(0).empty());
}

TEST(FamiliesEvidence, BucketedSaveRemovesStaleFlatFileAndCarriesUnchangedBuckets) {
  ScratchDir a, b;
  auto map = four_buckets();
  write_bytes(a.file("evidence.bin"), {1, 2, 3});
  // One row each for buckets 0, 2 and 3; bucket 1 stays empty.
  std::vector<EvidenceRow> rows{resolved(0, 1, 1), resolved(3, 6, 2), resolved(6, 0, 3)};
  ASSERT_TRUE(save(a.path(), rows, map.get()).ok());
  EXPECT_FALSE(std::filesystem::exists(a.file("evidence.bin")));

  rows[1].confidence = 50;  // bucket 2 changes; usage rows do not
  // With the earlier generation given, a slab whose content is the same is hard linked from there.
  // That covers three of the four, the empty bucket 1 among them.
  auto s = save(b.path(), rows, map.get(), &a.path());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->evidence.written, 1u);
  EXPECT_EQ(s->evidence.linked, 3u);
  // Usage rows hold only the name hash and the source's file, and a change of confidence touches
  // neither.
  EXPECT_EQ(s->usage.written, 0u);
  EXPECT_EQ(inode_of(slab(a.path(), 3)), inode_of(slab(b.path(), 3)));
  EXPECT_NE(inode_of(slab(a.path(), 2)), inode_of(slab(b.path(), 2)));
  EXPECT_EQ(inode_of(slab_path(a.path(), kUsageFamily, 1)),
            inode_of(slab_path(b.path(), kUsageFamily, 1)));
}

TEST(FamiliesEvidence, EmptySaveWritesHeadersOnlyAndSweepsStaleSlabs) {
  ScratchDir dir;
  auto map = four_buckets();
  std::filesystem::create_directories(dir.file("evidence"));
  // With four buckets the last slab is 0003.bin, so 0004.bin is the nearest name out of range.
  // Temporary files are swept as well, even for a bucket in use, but a name of another form such
  // as notes.txt stays.
  for (const char* stale : {"0007.bin", "0004.bin", "0001.bin.tmp", "toc.bin.tmp", "notes.txt"})
    write_bytes(dir.file(std::string("evidence/") + stale), {9});
  ASSERT_TRUE(save(dir.path(), {}, map.get()).ok());
  for (uint32_t b = 0; b < 4; ++b) {
    const auto bytes = read_bytes(slab(dir.path(), b));
    // The bucket field is taken from the bytes of `b` in memory, which matches the file's
    // low-byte-first order on a little-endian host.
    EXPECT_EQ(to_hex(bytes.data(), bytes.size()), "50455642" "03000000" + to_hex(reinterpret_cast<const uint8_t*>(&b), 4) +
                                                      "0000000000000000" "0000000000000000");
  }
  const auto toc = read_bytes(toc_path(dir.path(), kEvidenceFamily));
  // A 20-byte header, then 32 bytes for each bucket: rows, members, length and hash, 8 bytes each.
  ASSERT_EQ(toc.size(), 20u + 32u * 4);
  EXPECT_EQ(to_hex(toc.data(), 20), "50455654" "03000000" "04000000" "0000000000000000");
  // Bucket 0's entry: 0 rows, 0 members, 28 bytes, the slab's hash.
  EXPECT_EQ(to_hex(toc.data() + 20, 24), "0000000000000000" "0000000000000000" "1c00000000000000");
  for (const char* gone : {"0007.bin", "0004.bin", "0001.bin.tmp", "toc.bin.tmp"})
    EXPECT_FALSE(std::filesystem::exists(dir.file(std::string("evidence/") + gone))) << gone;
  EXPECT_TRUE(std::filesystem::exists(dir.file("evidence/notes.txt")));
  EXPECT_TRUE(std::filesystem::exists(slab(dir.path(), 3)));

  ScratchDir flat;
  ASSERT_TRUE(save(flat.path(), {}, nullptr).ok());
  const auto bytes = read_bytes(flat.file("evidence.bin"));
  EXPECT_EQ(to_hex(bytes.data(), bytes.size()), "50455644" "02000000" "0000000000000000" "0000000000000000");
}

TEST(FamiliesEvidenceStore, LayoutChoiceAndRefusals) {
  auto map = four_buckets();
  const std::vector<EvidenceRow> rows{resolved(0, 1, 1), resolved(3, 6, 2), resolved(7, 5, 3)};
  // ASSERT macros return from the function they stand in and need it to return void, so a failed
  // save ends this lambda but not the test around it.
  auto bucketed_dir = [&](ScratchDir& dir) {
    ASSERT_TRUE(save(dir.path(), rows, map.get()).ok());
  };
  {  // Both layouts present: bucketed wins.
    ScratchDir dir;
    bucketed_dir(dir);
    auto flat = encode_flat(rows);
    // Both layouts hold the same rows, so only bucketed() can show which one was opened.
    write_bytes(dir.file("evidence.bin"), *flat);
    auto store = EvidenceStore::open(dir.path(), loader(map));
    ASSERT_TRUE(store.has_value());
    EXPECT_TRUE(store->bucketed());
    // The last node of the generation has its rows; the node count none.
    EXPECT_EQ(store->edges_from(7).size(), 1u);
    EXPECT_TRUE(store->edges_from(8).empty());
    EXPECT_TRUE(store->edges_from(kNoNodeId).empty());
  }
  {  // evidence/toc.bin a directory: flat.
    ScratchDir dir;
    // This makes toc.bin itself a directory: a path that merely exists does not select the
    // bucketed layout.
    std::filesystem::create_directories(dir.file("evidence/toc.bin"));
    write_bytes(dir.file("evidence.bin"), *encode_flat(rows));
    auto store = EvidenceStore::open(dir.path(), loader(map));
    ASSERT_TRUE(store.has_value());
    EXPECT_FALSE(store->bucketed());
  }
  {  // A target whose file is gone decodes as no node, the rest kept.
    ScratchDir dir;
    bucketed_dir(dir);
    // The bases are unchanged, so the bucket count still fits and the open succeeds; only file 300
    // cannot be found.
    auto without_300 = std::make_shared<TableNodeMap>(
        std::vector<uint64_t>{0, 3, 3, 5, 8}, std::vector<FileRows>{{100, 0, 3}, {200, 3, 2}});
    auto store = EvidenceStore::open(dir.path(), loader(without_300));
    ASSERT_TRUE(store.has_value());
    auto from = store->edges_from(3);
    ASSERT_EQ(from.size(), 1u);
    // Target 6 lay in file 300. Source 3 is found by its bucket and local number, so the row
    // itself stays readable.
    EvidenceRow want = rows[1];
    want.target = kNoNodeId;
    EXPECT_EQ(from[0], want);
  }
  struct Case {
    const char* what;
    void (*change)(const std::string& gen);
  };
  const Case cases[] = {
      {"slab one byte long",
       [](const std::string& g) {
         auto b = read_bytes(slab(g, 2));
         b.push_back(0);
         write_bytes(slab(g, 2), b);
       }},
      {"empty slab one byte long",
       [](const std::string& g) {
         auto b = read_bytes(slab(g, 1));
         b.push_back(0);
         write_bytes(slab(g, 1), b);
       }},
      {"wrong bucket number",
       [](const std::string& g) {
         auto b = read_bytes(slab(g, 2));
         // Byte 8 starts the bucket field, so slab 2 now claims to be bucket 3 while its length
         // stays right.
         b[8] = 3;
         write_bytes(slab(g, 2), b);
       }},
      {"wrong version",
       [](const std::string& g) {
         auto b = read_bytes(slab(g, 2));
         b[4] = 2;
         write_bytes(slab(g, 2), b);
       }},
      {"wrapped member count",
       [](const std::string& g) {
         // 28 + 42 + 12 * (2^62 + 0) ... wraps back to the real 70 bytes.
         auto b = read_bytes(slab(g, 2));
         // 12 * 2^62 is 3 * 2^64, which is 0 in 64 bits. A length check that let the product wrap
         // would accept this slab, so the count has to be bounded before it is multiplied.
         util::store_le<uint64_t>(b.data() + 20, uint64_t{1} << 62);
         write_bytes(slab(g, 2), b);
       }},
      {"table of contents unreadable",
       [](const std::string& g) { write_bytes(toc_path(g, kEvidenceFamily), {1}); }},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    bucketed_dir(dir);
    // Opening once before the change shows that the change alone causes the refusal.
    ASSERT_TRUE(EvidenceStore::open(dir.path(), loader(map)).has_value());
    c.change(dir.path());
    EXPECT_FALSE(EvidenceStore::open(dir.path(), loader(map)).has_value()) << c.what;
  }
  {  // A node map of another bucket count, or none at all.
    ScratchDir dir;
    bucketed_dir(dir);
    // It covers the same eight nodes but in two buckets, while the saved family has four.
    auto two = std::make_shared<TableNodeMap>(std::vector<uint64_t>{0, 4, 8},
                                              std::vector<FileRows>{{100, 0, 8}});
    EXPECT_FALSE(EvidenceStore::open(dir.path(), loader(two)).has_value());
    EXPECT_FALSE(EvidenceStore::open(dir.path(), loader(nullptr)).has_value());
  }
  {  // Flat refusals: one byte long, wrapped pool.
    ScratchDir dir;
    auto flat = *encode_flat(rows);
    flat.push_back(0);
    write_bytes(dir.file("evidence.bin"), flat);
    EXPECT_FALSE(EvidenceStore::open(dir.path(), nullptr).has_value());
    // The extra byte is taken off again so that the pool count is the only thing wrong. 4 * 2^62
    // wraps to 0, and these rows have no members, so a wrapped length would match the file.
    flat.pop_back();
    util::store_le<uint64_t>(flat.data() + 16, uint64_t{1} << 62);
    write_bytes(dir.file("evidence.bin"), flat);
    EXPECT_FALSE(EvidenceStore::open(dir.path(), nullptr).has_value());
    EXPECT_FALSE(EvidenceStore::open(dir.file("missing"), nullptr).has_value());
  }
}

TEST(FamiliesEvidenceStore, OpensWithTheGenerationsOwnNodeTable) {
  ScratchDir dir;
  auto map = four_buckets();
  const std::vector<EvidenceRow> rows{resolved(3, 6, 2), resolved(7, 0, 3)};
  ASSERT_TRUE(save(dir.path(), rows, map.get()).ok());
  // No node table of contents yet: the bucketed family cannot be read.
  EXPECT_FALSE(EvidenceStore::open(dir.path()).has_value());
  kg::NodesToc toc;
  // Running sums of the row counts 3, 0, 2, 3 give the bases 0, 3, 3, 5, 8, the same as in `map`.
  // Only this table is written, no node slabs, so the open must manage with the table alone.
  for (uint32_t n : {3u, 0u, 2u, 3u}) toc.buckets.push_back({n, 0, 0, 0, 0});
  toc.files = {{100, 0, 3}, {200, 3, 2}, {300, 5, 3}};
  toc.total_rows = 8;
  std::filesystem::create_directories(dir.file("nodes"));
  write_bytes(dir.file("nodes/toc.bin"), toc.encode());
  auto store = EvidenceStore::open(dir.path());
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->edges_from(3), (std::vector<EvidenceRow>{rows[0]}));
  EXPECT_EQ(store->edges_from(7), (std::vector<EvidenceRow>{rows[1]}));
}

}  // namespace
}  // namespace pelnar::families::evidence
