/*
 * Pins the byte format of an edge slab and the small functions that produce and order its rows.
 * Encoding returns the bytes with their digest, and reading takes the expected bucket number so
 * that a slab filed under another bucket is refused. The remaining tests cover how a global edge
 * becomes a bucket-local row, how an edge word maps to a class, and how one source's run is sorted
 * by that class.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_splice/edge_slab.h"
#include "test_util.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::graph_splice::defs_stable {
namespace {

using testing_util::ScratchDir;

// The header is 4 magic bytes, a 4-byte version, the 4-byte bucket number and an 8-byte row count,
// all little-endian: 4 + 4 + 4 + 8 = 20.
TEST(DefsStableSlab, EmptySlabIsTwentyBytes) {
  auto [bytes, digest] = encode_edge_slab(7, {});
  const std::vector<uint8_t> want = {'P', 'E', 'D', 'G', 1, 0, 0, 0, 7, 0, 0, 0,
                                     0,   0,   0,   0,   0, 0, 0, 0};
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(digest, util::xxh3_64(std::span<const uint8_t>(want)));
  ScratchDir d;
  testing_util::write_bytes(d.file("0007.bin"), bytes);
  auto rows = read_edge_slab(d.file("0007.bin"), 7);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows.value().empty());
}

TEST(DefsStableSlab, TwoRowGoldenAndRoundTrip) {
  const std::vector<SlabRow> rows = {{0, 0x1122334455667788ull, 3, 0x6401},
                                     {2, 0xAABBCCDDEEFF0011ull, 0, 0x000C}};
  auto [bytes, digest] = encode_edge_slab(1, rows);
  // A row takes 4 + 8 + 4 + 2 = 18 bytes, so two rows add 36.
  ASSERT_EQ(bytes.size(), 20u + 36u);
  EXPECT_EQ(util::load_le<uint64_t>(bytes.data() + 12), 2u);
  // Row 0 at 20: source, key, ordinal, word.
  EXPECT_EQ(util::load_le<uint32_t>(bytes.data() + 20), 0u);
  EXPECT_EQ(util::load_le<uint64_t>(bytes.data() + 24), 0x1122334455667788ull);
  EXPECT_EQ(util::load_le<uint32_t>(bytes.data() + 32), 3u);
  EXPECT_EQ(util::load_le<uint16_t>(bytes.data() + 36), 0x6401u);
  // Rows are packed without padding, so the second one starts at 20 + 18 = 38.
  EXPECT_EQ(util::load_le<uint32_t>(bytes.data() + 38), 2u);
  ScratchDir d;
  testing_util::write_bytes(d.file("s"), bytes);
  auto back = read_edge_slab(d.file("s"), 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), rows);
  // Any byte of any row changes the digest.
  for (size_t i = 20; i < bytes.size(); ++i) {
    auto changed = bytes;
    changed[i] ^= 1;
    EXPECT_NE(util::xxh3_64(std::span<const uint8_t>(changed)), digest) << i;
  }
}

TEST(DefsStableSlab, ReadFaults) {
  auto [good, digest] = encode_edge_slab(3, std::vector<SlabRow>{{1, 2, 3, 4}});
  (void)digest;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t bucket;
    const char* message;  // null: reads
  };
  // Byte 4 is the low byte of the version; the reader accepts a slab with a different value there.
  auto other_version = good;
  other_version[4] = 9;
  auto longer = good;
  longer.push_back(0);
  auto bad_magic = good;
  bad_magic[0] = 'X';
  // The one-row slab has 38 bytes, so 39 disagrees with its row count. At 19 bytes the header
  // itself is incomplete, which is reported as a header fault rather than a length fault.
  std::vector<Case> cases = {
      {"other version", other_version, 3, nullptr},
      {"one byte longer", longer, 3, "defs-stable: prior edge slab length mismatch"},
      {"another bucket", good, 4, "defs-stable: prior edge slab header mismatch"},
      {"bad magic", bad_magic, 3, "defs-stable: prior edge slab header mismatch"},
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 19), 3,
       "defs-stable: prior edge slab header mismatch"},
  };
  ScratchDir d;
  for (const Case& c : cases) {
    testing_util::write_bytes(d.file("s"), c.bytes);
    auto r = read_edge_slab(d.file("s"), c.bucket);
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
  }
  auto missing = read_edge_slab(d.file("absent"), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code, ENOENT);
}

// The class depends on the low byte of the word alone: 0xFF0C has low byte 12 and gets class 3,
// just like 12. Values such as 15 and 200 fall into class 2.
TEST(DefsStableSlab, EdgeClasses) {
  const std::pair<uint16_t, uint8_t> cases[] = {
      {0, 0},  {7, 0},  {8, 0},  {11, 1}, {1, 2},  {2, 2},      {3, 2},      {4, 2},
      {5, 2},  {6, 2},  {9, 2},  {10, 2}, {15, 2}, {200, 2},    {12, 3},     {0xFF0C, 3},
      {13, 4}, {14, 4}, {0x640E, 4}, {0x6400, 0}, {0x010B, 1},
  };
  for (auto [word, cls] : cases) EXPECT_EQ(edge_class(word), cls) << word;
}

TEST(DefsStableSlab, LocalizeAndItsFaults) {
  // Two files: A rows 0..2, B rows 3..4; two buckets starting at 0 and 3.
  auto map = kg::NodeIdMap::from_parts({0, 3, 5}, {{0xA, 0, 3}, {0xB, 3, 2}});
  // The source becomes relative to the bucket's first row, 4 - 3 = 1, and target row 1 becomes
  // file key 0xA with ordinal 1 - 0 = 1.
  auto r = localize(map, 3, 4, 1, 0x6401);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), (SlabRow{1, 0xA, 1, 0x6401}));
  auto below = localize(map, 3, 2, 1, 1);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().message(), "defs-stable: source beyond its bucket");
  // The universe has rows 0 to 4, so target 5 is the first one past its end.
  auto outside = localize(map, 0, 0, 5, 1);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "defs-stable: edge endpoint outside the universe");
}

// The words have classes 3, 2, 0, 2, 4, 1. Ordinals 1 and 3 share class 2 and must keep their
// order, so the sort has to be stable.
TEST(DefsStableSlab, OrderByClassKeepsRunOrderWithinAClass) {
  const std::vector<SlabRow> run = {{0, 1, 0, 12}, {0, 1, 1, 1}, {0, 1, 2, 0},
                                    {0, 1, 3, 2},  {0, 1, 4, 13}, {0, 1, 5, 11}};
  auto out = order_by_class(run);
  std::vector<uint32_t> ords;
  for (const auto& r : out) ords.push_back(r.target_ordinal);
  EXPECT_EQ(ords, (std::vector<uint32_t>{2, 5, 1, 3, 0, 4}));
}

}  // namespace
}  // namespace pelnar::graph_splice::defs_stable
