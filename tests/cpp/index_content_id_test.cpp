#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "index/content_id.h"
#include "test_util.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::index {
namespace {

using testing_util::ScratchDir;
using testing_util::write_bytes;
using testing_util::write_text;

std::string id_of(const std::string& dir) {
  auto r = content_id_fold(dir, content_id_names(dir));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : std::string();
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
  return v;
}

TEST(GenerationContentId, StreamingDigestEqualsOneShot) {
  std::string text = "the quick brown fox jumps over the lazy dog, many times over";
  util::Xxh3Stream128 s(0);
  s.update(text.substr(0, 7));
  s.update(text.substr(7));
  EXPECT_EQ(s.digest(), util::xxh3_128(text));
  util::Xxh3Stream128 empty(0);
  EXPECT_EQ(util::hash128_hex(empty.digest()), "99aa06d3014798d86001c324468d497f");
}

TEST(GenerationContentId, EmptyDirectoryIsDigestOfNothing) {
  ScratchDir dir;
  std::string id = id_of(dir.path());
  EXPECT_EQ(id, "99aa06d3014798d86001c324468d497f");
  EXPECT_EQ(id, util::hash128_hex(util::xxh3_128("", 0)));
}

// The id folds name, length and chunk digests; an empty file adds its
// name and eight zero bytes.
TEST(GenerationContentId, FoldOfChunkBoundaries) {
  const size_t kMiB = 1u << 20;
  struct Case {
    size_t length;
    size_t chunks;
  };
  for (Case c : {Case{0, 0}, Case{5, 1}, Case{kMiB, 1}, Case{kMiB + 1, 2}}) {
    ScratchDir dir;
    std::vector<uint8_t> bytes = pattern(c.length);
    write_bytes(dir.file("manifest.bin"), bytes);
    std::string expect_input = "manifest.bin";
    uint8_t word[8];
    util::store_le<uint64_t>(word, c.length);
    expect_input.append(reinterpret_cast<char*>(word), 8);
    size_t chunks = 0;
    for (size_t off = 0; off < c.length; off += kMiB, ++chunks) {
      size_t len = std::min(kMiB, c.length - off);
      util::Hash128 h = util::xxh3_128(bytes.data() + off, len, 0);
      uint8_t d[16];
      util::store_le<uint64_t>(d, h.lo);
      util::store_le<uint64_t>(d + 8, h.hi);
      expect_input.append(reinterpret_cast<char*>(d), 16);
    }
    EXPECT_EQ(chunks, c.chunks);
    std::string id = id_of(dir.path());
    EXPECT_EQ(id, util::hash128_hex(util::xxh3_128(expect_input, 0))) << c.length;
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// Pinned ids: "manifest.bin" filled with 'a', one chunk and two chunks.
TEST(GenerationContentId, GoldenIds) {
  struct Case {
    size_t length;
    const char* id;
  };
  const Case cases[] = {{size_t{1} << 20, "0c2b0518d61740268b62dde8917dd189"},
                        {(size_t{1} << 20) + 1, "cda09e40181473cc391d8b88b9916547"}};
  for (const Case& c : cases) {
    ScratchDir dir;
    write_bytes(dir.file("manifest.bin"), std::vector<uint8_t>(c.length, 'a'));
    EXPECT_EQ(id_of(dir.path()), c.id) << c.length;
  }
}

TEST(GenerationContentId, ListingOrderAndMemberFilter) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.file("edges"));
  std::filesystem::create_directories(dir.file("products"));
  write_text(dir.file("edges/toc.bin"), "e");
  write_text(dir.file("edges/toc.bin.tmp"), "leftover");
  write_text(dir.file("products/7.pack"), "p7");
  write_text(dir.file("products/10.pack"), "p10");
  write_text(dir.file("products/toc.bin"), "pt");
  write_text(dir.file("stray.txt"), "x");
  std::vector<std::string> want = {"dataflow.bin",  "reach.bin",     "evidence.bin",
                                   "graph.bin",     "manifest.bin",  "names.idx",
                                   "nodes.pseg",    "products.idx",  "products.pack",
                                   "strings.heap",  "products/10.pack", "products/7.pack",
                                   "products/toc.bin", "edges/toc.bin"};
  EXPECT_EQ(generation_artifact_names(dir.path()), want);

  std::string before = id_of(dir.path());
  write_text(dir.file("edges/toc.bin.tmp"), "changed leftover");
  write_text(dir.file("stray.txt"), "y");
  EXPECT_EQ(id_of(dir.path()), before);
  struct timeval times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimes(dir.file("products/7.pack").c_str(), times), 0);
  EXPECT_EQ(id_of(dir.path()), before);
  write_text(dir.file("products/7.pack"), "p8");
  EXPECT_NE(id_of(dir.path()), before);
}

TEST(GenerationContentId, BucketedLayoutHashesOnlyTablesOfContents) {
  ScratchDir dir;
  for (const char* sub : {"nodes", "edges", "products", "dataflow"})
    std::filesystem::create_directories(dir.file(sub));
  write_text(dir.file("nodes/toc.bin"), "nodes toc");
  write_text(dir.file("nodes/0.pseg"), "bucket");
  write_text(dir.file("graph.bin"), "g");
  write_text(dir.file("graph.stamp"), "s");
  write_text(dir.file("names.idx"), "n");
  write_text(dir.file("manifest.bin"), "m");
  write_text(dir.file("products/toc.bin"), "pt");
  write_text(dir.file("products/3.pack"), "bucket");
  std::vector<std::string> names = content_id_names(dir.path());
  EXPECT_EQ(names, std::vector<std::string>(std::begin(kTocArtifacts), std::end(kTocArtifacts)));
  auto listed = generation_artifact_names(dir.path());
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "graph.bin"), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "names.idx"), 0);

  std::string before = id_of(dir.path());
  for (const char* f : {"graph.bin", "graph.stamp", "names.idx", "nodes/0.pseg", "products/3.pack"})
    write_text(dir.file(f), "changed");
  EXPECT_EQ(id_of(dir.path()), before);
  for (const char* f : {"products/toc.bin", "manifest.bin", "reach.bin", "dataflow.bin", "dataflow/toc.bin"}) {
    std::string prev = id_of(dir.path());
    write_text(dir.file(f), std::string("new ") + f);
    EXPECT_NE(id_of(dir.path()), prev) << f;
  }
}

TEST(GenerationContentId, UnreadableStatusOrChunkIsAnError) {
  ScratchDir dir;
  // A directory opens for reading but cannot be read as bytes.
  std::filesystem::create_directories(dir.file("manifest.bin"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("manifest.bin").c_str(), &st), 0);
  if (st.st_size == 0) GTEST_SKIP() << "directories report no length here";
  auto r = content_id_fold(dir.path(), {"manifest.bin"});
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace pelnar::index
