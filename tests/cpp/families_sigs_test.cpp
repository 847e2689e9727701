// The sigs family: save with carry, open checks, rows through a node map.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "families/node_map.h"
#include "families/sigstore.h"
#include "storage_test_util.h"
#include "util/hash.h"

namespace pelnar::families::sigstore {
namespace {

using testing_util::read_bytes;
using testing_util::ScratchDir;
using testing_util::to_hex;
using testing_util::write_bytes;

// Gives 0 when the path cannot be read, so equal results show a hard link only if the files exist.
uint64_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Buckets: 0 = nodes 0..2 (file 100), 1 empty, 2 = nodes 3..4 (file 200),
// 3 = nodes 5..7 (file 300).
TableNodeMap four_buckets() {
  // The five bases bound four buckets, and the files cover every node from 0 to 7 with no gap.
  // SaveErrors builds variants that break one of these properties at a time.
  return TableNodeMap({0, 3, 3, 5, 8}, {{100, 0, 3}, {200, 3, 2}, {300, 5, 3}});
}

// One byte value fills the whole sketch, which makes a row easy to find in the slab and to order
// against another.
SigFamilyRow sig(uint32_t id, uint32_t shingles, uint8_t fill) {
  SigFamilyRow r;
  r.id = id;
  r.shingles = shingles;
  r.bytes.fill(fill);
  return r;
}

std::string slab(const std::string& gen, uint32_t b) { return slab_path(gen, kSigsFamily, b); }

TEST(FamiliesSigs, EmptySaveAndOpen) {
  ScratchDir dir;
  auto map = four_buckets();
  ASSERT_TRUE(save_sigs(dir.path(), {}, map).ok());
  // Every bucket gets a slab even without rows: 20 bytes for magic, version, bucket number and row
  // count.
  for (uint32_t b = 0; b < 4; ++b) EXPECT_EQ(read_bytes(slab(dir.path(), b)).size(), 20u);
  const auto toc = read_bytes(toc_path(dir.path(), kSigsFamily));
  EXPECT_EQ(to_hex(toc.data(), 20), "50534754" "02000000" "04000000" "0000000000000000");
  auto store = SigStore::open(dir.path());
  ASSERT_TRUE(store.has_value());
  // The slab files exist, yet a bucket without rows does not count as present.
  for (uint32_t b = 0; b < 4; ++b) EXPECT_FALSE(store->present(b));
  auto rows = store->rows(map);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

TEST(FamiliesSigs, GoldenSlabOrderAndRoundTrip) {
  ScratchDir dir;
  auto map = four_buckets();
  // Node 4 is the last node of bucket 2; node 0 lands in bucket 0. Two
  // rows of node 4: fewer shingles first; equal shingles by sketch bytes.
  std::vector<SigFamilyRow> rows{sig(4, 9, 0xBB), sig(4, 7, 0xCC), sig(0, 1, 0x01),
                                 sig(4, 9, 0xAA)};
  ASSERT_TRUE(save_sigs(dir.path(), rows, map).ok());
  const auto b0 = read_bytes(slab(dir.path(), 0));
  // A row is 80 bytes: file key 8, row within the file 4, shingles 4, sketch 64. Key 0x64 is file
  // 100, and one row after the 20-byte header makes 100 bytes, so byte 99 is the end of the
  // sketch.
  EXPECT_EQ(to_hex(b0.data(), 36),
            "50534753" "02000000" "00000000" "0100000000000000"
            "6400000000000000" "00000000" "01000000");
  EXPECT_EQ(b0.size(), 100u);
  EXPECT_EQ(b0[99], 0x01);
  const auto b2 = read_bytes(slab(dir.path(), 2));
  ASSERT_EQ(b2.size(), 20u + 3 * 80);
  // Node 4 is stored as file 200 (0xc8), row 1, since the file starts at node 3.
  EXPECT_EQ(to_hex(b2.data() + 20, 16), "c800000000000000" "01000000" "07000000");
  // Rows start at 20, 100 and 180, and the sketch lies 16 bytes into each. 0xCC comes first
  // despite its larger byte because its 7 shingles sort before 9.
  EXPECT_EQ(b2[20 + 16], 0xCC);
  EXPECT_EQ(b2[100 + 16], 0xAA);
  EXPECT_EQ(b2[180 + 16], 0xBB);
  auto toc = Toc::load(toc_path(dir.path(), kSigsFamily));
  ASSERT_TRUE(toc.has_value());
  EXPECT_EQ((*toc)[2], (TocRow{3, 0, 260, util::xxh3_64(b2)}));

  auto store = SigStore::open(dir.path());
  ASSERT_TRUE(store.has_value());
  auto back = store->rows(map);
  ASSERT_TRUE(back.has_value());
  // Reading turns file and row back into node ids and walks the buckets in order, so node 0 leads
  // although it was given third.
  EXPECT_EQ(*back, (std::vector<SigFamilyRow>{sig(0, 1, 0x01), sig(4, 7, 0xCC), sig(4, 9, 0xAA),
                                              sig(4, 9, 0xBB)}));
  // Read with a map lacking file 200: none, not a partial list.
  TableNodeMap fewer({0, 3, 3, 5, 8}, {{100, 0, 3}, {300, 5, 3}});
  // The row of file 100 could still be resolved, but one row that cannot be makes the whole read
  // fail.
  EXPECT_FALSE(store->rows(fewer).has_value());
}

TEST(FamiliesSigs, SaveErrors) {
  ScratchDir dir;
  auto map = four_buckets();
  TableNodeMap no_bases({0}, {});
  // The bases reach 9 but the files end at node 7, so node 8 falls in bucket 3 and yet belongs to
  // no file.
  TableNodeMap with_gap({0, 3, 3, 5, 9}, {{100, 0, 3}, {200, 3, 2}, {300, 5, 3}});
  // Ids below the first base, 2, belong to no bucket.
  TableNodeMap late_start({2, 8}, {{100, 0, 8}});
  struct Case {
    const NodeMap* map;
    uint32_t id;
    const char* text;
  };
  const Case cases[] = {
      {&no_bases, 0, "sigs family requires node bases"},
      {&map, 8, "sig row outside the node universe"},
      {&with_gap, 8, "sig row outside the node universe"},
      {&late_start, 1, "sig row below the id space"},
  };
  for (const Case& c : cases) {
    auto r = save_sigs(dir.path(), std::vector<SigFamilyRow>{sig(c.id, 1, 0)}, *c.map);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(FamiliesSigs, ResaveLinksUnchangedAndLeavesCarriedFamilyAlone) {
  ScratchDir a, b, c;
  auto map = four_buckets();
  std::vector<SigFamilyRow> rows{sig(1, 3, 1), sig(3, 4, 2), sig(6, 5, 3)};
  ASSERT_TRUE(save_sigs(a.path(), rows, map).ok());
  rows[1].shingles = 8;  // bucket 2 changes
  // Only the bucket of node 3 differs. The other three slabs, the empty one included, are linked
  // from the earlier generation.
  auto s = save_sigs(b.path(), rows, map, &a.path());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->written, 1u);
  EXPECT_EQ(s->linked, 3u);
  EXPECT_EQ(inode_of(slab(a.path(), 3)), inode_of(slab(b.path(), 3)));
  EXPECT_NE(inode_of(slab(a.path(), 2)), inode_of(slab(b.path(), 2)));

  // A generation that already holds the carried family: no slab written,
  // the table of contents rewritten with the same content.
  std::filesystem::create_directories(c.file("sigs"));
  for (const auto& e : std::filesystem::directory_iterator(b.file("sigs"))) {
    // Links every file of the family, the table of contents included, as if it had been carried
    // over before the save.
    std::filesystem::create_hard_link(e.path(), c.file("sigs/" + e.path().filename().string()));
  }
  s = save_sigs(c.path(), rows, map, &b.path());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->written, 0u);
  // Slabs already in place count as kept, not as linked, even though an earlier generation was
  // given.
  EXPECT_EQ(s->kept, 4u);
  EXPECT_EQ(read_bytes(toc_path(c.path(), kSigsFamily)), read_bytes(toc_path(b.path(), kSigsFamily)));
}

TEST(FamiliesSigs, OpenRefusals) {
  auto map = four_buckets();
  // Nodes 5 and 6 both lie in bucket 3, so its slab is 20 + 2 * 80 = 180 bytes, the length the
  // wrapped count below is built to match.
  const std::vector<SigFamilyRow> rows{sig(1, 3, 1), sig(5, 4, 2), sig(6, 5, 3)};
  struct Case {
    const char* what;
    void (*change)(const std::string& gen);
  };
  const Case cases[] = {
      {"bucket 3 one byte long",
       [](const std::string& g) {
         auto b = read_bytes(slab(g, 3));
         b.push_back(0);
         write_bytes(slab(g, 3), b);
       }},
      {"wrong bucket number",
       [](const std::string& g) {
         auto b = read_bytes(slab(g, 3));
         // Byte 8 is the low byte of the bucket field, so slab 3 claims to be bucket 1.
         b[8] = 1;
         write_bytes(slab(g, 3), b);
       }},
      {"wrong slab version",
       [](const std::string& g) {
         auto b = read_bytes(slab(g, 3));
         b[4] = 1;
         write_bytes(slab(g, 3), b);
       }},
      {"previous version of the table",
       [](const std::string& g) {
         auto t = read_bytes(toc_path(g, kSigsFamily));
         t[4] = 1;
         write_bytes(toc_path(g, kSigsFamily), t);
       }},
      {"missing empty slab", [](const std::string& g) { std::filesystem::remove(slab(g, 1)); }},
      {"wrapped row count",
       [](const std::string& g) {
         // 20 + 80 * (2^60 + 2) wraps to 180, the real length of bucket 3.
         const uint64_t rows = (uint64_t{1} << 60) + 2;
         auto b = read_bytes(slab(g, 3));
         // 80 * 2^60 is 5 * 2^64, which vanishes in 64 bits and leaves 20 + 80 * 2 = 180.
         util::store_le<uint64_t>(b.data() + 12, rows);
         write_bytes(slab(g, 3), b);
         auto t = read_bytes(toc_path(g, kSigsFamily));
         // Table entries are 24 bytes after a 20-byte header, so this is the row count of bucket
         // 3. Setting bucket 0 to 0 and the total at offset 12 to the same large number keeps the
         // sum of the entries equal to the total.
         util::store_le<uint64_t>(t.data() + 20 + 3 * 24, rows);
         util::store_le<uint64_t>(t.data() + 20, 0);
         util::store_le<uint64_t>(t.data() + 12, rows);
         write_bytes(toc_path(g, kSigsFamily), t);
       }},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    ASSERT_TRUE(save_sigs(dir.path(), rows, map).ok());
    // The untouched family must open, so that each refusal below is due to its change.
    ASSERT_TRUE(SigStore::open(dir.path()).has_value());
    c.change(dir.path());
    EXPECT_FALSE(SigStore::open(dir.path()).has_value()) << c.what;
  }
}

}  // namespace
}  // namespace pelnar::families::sigstore
