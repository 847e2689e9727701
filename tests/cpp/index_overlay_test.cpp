/*
 * Checks how vectors stored for an earlier graph are matched, file by file, to the rows of a
 * current one. Small in-memory graphs are turned into one run per file, and altered copies of
 * those runs stand for what was stored. Merging stored with current runs yields reused runs, fresh
 * rows and a stale count, or no view when too much changed. The last test feeds hand-built bytes
 * to the parser, then puts ann.bin and ann.files on disk for assemble, which needs both to agree.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "index/overlay.h"
#include "kg/writer.h"
#include "kg_test_util.h"
#include "test_util.h"
#include "util/assert.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::index {
namespace {

// Files given as (path, item count); each file adds its File node.
kg::Kg graph_of(const std::vector<std::pair<std::string, int>>& files) {
  kg::KgWriter w = kg::KgWriter::new_in_memory();
  for (const auto& [path, items] : files) {
    std::vector<kg::test::Item> list;
    for (int i = 0; i < items; ++i)
      list.push_back(kg::test::item("f" + std::to_string(i), outline::SymbolType::Function));
    w.ingest_file_with_spans(path, list);
  }
  auto kg = kg::KgWriter::seal(std::move(w));
  PELNAR_ASSERT(kg.ok(), "seal");
  return std::move(*kg);
}

// Lays out a 20-byte header (magic, stamp at offset 4, count at 12), then per run a 4-byte path
// length, the path, and 20 bytes of first, count and digest. `count` is written as given, not
// taken from `runs`, so that a test can make the two disagree.
std::vector<uint8_t> files_image(uint64_t stamp, uint64_t count, const std::vector<FileRun>& runs) {
  std::vector<uint8_t> out(20);
  std::memcpy(out.data(), "1FAP", 4);
  util::store_le<uint64_t>(out.data() + 4, stamp);
  util::store_le<uint64_t>(out.data() + 12, count);
  for (const FileRun& r : runs) {
    uint8_t b[20];
    util::store_le<uint32_t>(b, static_cast<uint32_t>(r.path.size()));
    out.insert(out.end(), b, b + 4);
    out.insert(out.end(), r.path.begin(), r.path.end());
    util::store_le<uint64_t>(b, r.first);
    util::store_le<uint32_t>(b + 8, r.count);
    util::store_le<uint64_t>(b + 12, r.digest);
    out.insert(out.end(), b, b + 20);
  }
  return out;
}

TEST(OverlayMerge, FifteenPercentAcceptedSixteenDeclined) {
  kg::Kg g = graph_of({{"a.zz", 84}, {"b.zz", 14}});  // 85 + 15 = 100 rows
  ASSERT_EQ(g.node_count(), 100u);
  auto runs = annfiles::file_runs_of(g);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].path, "b.zz");
  EXPECT_EQ(runs[1].first, 85u);
  EXPECT_EQ(runs[1].count, 15u);
  // The digest read from the columns equals the one read node by node.
  std::vector<uint8_t> rows;
  for (uint64_t r = 85; r < 100; ++r) {
    auto n = g.node(r);
    ASSERT_TRUE(n);
    uint8_t b[9];
    // Each row gives 9 packed bytes, the kind code and then the little-endian content hash, so
    // b.zz's 15 rows are hashed as 135 bytes in row order.
    b[0] = n->kind.code;
    util::store_le<uint64_t>(b + 1, n->content_hash);
    rows.insert(rows.end(), b, b + 9);
  }
  EXPECT_EQ(runs[1].digest, util::xxh3_64(std::span<const uint8_t>(rows)));

  auto same = OverlayView::merge(runs, runs, g);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->fresh.empty());
  EXPECT_EQ(same->stale_vectors, 0u);
  ASSERT_EQ(same->runs.size(), 2u);
  EXPECT_TRUE(same->runs[0].reused && same->runs[1].reused);
  EXPECT_EQ(same->runs[1].node_start, 85u);

  auto stored = runs;
  stored[1].digest ^= 1;
  // No row of this graph is numbered 1000, so the checks below can tell the stored vector position
  // from the current row position, 85.
  stored[1].first = 1000;
  auto changed = OverlayView::merge(stored, runs, g);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->runs[1].reused);
  EXPECT_EQ(changed->runs[1].vector_start, 1000u);
  EXPECT_EQ(changed->stale_vectors, 15u);
  ASSERT_EQ(changed->fresh.size(), 15u);
  EXPECT_EQ(changed->fresh.front(), 85u);

  // 84 + 16 = 100 rows: the changed file now makes 16 fresh rows in 100, one past the accepted
  // share.
  kg::Kg g16 = graph_of({{"a.zz", 83}, {"b.zz", 15}});
  auto runs16 = annfiles::file_runs_of(g16);
  auto stored16 = runs16;
  stored16[1].digest ^= 1;
  EXPECT_FALSE(OverlayView::merge(stored16, runs16, g16));
}

TEST(OverlayMerge, NewAndVanishedFiles) {
  kg::Kg g = graph_of({{"a.zz", 30}, {"c.zz", 3}, {"d.zz", 30}});
  auto runs = annfiles::file_runs_of(g);
  // The fields are path, first, digest, count, so b.zz brings 4 stale vectors. c.zz is in the
  // graph but not stored: its rows 31 to 34 are fresh, 4 of 66.
  std::vector<FileRun> stored = {runs[0], FileRun{"b.zz", 500, 7, 4}, runs[2]};
  auto v = OverlayView::merge(stored, runs, g);
  ASSERT_TRUE(v);
  // The view's runs follow the stored list, so c.zz gets no entry.
  ASSERT_EQ(v->runs.size(), 3u);
  EXPECT_TRUE(v->runs[0].reused);
  EXPECT_FALSE(v->runs[1].reused);  // b.zz is gone
  EXPECT_TRUE(v->runs[2].reused);
  EXPECT_EQ(v->stale_vectors, 4u);
  EXPECT_EQ(v->fresh, (std::vector<uint64_t>{runs[1].first, runs[1].first + 1, runs[1].first + 2,
                                             runs[1].first + 3}));
  // An empty graph makes every stored run stale and is accepted.
  kg::Kg empty = graph_of({});
  auto e = OverlayView::merge(runs, {}, empty);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->stale_vectors, 31u + 4u + 31u);
  EXPECT_TRUE(e->fresh.empty());
}

TEST(OverlayFiles, ParseAndAssemble) {
  std::vector<FileRun> two = {{"a", 0, 1, 2}, {"b", 2, 3, 4}};
  auto ok = annfiles::parse(files_image(9, 2, two));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->runs.size(), 2u);
  EXPECT_EQ(ok->runs[1].digest, 3u);
  auto trailing = files_image(9, 2, two);
  trailing.push_back(0xff);
  EXPECT_TRUE(annfiles::parse(trailing));
  EXPECT_FALSE(annfiles::parse(files_image(9, 3, two))) << "count 3, two entries";
  auto bad_magic = files_image(9, 2, two);
  bad_magic[0] = '2';
  EXPECT_FALSE(annfiles::parse(bad_magic));
  // A lone 0xff byte is not valid UTF-8.
  EXPECT_FALSE(annfiles::parse(files_image(9, 1, {{"\xff", 0, 0, 0}})));

  testing_util::ScratchDir dir;
  kg::Kg g = graph_of({{"a.zz", 5}});
  std::vector<uint8_t> header(48, 0);
  util::store_le<uint32_t>(header.data(), 0x414E4E35);
  util::store_le<uint32_t>(header.data() + 4, 16);
  // Must equal the stamp in ann.files, or assemble gives no view.
  util::store_le<uint64_t>(header.data() + 40, 77);
  auto put = [&](const std::string& name, const std::vector<uint8_t>& b) {
    // The temporary stream closes at the end of the statement, so the bytes are written before
    // assemble reads them; putting the same name again replaces the file.
    std::ofstream(dir.path() + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  put("ann.bin", header);
  auto runs = annfiles::file_runs_of(g);
  put("ann.files", files_image(77, 1, runs));
  auto v = OverlayView::assemble(dir.path(), g, 16);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->runs[0].reused);
  // The stamps still agree here, so the mismatch is 16 in the header against the 8 asked for.
  EXPECT_FALSE(OverlayView::assemble(dir.path(), g, 8)) << "dimension";
  put("ann.files", files_image(78, 1, runs));
  EXPECT_FALSE(OverlayView::assemble(dir.path(), g, 16)) << "stamp";
}

}  // namespace
}  // namespace pelnar::index
