// Randomized damage to segment images and graph.bin files: the readers
// must refuse or accept each one without reading outside the bytes they
// were given, and whatever they accept must be safe to read in full.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "graph/graph.h"
#include "segment/segment.h"
#include "storage_test_util.h"
#include "util/bytes.h"

namespace pelnar {
namespace {

using testing_util::ScratchDir;
using testing_util::write_bytes;

// Shared by both tests. Each seeds its generator with a constant, so the damaged images come out
// the same from run to run and a failure can be reproduced.
constexpr int kIterations = 1500;

// One draw in four is a raw random value, the rest come from the table. The subtractions are
// unsigned and wrap for a short image: with `len` 100, `len - 4096` becomes 2^64 - 3996, one more
// huge value to try.
uint64_t interesting(std::mt19937_64& rng, uint64_t len) {
  const uint64_t values[] = {0,          1,          4,          63,         64,
                             4095,       4096,       4160,       len,        len - 1,
                             len + 1,    len - 4096, UINT32_MAX, INT64_MAX,  UINT64_MAX,
                             UINT64_MAX - 4095};
  if (rng() % 4 == 0) return rng();
  return values[rng() % std::size(values)];
}

// Overwrites a random 1-, 4- or 8-byte field, mostly at the offsets the
// readers decode, with a boundary value; sometimes truncates or extends.
void mutate(std::vector<uint8_t>& img, std::mt19937_64& rng, const std::vector<size_t>& fields) {
  const int edits = 1 + static_cast<int>(rng() % 3);
  // A truncation can leave no bytes, and the next edit would then take `rng() % 0`, so the loop
  // ends as soon as the image is empty.
  for (int i = 0; i < edits && !img.empty(); ++i) {
    switch (rng() % 5) {
      case 0:
        img[rng() % img.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        img.resize(rng() % (img.size() + 1));
        break;
      case 2:
        img.resize(img.size() + rng() % 128, static_cast<uint8_t>(rng()));
        break;
      // Taken for two of the five draws. The offsets describe the undamaged image, so each write
      // is checked against the current size. An 8-byte write that doesn't fit falls back to the
      // low 4 bytes, and if those don't fit either the edit is dropped.
      default: {
        size_t at = fields[rng() % fields.size()];
        uint64_t v = interesting(rng, img.size());
        if (rng() % 2 == 0 && at + 8 <= img.size()) {
          util::store_le<uint64_t>(img.data() + at, v);
        } else if (at + 4 <= img.size()) {
          util::store_le<uint32_t>(img.data() + at, static_cast<uint32_t>(v));
        }
      }
    }
  }
}

TEST(StorageFuzzTest, SegmentReader) {
  const std::vector<uint32_t> a = {5, 6, 7, 8};
  const std::vector<uint64_t> b = {1, 2, 3, 4};
  const uint8_t raw[4] = {1, 2, 3, 4};
  segment::SegmentBuilder builder;
  ASSERT_TRUE(builder.push("r", segment::ColumnType::Raw, 1, raw).ok());
  ASSERT_TRUE(builder.add_u32("a", a).ok());
  ASSERT_TRUE(builder.add_u64("b", b).ok());
  const auto good = std::move(builder.build()).value();

  std::vector<size_t> fields = {8, 16, 24, 32, 36, 44, 52};
  for (size_t e = 0; e < 3; ++e) {
    // Five offsets for each of the three columns pushed above, in steps of 64 bytes from 4096; the
    // last is 4096 + 128 + 24 = 4248.
    for (size_t f : {0, 8, 12, 16, 24}) fields.push_back(4096 + 64 * e + f);
  }
  std::mt19937_64 rng(20240611);
  size_t accepted = 0;
  for (int it = 0; it < kIterations; ++it) {
    // Damage is done to a copy, so it doesn't build up from one iteration to the next.
    auto img = good;
    mutate(img, rng, fields);
    auto seg = segment::Segment::open_owned(std::move(img));
    if (!seg.ok()) {
      EXPECT_FALSE(seg.error().text().empty());
      continue;
    }
    ++accepted;
    uint64_t sink = 0;
    for (size_t c = 0; c < seg->column_count(); ++c) {
      auto view = *seg->column_at(c);
      const uint64_t rows = seg->rows();
      // An accepted image may still claim a huge row count, so only the first 64 rows and the last
      // one are probed. Both widths are read whatever the column's type, and a missing value
      // counts as 0.
      for (uint64_t r = 0; r < std::min<uint64_t>(rows, 64); ++r) {
        sink += view.get_u32(r).value_or(0) + view.get_u64(r).value_or(0);
      }
      if (rows != 0) sink += view.get_u32(rows - 1).value_or(0) + view.get_u64(rows - 1).value_or(0);
      if (auto s = view.as_slice()) {
        for (uint32_t v : *s) sink += v;
      }
    }
    (void)sink;
  }
  // Without this, a reader that refused every image would pass.
  EXPECT_GT(accepted, 0u);
}

TEST(StorageFuzzTest, GraphBinReader) {
  graph::EdgeLog log;
  std::mt19937_64 rng(77);
  for (int i = 0; i < 40; ++i) {
    log.push(static_cast<uint32_t>(rng() % 9), static_cast<uint32_t>(rng() % 9),
             static_cast<uint16_t>(rng()));
  }
  ScratchDir dir;
  const std::string path = dir.file("graph.bin");
  ASSERT_TRUE(graph::Graph::from_parts(9, log.sources, log.targets, log.words)->save(path).ok());
  const auto good = testing_util::read_bytes(path);
  // Must match the node count and the number of edges pushed above, as the offsets below are
  // computed from them: 40 + 16 * 9 = 184, then 344 and 504.
  const size_t n = 9, m = 40;
  std::vector<size_t> fields = {4, 8, 12, 16, 24, 24 + 8 * n, 32 + 8 * n, 32 + 16 * n,
                                40 + 16 * n, 40 + 16 * n + 4 * m, 40 + 16 * n + 8 * m};

  size_t accepted = 0;
  for (int it = 0; it < kIterations; ++it) {
    auto img = good;
    mutate(img, rng, fields);
    // A fresh name each time: truncating a just-written file makes some
    // file systems flush it first.
    const std::string case_path = dir.file("case" + std::to_string(it));
    write_bytes(case_path, img);
    auto g = graph::Graph::read_file(case_path);
    // Removed before the result is looked at, so refused and accepted cases alike leave no file
    // behind.
    std::remove(case_path.c_str());
    if (!g.ok()) continue;
    ++accepted;
    uint64_t sink = 0;
    for (const auto* csr : {&g->forward(), &g->reverse()}) {
      for (uint32_t node = 0; node < g->node_count(); ++node) {
        for (uint32_t t : csr->neighbours(node)) {
          // Neighbours are node ids, so an accepted graph must keep them below its own node count,
          // in both directions.
          ASSERT_LT(t, g->node_count());
          sink += t;
        }
        for (uint16_t w : csr->neighbour_words(node)) sink += w;
      }
    }
    (void)sink;
  }
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace pelnar
