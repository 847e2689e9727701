// The adjacency cache family: over random node tables and edge lists, a
// load (from the cache slabs, from the edge family alone, or from a mix
// with stale slabs) equals the graph built from the edge list; a refresh
// keeps or links every slab whose edge slab and file list are unchanged and
// rewrites only the others.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "families/edge_family.h"
#include "families/graph_cache.h"
#include "graph/graph.h"
#include "kg/nodes_toc.h"
#include "test_util.h"
#include "util/bytes.h"

namespace pelnar::families::graphcache {
namespace {

namespace fs = std::filesystem;
using testing_util::read_bytes;
using testing_util::ScratchDir;
using testing_util::write_bytes;

struct Rng {
  uint64_t state;
  uint32_t below(uint32_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>((state >> 33) % n);
  }
};

// A node table of `buckets` buckets holding files of 0 to 6 rows.
kg::NodeIdMap random_map(Rng& rng, uint32_t buckets) {
  std::vector<uint64_t> bases{0};
  std::vector<kg::FileRow> files;
  uint64_t row = 0;
  for (uint32_t b = 0; b < buckets; ++b) {
    for (uint32_t f = rng.below(4); f > 0; --f) {
      const uint32_t count = rng.below(7);
      files.push_back({0x1000 + files.size() * 7919, row, count});
      row += count;
    }
    bases.push_back(row);
  }
  return kg::NodeIdMap::from_parts(std::move(bases), std::move(files));
}

// Random edges in source order (parallel edges and self loops included).
graph::Graph random_graph(Rng& rng, uint32_t n) {
  graph::EdgeLog log;
  for (uint32_t s = 0; s < n && n > 0; ++s)
    for (uint32_t d = rng.below(5); d > 0; --d)
      log.push(s, rng.below(n), static_cast<uint16_t>(rng.below(60000)));
  return graph::Graph::from_parts(n, log.sources, log.targets, log.words).value();
}

std::vector<uint8_t> image_of(const graph::Graph& g, const ScratchDir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  EXPECT_TRUE(g.save(path));
  return read_bytes(path);
}

// Writes the edge family of `g` into `gen` (carrying from `prior`) and
// refreshes the cache.
void save(const std::string& gen, const graph::Graph& g, const kg::NodeIdMap& map,
          const std::string* prior = nullptr) {
  std::optional<std::string> p;
  if (prior) p = *prior;
  ASSERT_TRUE(edgestore::save(gen, g, map.bases(), map, p));
  auto r = refresh(gen, map, prior);
  ASSERT_TRUE(r) << r.error().message();
}

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(GraphCacheFamily, LoadsEqualTheGraphOfTheEdgeListFromSlabsEdgesOrAMix) {
  ScratchDir dir;
  Rng rng{0x5DEECE66DULL};
  for (int trial = 0; trial < 30; ++trial) {
    const kg::NodeIdMap map = random_map(rng, 1 + rng.below(6));
    const uint32_t n = static_cast<uint32_t>(map.total_rows());
    const graph::Graph g = random_graph(rng, n);
    const std::string gen = dir.file("g" + std::to_string(trial));
    fs::create_directories(gen);
    save(gen, g, map);
    const auto want = image_of(g, dir, "want.bin");
    auto loaded = load(gen, map);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(image_of(*loaded, dir, "got.bin"), want) << "trial " << trial;
    // Some slabs gone or damaged: those buckets come from the edge family.
    for (uint32_t b = 0; b < map.bucket_count(); ++b) {
      const std::string slab = gen + "/graph/" + kg::bucket_file_name(b, ".bin");
      switch (rng.below(3)) {
        case 0: fs::remove(slab); break;
        case 1: {
          auto bytes = read_bytes(slab);
          bytes[20] ^= 1;  // names another edge slab
          fs::remove(slab);
          write_bytes(slab, bytes);
          break;
        }
        default: break;
      }
    }
    loaded = load(gen, map);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(image_of(*loaded, dir, "got.bin"), want) << "trial " << trial << " (mixed)";
  }
}

// Slabs written ahead by SlabWriter for some buckets (from each bucket's
// edge slab rows), the refresh keeping them.
Result<SaveStats, IoError> refresh_with_some_written(const std::string& gen, const kg::NodeIdMap& map, Rng& rng) {
  const auto toc = edgestore::Toc::load(gen + "/edges/toc.bin");
  EXPECT_TRUE(toc);
  if (!toc) return Err(IoError::other("no edge TOC"));
  const SlabWriter writer(map);
  std::vector<std::optional<TocRow>> written(map.bucket_count());
  for (uint32_t b = 0; b < map.bucket_count(); ++b) {
    if (rng.below(3) == 0) continue;
    const auto bytes = read_bytes(gen + "/edges/" + kg::bucket_file_name(b, ".bin"));
    auto rows = edgestore::decode_slab(bytes, b);
    EXPECT_TRUE(rows);
    if (!rows) continue;
    auto row = writer.write(gen, b, *rows, (*toc)[b].hash);
    EXPECT_TRUE(row) << row.error().message();
    if (row) written[b] = *row;
  }
  return refresh(gen, map, nullptr, nullptr, written);
}

// A refresh handed the graph the edge family was saved from, or one keeping
// slabs written ahead from the edge slab rows, writes the same slabs and
// table of contents as one that reads the edge slabs back.
TEST(GraphCacheFamily, SlabsBuiltFromTheGraphEqualThoseReadFromTheEdgeFamily) {
  ScratchDir dir;
  Rng rng{0x2545F4914F6CDD1DULL};
  for (int trial = 0; trial < 20; ++trial) {
    const kg::NodeIdMap map = random_map(rng, 1 + rng.below(6));
    const uint32_t n = static_cast<uint32_t>(map.total_rows());
    const graph::Graph g = random_graph(rng, n);
    const std::string read_back = dir.file("r" + std::to_string(trial));
    const std::string in_memory = dir.file("m" + std::to_string(trial));
    const std::string ahead = dir.file("a" + std::to_string(trial));
    for (const std::string& gen : {read_back, in_memory, ahead}) {
      fs::create_directories(gen);
      ASSERT_TRUE(edgestore::save(gen, g, map.bases(), map, std::nullopt));
      auto r = gen == read_back ? refresh(gen, map)
               : gen == in_memory ? refresh(gen, map, nullptr, &g)
                                  : refresh_with_some_written(gen, map, rng);
      ASSERT_TRUE(r) << r.error().message();
    }
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(read_back + "/graph")) names.insert(e.path().filename().string());
    for (const std::string& gen : {in_memory, ahead}) {
      SCOPED_TRACE(gen);
      std::set<std::string> other;
      for (const auto& e : fs::directory_iterator(gen + "/graph")) other.insert(e.path().filename().string());
      ASSERT_EQ(names, other) << "trial " << trial;
      for (const std::string& name : names)
        EXPECT_EQ(read_bytes(read_back + "/graph/" + name), read_bytes(gen + "/graph/" + name))
            << "trial " << trial << " " << name;
    }
  }
}

TEST(GraphCacheFamily, DefectiveSlabsSendTheirBucketToTheEdgeFamily) {
  ScratchDir dir;
  Rng rng{42};
  kg::NodeIdMap map = random_map(rng, 4);
  while (map.total_rows() < 8) map = random_map(rng, 4);
  const graph::Graph g = random_graph(rng, static_cast<uint32_t>(map.total_rows()));
  const std::string good = dir.file("good");
  fs::create_directories(good);
  save(good, g, map);
  auto etoc = *edgestore::Toc::load(good + "/edges/toc.bin");
  uint32_t busy = 0;
  while (etoc[busy].rows == 0) ++busy;
  const std::string slab = "/graph/" + kg::bucket_file_name(busy, ".bin");
  const auto want = image_of(g, dir, "want.bin");
  const uint64_t rows = map.bases()[busy + 1] - map.bases()[busy];
  const size_t files_at = 40 + 4 * (rows + 1), ords_at = files_at + 4 * etoc[busy].rows;
  // `seen`: the header or length shows it, so a refresh (which reads only
  // those of a slab it would keep or link) replaces the slab; the others
  // only the load's checks find.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    bool seen;
  } cases[] = {
      {"magic", [](auto& b) { b[0] ^= 1; }, true},
      {"version", [](auto& b) { b[4] = 2; }, true},
      {"bucket field", [](auto& b) { b[8] ^= 1; }, true},
      {"edge count", [](auto& b) { b[12] ^= 1; }, true},
      {"edge-slab hash", [](auto& b) { b[20] ^= 1; }, true},
      {"bucket digest", [](auto& b) { b[28] ^= 1; }, true},
      {"row count", [](auto& b) { b[36] ^= 1; }, true},
      {"truncated", [](auto& b) { b.pop_back(); }, true},
      {"first offset", [](auto& b) { util::store_le<uint32_t>(b.data() + 40, 1); }, false},
      {"file index past the list", [&](auto& b) { util::store_le<uint32_t>(b.data() + files_at, 1u << 30); }, false},
      {"ordinal past its file", [&](auto& b) { util::store_le<uint32_t>(b.data() + ords_at, 1u << 30); }, false},
      {"in-edge target past the list",
       [&](auto& b) { util::store_le<uint32_t>(b.data() + ords_at + 6 * etoc[busy].rows, 1u << 30); }, false},
      {"in-edge source past the bucket",
       [&](auto& b) { util::store_le<uint32_t>(b.data() + ords_at + 14 * etoc[busy].rows, 1u << 30); }, false},
  };
  for (const Case& c : cases) {
    const std::string gen = dir.file(c.what);
    fs::copy(good, gen, fs::copy_options::recursive);
    auto bytes = read_bytes(gen + slab);
    c.damage(bytes);
    write_bytes(gen + slab, bytes);
    auto loaded = load(gen, map);
    ASSERT_TRUE(loaded) << c.what << ": " << loaded.error().message();
    EXPECT_EQ(image_of(*loaded, dir, "got.bin"), want) << c.what;
    // A successor refreshed over the damaged generation writes what a save
    // writes; a header damage is also seen by a refresh in place.
    const std::string next = dir.file(std::string(c.what) + " next");
    fs::create_directories(next);
    fs::copy(good + "/edges", next + "/edges");
    auto r = refresh(next, map, &gen);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    if (!c.seen) {
      // The damage is carried along; the load's checks still catch it.
      loaded = load(next, map);
      ASSERT_TRUE(loaded) << c.what << ": " << loaded.error().message();
      EXPECT_EQ(image_of(*loaded, dir, "got.bin"), want) << c.what;
      continue;
    }
    for (const auto& e : fs::directory_iterator(good + "/graph"))
      EXPECT_EQ(read_bytes(next + "/graph/" + e.path().filename().string()), read_bytes(e.path().string()))
          << c.what << " " << e.path().filename();
    ASSERT_TRUE(refresh(gen, map));
    EXPECT_EQ(read_bytes(gen + slab), read_bytes(good + slab)) << c.what;
  }
  // Without the edge family there is nothing to check the slabs against.
  const std::string gone = dir.file("no edges");
  fs::copy(good, gone, fs::copy_options::recursive);
  fs::remove(gone + "/edges/toc.bin");
  auto r = load(gone, map);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "bucketed edge store: " + gone + "/edges/toc.bin: No such file or directory (os error 2)");
}

TEST(GraphCacheFamily, ASuccessorLinksTheSlabsOfUnchangedEdgeSlabs) {
  ScratchDir dir;
  Rng rng{7};
  kg::NodeIdMap map = random_map(rng, 8);
  while (map.total_rows() < 16) map = random_map(rng, 8);
  const uint32_t n = static_cast<uint32_t>(map.total_rows());
  const graph::Graph g = random_graph(rng, n);
  const std::string g1 = dir.file("g1"), g2 = dir.file("g2"), g3 = dir.file("g3");
  for (auto* d : {&g1, &g2, &g3}) fs::create_directories(*d);
  save(g1, g, map);
  // The successor: one more edge out of the first row.
  graph::EdgeLog log;
  for (uint32_t s = 0; s < n; ++s) {
    auto t = g.forward().neighbours(s);
    auto w = g.forward().neighbour_words(s);
    for (size_t k = 0; k < t.size(); ++k) log.push(s, t[k], w[k]);
    if (s == 0) log.push(0, n - 1, 7);
  }
  const graph::Graph next = graph::Graph::from_parts(n, log.sources, log.targets, log.words).value();
  save(g2, next, map, &g1);
  // Only the bucket of row 0 is written again.
  const uint32_t changed = static_cast<uint32_t>(
      std::upper_bound(map.bases().begin(), map.bases().end() - 1, 0) - map.bases().begin() - 1);
  for (uint32_t b = 0; b < map.bucket_count(); ++b) {
    const std::string name = "/graph/" + kg::bucket_file_name(b, ".bin");
    EXPECT_EQ(inode(g1 + name) == inode(g2 + name), b != changed) << "bucket " << b;
  }
  // Every slab as a save without a prior writes it.
  save(g3, next, map);
  for (const auto& e : fs::directory_iterator(g3 + "/graph"))
    EXPECT_EQ(read_bytes(e.path().string()), read_bytes(g2 + "/graph/" + e.path().filename().string()))
        << e.path();
  auto loaded = load(g2, map);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(image_of(*loaded, dir, "got.bin"), image_of(next, dir, "want.bin"));
  // Another file list: nothing is linked.
  std::vector<kg::FileRow> files = map.files();
  std::swap(files.front().key, files.back().key);
  const kg::NodeIdMap other = kg::NodeIdMap::from_parts(map.bases(), files);
  const std::string g4 = dir.file("g4");
  fs::create_directories(g4);
  ASSERT_TRUE(edgestore::save(g4, next, other.bases(), other, std::nullopt));
  auto r = refresh(g4, other, &g2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->linked, 0u);
  EXPECT_EQ(r->written, other.bucket_count());
}

}  // namespace
}  // namespace pelnar::families::graphcache
