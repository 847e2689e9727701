// The usage family: save, delta (checked against a fresh save), open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "families/usagestore.h"
#include "storage_test_util.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::families::usagestore {
namespace {

using testing_util::read_bytes;
using testing_util::ScratchDir;
using testing_util::to_hex;
using testing_util::write_bytes;

// Gives 0 when the file cannot be examined, and otherwise a number that two hard links to one file
// share.
uint64_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string slab(const std::string& gen, uint32_t b) { return slab_path(gen, kUsageFamily, b); }
std::string toc(const std::string& gen) { return toc_path(gen, kUsageFamily); }

// The rows go in unsorted and with one pair repeated. They come out ordered by name hash and then
// file key, with the repeat dropped from the slab, its row count and the table's total.
TEST(FamiliesUsage, GoldenSlabAndDuplicatesStoredOnce) {
  ScratchDir dir;
  // Bucket of 0x21 and 0x11 with 16 buckets: 1.
  std::vector<UsagePair> rows{{0x21, 5}, {0x11, 9}, {0x11, 9}, {0x11, 2}};
  ASSERT_TRUE(save(dir.path(), rows, 16).ok());
  const auto b1 = read_bytes(slab(dir.path(), 1));
  // A 20-byte header for bucket 1 with 3 rows, then rows of a 4-byte name hash and an 8-byte file
  // key, making 20 + 3 * 12 = 56 bytes.
  EXPECT_EQ(to_hex(b1.data(), b1.size()),
            "50555347" "01000000" "01000000" "0300000000000000"
            "11000000" "0200000000000000"
            "11000000" "0900000000000000"
            "21000000" "0500000000000000");
  auto t = Toc::load(toc(dir.path()));
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->size(), 16u);
  EXPECT_EQ((*t)[1], (TocRow{3, 0, 56, util::xxh3_64(b1)}));
  EXPECT_EQ(read_bytes(toc(dir.path())).at(12), 3);  // total counts the pair once
  EXPECT_EQ(read_bytes(slab(dir.path(), 0)).size(), 20u);

  auto store = UsageStore::open(dir.path());
  ASSERT_TRUE(store.has_value());
  // The empty bucket has a header-only file on disk, but the opened store reports its slab as not
  // present.
  EXPECT_FALSE(store->slab(0).present());
  EXPECT_EQ(store->files_of(0x11), (std::vector<uint64_t>{2, 9}));
  // 0x31 also falls into bucket 1, so this lookup searches a slab that has rows and finds none for
  // the name.
  EXPECT_EQ(store->files_of(0x31), (std::vector<uint64_t>{}));
}

// A bucket holding thousands of pairs, most of them repeats, stores each
// distinct pair once, in order.
TEST(FamiliesUsage, ManyRepeatsStoreEachDistinctPairOnceInOrder) {
  ScratchDir dir;
  std::mt19937 rng(7);
  std::vector<UsagePair> rows;
  // A set of pairs sorts by name hash and then by key, the order the slab must have, so it can be
  // walked alongside the stored rows.
  std::set<std::pair<uint32_t, uint64_t>> distinct;
  for (int i = 0; i < 20000; ++i) {
    // A multiple of 16 plus 1 puts each name into bucket 1. There are at most 60 * 15 = 900
    // distinct pairs among 20000 draws. The keys differ only above bit 40, so ordering or
    // comparing them by their low 32 bits would merge different pairs.
    const UsagePair p{static_cast<uint32_t>((rng() % 60) * 16 + 1), (uint64_t{rng()} % 15) << 40};
    rows.push_back(p);
    distinct.emplace(p.name_hash, p.file_key);
  }
  ASSERT_TRUE(save(dir.path(), rows, 16).ok());
  const auto b1 = read_bytes(slab(dir.path(), 1));
  ASSERT_EQ(b1.size(), 20 + 12 * distinct.size());
  size_t at = 20;
  for (const auto& [name, key] : distinct) {
    EXPECT_EQ(util::load_le<uint32_t>(b1.data() + at), name);
    EXPECT_EQ(util::load_le<uint64_t>(b1.data() + at + 4), key);
    at += 12;
  }
}

TEST(FamiliesUsage, BucketCountThatIsNoPowerOfTwo) {
  ScratchDir dir;
  // The bucket is the hash masked with the count less one. With mask 2, hashes 0 and 1 go to
  // bucket 0 and hashes 2 and 3 to bucket 2, giving two slabs of 20 + 2 * 12 = 44 bytes.
  ASSERT_TRUE(save(dir.path(), {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, 3).ok());
  // Mask 2: hashes land in buckets 0 and 2; bucket 1 stays empty.
  EXPECT_EQ(read_bytes(slab(dir.path(), 1)).size(), 20u);
  EXPECT_EQ(read_bytes(slab(dir.path(), 0)).size(), 44u);
  EXPECT_EQ(read_bytes(slab(dir.path(), 2)).size(), 44u);
  // A count of zero is an error even when there are no rows to place.
  auto r = save(dir.path(), {}, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "usage family requires a bucket count");
}

// Draws from 200 names and 7 keys, so repeats and overlaps between two draws are to be expected.
// Callers that need distinct pairs put the result through a set.
std::vector<UsagePair> random_pairs(std::mt19937_64& rng, size_t n) {
  std::vector<UsagePair> v;
  for (size_t i = 0; i < n; ++i) {
    v.push_back({static_cast<uint32_t>(rng() % 200), rng() % 7});
  }
  return v;
}

// The expected result is worked out with plain sets and saved from scratch, and the delta must
// match it byte for byte, table included. The fixed seed makes the rounds repeatable.
TEST(FamiliesUsage, DeltaEqualsFreshSaveOfTheResult) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 8; ++round) {
    ScratchDir prior, next, fresh;
    std::vector<UsagePair> base = random_pairs(rng, 300);
    ASSERT_TRUE(save(prior.path(), base, 16).ok());
    std::set<UsagePair> have(base.begin(), base.end());
    // Removals come from the prior family; additions are ascending and
    // distinct, some already present.
    std::vector<UsagePair> removals;
    // Walking the set gives removals that are present in the prior family, distinct and ascending.
    for (const UsagePair& p : have) {
      if (rng() % 9 == 0) removals.push_back(p);
    }
    std::set<UsagePair> add_set;
    for (const UsagePair& p : random_pairs(rng, 30 + round * 10)) add_set.insert(p);
    std::vector<UsagePair> additions(add_set.begin(), add_set.end());
    auto stats = apply_delta(next.path(), prior.path(), 16, removals, additions);
    ASSERT_TRUE(stats.ok()) << stats.error().message();

    // Removals are applied before additions, so a pair found in both lists ends up present.
    std::set<UsagePair> want = have;
    for (const UsagePair& p : removals) want.erase(p);
    want.insert(add_set.begin(), add_set.end());
    ASSERT_TRUE(save(fresh.path(), std::vector<UsagePair>(want.begin(), want.end()), 16).ok());
    EXPECT_EQ(read_bytes(toc(next.path())), read_bytes(toc(fresh.path()))) << round;
    for (uint32_t b = 0; b < 16; ++b) {
      EXPECT_EQ(read_bytes(slab(next.path(), b)), read_bytes(slab(fresh.path(), b))) << b;
    }
    // The new directory had no usage family beforehand, so a bucket is either written or linked
    // and none is counted as kept.
    EXPECT_EQ(stats->written + stats->linked, 16u);
  }
}

TEST(FamiliesUsage, DeltaEdgeCases) {
  ScratchDir prior;
  // Bucket 1: (1,5), (17,6); bucket 2: (2,7).
  ASSERT_TRUE(save(prior.path(), {{1, 5}, {17, 6}, {2, 7}}, 16).ok());

  {  // Additions equal to the removals carry the bucket.
    ScratchDir next;
    // The pair is taken out and put back, which leaves the bucket's content as it was. The bucket
    // is touched by the delta and still ends up as a link to the prior slab.
    auto s = apply_delta(next.path(), prior.path(), 16, {{1, 5}}, {{1, 5}});
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->written, 0u);
    EXPECT_EQ(inode_of(slab(next.path(), 1)), inode_of(slab(prior.path(), 1)));
    EXPECT_EQ(read_bytes(toc(next.path())), read_bytes(toc(prior.path())));
  }
  {  // Removing every row of a bucket writes a header-only slab.
    ScratchDir next;
    auto s = apply_delta(next.path(), prior.path(), 16, {{1, 5}, {17, 6}}, {});
    ASSERT_TRUE(s.ok());
    // Bucket 1 alone is rewritten. The slab stays as a file of 20 bytes, so the family keeps one
    // slab per bucket.
    EXPECT_EQ(s->written, 1u);
    EXPECT_EQ(read_bytes(slab(next.path(), 1)).size(), 20u);
    auto t = Toc::load(toc(next.path()));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ((*t)[1].rows, 0u);
    // Low byte of the table's total: 3 pairs less the 2 removed.
    EXPECT_EQ(read_bytes(toc(next.path())).at(12), 1);
    ASSERT_TRUE(UsageStore::open(next.path()).has_value());
  }
  {  // Adding a pair already present stores it once: the slab is carried.
    ScratchDir next;
    auto s = apply_delta(next.path(), prior.path(), 16, {}, {{2, 7}});
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->written, 0u);
    EXPECT_EQ(inode_of(slab(next.path(), 2)), inode_of(slab(prior.path(), 2)));
  }
  {  // A moved bucket count fails and writes nothing.
    ScratchDir next;
    // The prior family has 16 buckets. With 32 a hash such as 17 would belong to bucket 17 instead
    // of 1, so slabs could not be carried over by number.
    auto s = apply_delta(next.path(), prior.path(), 32, {}, {{3, 3}});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "usage delta: bucket count moved");
    // Not even the usage directory is created, so the count must be compared before anything is
    // set up.
    EXPECT_TRUE(std::filesystem::is_empty(next.path()));
  }
  {  // A carried directory is left as it is.
    ScratchDir next;
    // A usage directory that already exists marks the family as carried by someone else. The delta
    // then writes the changed bucket 3 and neither links nor copies the other 15.
    std::filesystem::create_directories(next.file("usage"));
    auto s = apply_delta(next.path(), prior.path(), 16, {}, {{3, 3}});
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->written, 1u);
    EXPECT_EQ(s->kept, 15u);
    // Slab 0 was not placed there beforehand, and the delta does not fill it in although it counts
    // it as kept.
    EXPECT_FALSE(std::filesystem::exists(slab(next.path(), 0)));
  }
}

TEST(FamiliesUsage, DeltaRefusals) {
  ScratchDir none, next;
  auto s = apply_delta(next.path(), none.path(), 16, {}, {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "usage delta requires a readable prior family");
  // The prior is still unreadable here, but the other message comes back: the bucket count is
  // checked first.
  s = apply_delta(next.path(), none.path(), 0, {}, {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "usage family requires a bucket count");
}

TEST(FamiliesUsage, DeltaCopiesWhenLinkingFails) {
  ScratchDir prior;
  ASSERT_TRUE(save(prior.path(), {{1, 5}, {2, 6}}, 16).ok());
  // A successor on another file system cannot link: carried slabs are copied.
  std::error_code ec;
  // Runs where /dev/shm exists and its capacity differs from that of the scratch directory, taken
  // as a sign of separate file systems. Elsewhere the copying part is passed over.
  if (std::filesystem::is_directory("/dev/shm", ec) &&
      std::filesystem::space("/dev/shm", ec).capacity != std::filesystem::space(prior.path(), ec).capacity) {
    char tmpl[] = "/dev/shm/pelnar-usage-XXXXXX";
    // mkdtemp replaces the X characters in the array itself, so the array must be writable and is
    // read only after the call.
    if (::mkdtemp(tmpl) != nullptr) {
      const std::string next = tmpl;
      auto s = apply_delta(next, prior.path(), 16, {}, {{3, 3}});
      EXPECT_TRUE(s.ok());
      // Buckets 1 and 2 are untouched by the delta, which adds to bucket 3, so they are the slabs
      // that have to be copied.
      for (uint32_t b : {1u, 2u}) {
        EXPECT_EQ(read_bytes(slab(next, b)), read_bytes(slab(prior.path(), b)));
        EXPECT_NE(inode_of(slab(next, b)), inode_of(slab(prior.path(), b)));
      }
      EXPECT_TRUE(UsageStore::open(next).has_value());
      std::filesystem::remove_all(next, ec);
    }
  }
}

// The variable is cleared first, since one inherited from the environment could turn tracing on.
// Capturing starts after the initial save, so the check covers the delta's output alone.
TEST(FamiliesUsage, DeltaPrintsNothingWithoutPhaseTrace) {
  ScratchDir prior, next;
  ASSERT_TRUE(save(prior.path(), {{1, 5}}, 16).ok());
  ::unsetenv("PELNAR_PHASE_TRACE");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(apply_delta(next.path(), prior.path(), 16, {}, {{4, 4}}).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(FamiliesUsage, OpenRefusals) {
  ScratchDir good;
  ASSERT_TRUE(save(good.path(), {{1, 5}, {2, 6}}, 16).ok());
  // The unchanged family opens, so the refusals below come from the changes made to it.
  ASSERT_TRUE(UsageStore::open(good.path()).has_value());
  struct Case {
    const char* what;
    void (*change)(const std::string& gen);
  };
  const Case cases[] = {
      {"slab one byte long",
       [](const std::string& g) {
         auto b = read_bytes(slab(g, 1));
         // Bucket 1 holds one row and 20 + 12 = 32 bytes. The added byte breaks the match with its
         // row count.
         b.push_back(0);
         write_bytes(slab(g, 1), b);
       }},
      {"slab missing", [](const std::string& g) { std::filesystem::remove(slab(g, 0)); }},
      {"wrong bucket number",
       [](const std::string& g) {
         auto b = read_bytes(slab(g, 1));
         // Byte 8 starts the bucket number, so this slab claims to be its neighbour.
         b[8] = 2;
         write_bytes(slab(g, 1), b);
       }},
      {"wrong version",
       [](const std::string& g) {
         auto b = read_bytes(slab(g, 1));
         b[4] = 2;
         write_bytes(slab(g, 1), b);
       }},
      {"table of contents missing", [](const std::string& g) { std::filesystem::remove(toc(g)); }},
      {"wrapped row count",
       [](const std::string& g) {
         // 20 + 12 * (2^62 + 1) wraps to 32, the real length of bucket 1.
         const uint64_t rows = (uint64_t{1} << 62) + 1;
         auto b = read_bytes(slab(g, 1));
         util::store_le<uint64_t>(b.data() + 12, rows);
         write_bytes(slab(g, 1), b);
         auto t = read_bytes(toc(g));
         // Table rows are 24 bytes after a 20-byte header, so these offsets are the counts of
         // buckets 1 and 2. Clearing bucket 2's count and storing the same number as the total
         // keeps the table's sum consistent, so the sum cannot be what gives the wrapped count
         // away.
         util::store_le<uint64_t>(t.data() + 20 + 24, rows);
         util::store_le<uint64_t>(t.data() + 20 + 48, 0);
         util::store_le<uint64_t>(t.data() + 12, rows);
         write_bytes(toc(g), t);
       }},
  };
  for (const Case& c : cases) {
    // A new family for each case, because the changes damage the files on disk.
    ScratchDir dir;
    ASSERT_TRUE(save(dir.path(), {{1, 5}, {2, 6}}, 16).ok());
    c.change(dir.path());
    EXPECT_FALSE(UsageStore::open(dir.path()).has_value()) << c.what;
  }
}

}  // namespace
}  // namespace pelnar::families::usagestore
