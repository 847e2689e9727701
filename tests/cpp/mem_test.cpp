/*
 * Exercises read-only file maps and the typed columns that view sections of them. Each test writes
 * its bytes into a scratch directory, maps them, and then checks either the raw bytes or a
 * PodColumn built from an offset and a length in bytes. A mapped column holds a share of its
 * store, so it can outlive the caller's handle, while an owned column carries its own elements.
 * The tests pin the order of the section checks, the exact error texts and what a move leaves
 * behind.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <numeric>

#include "mem/mapped_store.h"
#include "mem/pod_column.h"
#include "storage_test_util.h"

namespace pelnar::mem {
namespace {

using testing_util::ScratchDir;
using testing_util::write_bytes;

// Records a test failure and returns null when mapping fails, so a caller that goes on to read the
// store has to check the pointer first.
SharedStore map_bytes(const ScratchDir& dir, const std::vector<uint8_t>& bytes,
                      const char* name = "f.bin") {
  write_bytes(dir.file(name), bytes);
  auto s = map_shared(dir.file(name), AccessPattern::Random);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
  return s.ok() ? *s : nullptr;
}

TEST(MappedStoreTest, MapsWholeFileWithEitherAdvice) {
  ScratchDir dir;
  std::vector<uint8_t> bytes(10000);
  // Values wrap at 256, so byte 300 holds 44. The 10000 bytes span more than one 4096-byte page.
  std::iota(bytes.begin(), bytes.end(), 0);
  write_bytes(dir.file("a"), bytes);
  for (auto access : {AccessPattern::Random, AccessPattern::Sequential}) {
    auto s = MappedStore::map_file(dir.file("a"), access);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->len(), bytes.size());
    EXPECT_EQ(s->access(), access);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), s->bytes().begin()));
  }
}

// The kind tells system failures from the column checks, which use IoKind::Other. The text carries
// the system's message and its number, 2 for a missing file.
TEST(MappedStoreTest, MissingFileIsTheSystemError) {
  ScratchDir dir;
  auto s = MappedStore::map_file(dir.file("absent"), AccessPattern::Random);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, IoKind::Os);
  EXPECT_EQ(s.error().text(), "No such file or directory (os error 2)");
}

// mmap itself rejects a length of zero, so an empty file must still give a usable store, over
// which a zero-length column is valid.
TEST(MappedStoreTest, EmptyFileMapsWithLengthZero) {
  ScratchDir dir;
  auto store = map_bytes(dir, {});
  ASSERT_TRUE(store);
  EXPECT_EQ(store->len(), 0u);
  auto col = PodColumn<uint64_t>::from_mapped_le(store, 0, 0);
  ASSERT_TRUE(col.ok());
  EXPECT_TRUE(col->empty());
}

TEST(MappedStoreTest, ContentsSurviveDeletingTheFile) {
  ScratchDir dir;
  auto store = map_bytes(dir, {1, 2, 3, 4});
  ASSERT_TRUE(store);
  // Removing the name does not end the mapping; the system keeps the contents until the last map
  // is gone.
  std::remove(dir.file("f.bin").c_str());
  EXPECT_EQ(store->bytes()[3], 4);
}

// Checks run in the order bounds, element size, alignment, and the first to fail names the error.
// For 8-byte elements, offset 12 with length 12 fails both later checks and reports the size;
// offset 12 with length 8 ends at 20, has a whole element, and fails only because 12 is not a
// multiple of 8. An offset of 8 plus UINT64_MAX would wrap to 7, so a plain sum compared with 64
// would wrongly accept it.
TEST(PodColumnTest, RefusesBadSectionsInOrder) {
  ScratchDir dir;
  auto store = map_bytes(dir, std::vector<uint8_t>(64, 1));
  ASSERT_TRUE(store);
  struct Case {
    uint64_t offset, length;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {0, 64, nullptr},                     // ends exactly at the end
      {8, 56, nullptr},
      {1, 64, "column section out of bounds"},
      {65, 0, "column section out of bounds"},
      {8, UINT64_MAX, "column section out of bounds"},  // offset + length overflows
      {UINT64_MAX, 2, "column section out of bounds"},
      {16, 12, "column section not element-sized"},     // size checked before alignment
      {12, 8, "column section misaligned"},
      {12, 12, "column section not element-sized"},
  };
  for (const auto& c : cases) {
    auto col = PodColumn<uint64_t>::from_mapped_le(store, c.offset, c.length);
    if (c.error == nullptr) {
      EXPECT_TRUE(col.ok()) << c.offset << "+" << c.length;
    } else {
      ASSERT_FALSE(col.ok()) << c.offset << "+" << c.length;
      EXPECT_EQ(col.error().text(), c.error) << c.offset << "+" << c.length;
      EXPECT_EQ(col.error().kind, IoKind::Other);
    }
  }
  // Columns accepted in the first rows are destroyed at the end of their pass, which leaves the
  // local handle as the sole owner.
  EXPECT_EQ(store.use_count(), 1);  // failures take no share
}

// With one-byte elements each length is a whole number of elements and each offset is aligned, so
// only the bounds check can fail.
TEST(PodColumnTest, ByteColumnsAreNeverRefusedForSizeOrAlignment) {
  ScratchDir dir;
  auto store = map_bytes(dir, std::vector<uint8_t>(10, 7));
  auto col = PodColumn<uint8_t>::from_mapped_le(store, 3, 5);
  ASSERT_TRUE(col.ok());
  EXPECT_EQ(col->size(), 5u);
  EXPECT_EQ((*col)[4], 7);
}

TEST(PodColumnTest, ReadsLittleEndianInPlaceAndKeepsTheMapAlive) {
  ScratchDir dir;
  std::vector<uint8_t> bytes = {0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0xff, 0xff, 0xff, 0xff};
  // Declared outside the block so that it outlives the local store; the reads below work only if
  // the column keeps its own share of the map.
  PodColumn<uint32_t> col;
  {
    auto store = map_bytes(dir, bytes);
    // Eight bytes from offset 4 make two elements. The bytes 01 02 03 04 read lowest first, giving
    // 0x04030201.
    auto c = PodColumn<uint32_t>::from_mapped_le(store, 4, 8);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(store.use_count(), 2);
    EXPECT_EQ(c->data(), reinterpret_cast<const uint32_t*>(store->data() + 4));  // no copy
    col = std::move(c).value();
  }
  ASSERT_EQ(col.size(), 2u);
  EXPECT_TRUE(col.is_mapped());
  EXPECT_EQ(col[0], 0x04030201u);
  EXPECT_EQ(col[1], 0xffffffffu);
}

TEST(PodColumnTest, OwnedColumnsMoveTheirElements) {
  auto a = PodColumn<uint16_t>::owned({1, 2, 3});
  PodColumn<uint16_t> b = std::move(a);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[2], 3);
  EXPECT_FALSE(b.is_mapped());
  // A moved-from column must report length 0, so its size never describes elements that now belong
  // to another column.
  EXPECT_EQ(a.size(), 0u);

  // A column over a block its builder allocated, moved twice (the second
  // time over a column that owned a list).
  std::unique_ptr<uint16_t[]> block(new uint16_t[4]{7, 8, 9, 10});
  // The block has room for four elements but the count is 3, so the value 10 lies outside the
  // column.
  auto c = PodColumn<uint16_t>::owned(std::move(block), 3);
  PodColumn<uint16_t> d = std::move(c);
  // Move assignment has to drop the list that b held and take over the block, including its way of
  // being freed.
  b = std::move(d);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], 7);
  EXPECT_EQ(b[2], 9);
  EXPECT_FALSE(b.is_mapped());
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(d.size(), 0u);
}

}  // namespace
}  // namespace pelnar::mem
