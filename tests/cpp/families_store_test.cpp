// The shared bucketed family store: names, member tests, tables of
// contents, and the save steps (carry by hard link, writes, sweep).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "families/edgestore.h"
#include "families/evidence.h"
#include "families/family_table.h"
#include "families/file_io.h"
#include "families/sigstore.h"
#include "families/store.h"
#include "families/usagestore.h"
#include "storage_test_util.h"
#include "util/hash.h"

namespace pelnar::families {
namespace {

using testing_util::from_hex;
using testing_util::read_bytes;
using testing_util::ScratchDir;
using testing_util::to_hex;
using testing_util::write_bytes;

// Gives 0 when the file cannot be examined. Two paths with the same inode on one file system are
// the same file, which is how the tests tell a hard link from a copy.
uint64_t inode_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// A toy usage-like family: each bucket holds `payload` bytes after the
// header, counted as payload.size() / 12 rows.
struct Toy {
  std::vector<std::vector<uint8_t>> slabs;
  std::vector<TocRow> rows;
};

// Builds the slabs in memory along with the table rows that describe them. A payload should be a
// whole number of 12-byte rows, since the count is a plain division: 24 bytes give 2 rows and a
// slab of 20 + 24 = 44 bytes. The payload bytes themselves need not form sensible rows.
Toy make_toy(const std::vector<std::vector<uint8_t>>& payloads) {
  Toy t;
  for (uint32_t b = 0; b < payloads.size(); ++b) {
    std::vector<uint8_t> slab(20 + payloads[b].size());
    put_slab_header(kUsageFamily, slab.data(), b, payloads[b].size() / 12);
    std::copy(payloads[b].begin(), payloads[b].end(), slab.begin() + 20);
    // The length and the hash must be taken before the slab is moved away on the next line. The
    // hash covers the header too, so the same payload in another bucket gets different header
    // bytes to hash.
    t.rows.push_back({payloads[b].size() / 12, 0, slab.size(), util::xxh3_64(slab)});
    t.slabs.push_back(std::move(slab));
  }
  return t;
}

// Creates the family directory before publishing into it, and passes a directory failure on
// unchanged. A null prior means there is no earlier generation to carry slabs from. The callback
// hands out a copy of a bucket's slab, so the toy can be saved again afterwards.
Result<SaveStats, IoError> save_toy(const std::string& gen, const Toy& t,
                                    const std::string* prior = nullptr, bool leave = false) {
  auto made = ensure_family_dir(gen, kUsageFamily);
  if (!made) return Err(made.error());
  return publish_family(kUsageFamily, gen, t.rows, [&](uint32_t b) { return t.slabs[b]; },
                        PublishOptions{prior, leave});
}

// Four digits is a minimum width, not a limit: 7 is padded to 0007, while 12345 keeps its five
// digits. The usage family takes the .idx ending, where other families here use .bin.
TEST(FamiliesStore, SlabNamesArePaddedToFourDigits) {
  EXPECT_EQ(slab_file_name(7, ".bin"), "0007.bin");
  EXPECT_EQ(slab_file_name(4095, ".idx"), "4095.idx");
  EXPECT_EQ(slab_file_name(12345, ".bin"), "12345.bin");
  EXPECT_EQ(slab_path("/g", kUsageFamily, 7), "/g/usage/0007.idx");
}

// A member name is the family's own directory, a slash, and either toc.bin or a number with the
// family's ending. Numbers of one to five digits pass, padded or not, and six digits do not.
// Temporaries, nested paths and directories that merely share a prefix are not members.
TEST(FamiliesStore, MemberTests) {
  struct Case {
    bool (*test)(std::string_view);
    const char* name;
    bool member;
  };
  const Case cases[] = {
      {usagestore::is_usage_member, "usage/0007.idx", true},
      {usagestore::is_usage_member, "usage/toc.bin", true},
      {usagestore::is_usage_member, "usage/0007.bin", false},
      {usagestore::is_usage_member, "usage/.idx", false},
      {evidence::is_evidence_member, "evidence/12345.bin", true},
      {evidence::is_evidence_member, "evidence/1.bin", true},
      {evidence::is_evidence_member, "evidence/0001.bin.tmp", false},
      {sigstore::is_sigs_member, "sigs/123456.bin", false},
      {sigstore::is_sigs_member, "sigs/toc.bin.tmp", false},
      {sigstore::is_sigs_member, "sigs/ab12.bin", false},
      {sigstore::is_sigs_member, "sigs/0000.bin", true},
      {sigstore::is_sigs_member, "sigsx/0000.bin", false},
      {sigstore::is_sigs_member, "sigs/sub/0000.bin", false},
      {sigstore::is_sigs_member, "sigs", false},
      {edgestore::is_edges_member, "edges/toc.bin", true},
      {edgestore::is_edges_member, "edges/0042.bin", true},
      {edgestore::is_edges_member, "usage/0042.idx", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.test(c.name), c.member) << c.name;
}

// An empty bucket still gets a file made of the header alone, and its table row still carries that
// file's length and hash.
TEST(FamiliesStore, EmptyBucketSlabsAndTocRows) {
  ScratchDir dir;
  Toy t = make_toy({{}, {}});
  ASSERT_TRUE(save_toy(dir.path(), t).ok());
  const auto slab1 = read_bytes(dir.file("usage/0001.idx"));
  // The 20 bytes are a magic, version 1, bucket number 1 and a 64-bit row count of zero, with the
  // integers little-endian.
  EXPECT_EQ(to_hex(slab1.data(), slab1.size()), "50555347" "01000000" "01000000" "0000000000000000");
  const auto toc = read_bytes(dir.file("usage/toc.bin"));
  // The table's header has the same shape as a slab's, but holds the bucket count, here 2, and the
  // total number of rows.
  std::vector<uint8_t> want = from_hex("50555354" "01000000" "02000000" "0000000000000000");
  for (uint32_t b = 0; b < 2; ++b) {
    // A usage row is three 64-bit words: row count, slab length and hash. The count stays zero
    // here, and the length is the 20 bytes of a bare header.
    std::vector<uint8_t> row(24);
    util::store_le<uint64_t>(row.data() + 8, 20);
    util::store_le<uint64_t>(row.data() + 16, util::xxh3_64(read_bytes(slab_path(dir.path(), kUsageFamily, b))));
    want.insert(want.end(), row.begin(), row.end());
  }
  EXPECT_EQ(toc, want);

  // The evidence header is 28 bytes and its TOC rows four words.
  std::vector<uint8_t> ev(28);
  put_slab_header(kEvidenceFamily, ev.data(), 3, 0, 0);
  EXPECT_EQ(to_hex(ev.data(), ev.size()),
            "50455642" "03000000" "03000000" "0000000000000000" "0000000000000000");
  const TocRow row{0, 0, 28, util::xxh3_64(ev)};
  const auto etoc = encode_toc(kEvidenceFamily, std::vector<TocRow>{row});
  // A 20-byte table header plus one row of four 64-bit words. The extra word is what lets the
  // second field of TocRow survive the round trip.
  EXPECT_EQ(etoc.size(), 20u + 32u);
  auto back = parse_toc(kEvidenceFamily, etoc);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->at(0), row);
}

TEST(FamiliesStore, TocRefusals) {
  // The lengths follow from the counts, 20 + 2 * 12 = 44 and 20 + 1 * 12 = 32, and the stored
  // total is 3. The hashes 9 and 8 are arbitrary, because parsing has no slabs to check them
  // against.
  const std::vector<TocRow> rows{{2, 0, 44, 9}, {1, 0, 32, 8}};
  const std::vector<uint8_t> good = encode_toc(kSigsFamily, rows);
  ASSERT_TRUE(parse_toc(kSigsFamily, good).has_value());

  // Applies one change to a new copy of the good table, so a refusal comes from that change and
  // not from an earlier one.
  auto with = [&](auto change) {
    std::vector<uint8_t> b = good;
    change(b);
    return parse_toc(kSigsFamily, b).has_value();
  };
  // Bytes after the last row are ignored.
  EXPECT_TRUE(with([](auto& b) { b.push_back(0); }));
  // Cuts the last row short by a byte.
  EXPECT_FALSE(with([](auto& b) { b.pop_back(); }));
  // One byte less than the table header itself.
  EXPECT_FALSE(with([](auto& b) { b.resize(19); }));
  EXPECT_FALSE(with([](auto& b) { b[0] = 'X'; }));
  EXPECT_FALSE(with([](auto& b) { b[4] = 1; }));  // version 1, sigs are 2
  // Total of 4 where the rows add up to 3.
  EXPECT_FALSE(with([](auto& b) { util::store_le<uint64_t>(b.data() + 12, 4); }));
  // A bucket count far beyond what the bytes can hold has to be refused by comparing it with the
  // length.
  EXPECT_FALSE(with([](auto& b) { util::store_le<uint32_t>(b.data() + 8, 0xFFFFFFFFu); }));
  // Row counts whose sum wraps around to the stored total.
  EXPECT_FALSE(with([](auto& b) {
    // Offsets 20 and 44 are the row counts of the two 24-byte rows. (2^64 - 1) + 2 wraps to 1, the
    // total stored at 12, so a plain 64-bit sum would accept this table.
    util::store_le<uint64_t>(b.data() + 20, ~uint64_t{0});
    util::store_le<uint64_t>(b.data() + 44, 2);
    util::store_le<uint64_t>(b.data() + 12, 1);
  }));
  // Another family's table of contents is not this one's.
  EXPECT_FALSE(parse_toc(kUsageFamily, good).has_value());
  ScratchDir dir;
  // A table that cannot be read gives no value, just like one that is malformed.
  EXPECT_FALSE(sigstore::Toc::load(dir.file("missing")).has_value());
  write_bytes(dir.file("toc.bin"), good);
  EXPECT_EQ(sigstore::Toc::load(dir.file("toc.bin")), rows);
}

// Fills whole 12-byte rows with bytes counting up from the seed, wrapping at 256. Different seeds
// give different contents, which is how the tests mark a bucket as changed.
std::vector<uint8_t> payload(uint8_t seed, size_t rows) {
  std::vector<uint8_t> p(rows * 12);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seed + i);
  return p;
}

// Bucket 1 alone differs between the two saves, and it keeps its row count and length. The change
// can thus be noticed through the hash but not through the sizes.
TEST(FamiliesStore, ResaveCarriesUnchangedBucketsByHardLink) {
  ScratchDir a, b;
  Toy first = make_toy({payload(1, 2), payload(2, 1), {}, payload(4, 3)});
  ASSERT_TRUE(save_toy(a.path(), first).ok());
  Toy second = make_toy({payload(1, 2), payload(9, 1), {}, payload(4, 3)});
  auto stats = save_toy(b.path(), second, &a.path());
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->linked, 3u);
  EXPECT_EQ(stats->written, 1u);
  // Bucket 2 is empty and is linked like the others, since a header-only slab is still a file to
  // carry.
  for (uint32_t k : {0u, 2u, 3u}) {
    EXPECT_EQ(inode_of(slab_path(a.path(), kUsageFamily, k)),
              inode_of(slab_path(b.path(), kUsageFamily, k)));
  }
  EXPECT_NE(inode_of(slab_path(a.path(), kUsageFamily, 1)),
            inode_of(slab_path(b.path(), kUsageFamily, 1)));
  EXPECT_EQ(read_bytes(slab_path(b.path(), kUsageFamily, 1)), second.slabs[1]);

  // Saving the same rows again gives a byte-equal table of contents.
  ScratchDir c;
  ASSERT_TRUE(save_toy(c.path(), second, &b.path()).ok());
  EXPECT_EQ(read_bytes(toc_path(c.path(), kUsageFamily)), read_bytes(toc_path(b.path(), kUsageFamily)));
}

// Bucket 0 has the same bytes in both saves, yet is written again: going from 2 to 3 buckets rules
// out carrying for the whole family, not just for the added bucket.
TEST(FamiliesStore, DifferentBucketCountCarriesNothing) {
  ScratchDir a, b;
  ASSERT_TRUE(save_toy(a.path(), make_toy({payload(1, 1), {}})).ok());
  auto stats = save_toy(b.path(), make_toy({payload(1, 1), {}, {}}), &a.path());
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->linked, 0u);
  EXPECT_EQ(stats->written, 3u);
}

TEST(FamiliesStore, FailedLinkWritesTheSameBytes) {
  ScratchDir a, b;
  Toy t = make_toy({payload(1, 1), payload(2, 2)});
  ASSERT_TRUE(save_toy(a.path(), t).ok());
  // The prior table still lists bucket 1 with a matching row, so the save tries to link it and
  // finds no file. It must then fall back to writing the bytes instead of failing.
  std::filesystem::remove(slab_path(a.path(), kUsageFamily, 1));
  auto stats = save_toy(b.path(), t, &a.path());
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->linked, 1u);
  EXPECT_EQ(stats->written, 1u);
  EXPECT_EQ(read_bytes(slab_path(b.path(), kUsageFamily, 1)), t.slabs[1]);
}

// Saves over its own directory with 2 buckets where there were 4. The sweep removes slabs 2 and 3
// and the leftover temporary, but spares files that do not have a usage name: notes.txt, and
// 0009.bin because of its ending.
TEST(FamiliesStore, FewerBucketsSweepsStaleSlabsAndTemporaries) {
  ScratchDir a;
  ASSERT_TRUE(save_toy(a.path(), make_toy({{}, {}, {}, {}})).ok());
  write_bytes(a.file("usage/0001.idx.tmp"), {1});
  write_bytes(a.file("usage/notes.txt"), {1});
  write_bytes(a.file("usage/0009.bin"), {1});
  auto stats = save_toy(a.path(), make_toy({payload(3, 1), {}}), &a.path());
  ASSERT_TRUE(stats.ok());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(a.file("usage"))) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no set order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0000.idx", "0001.idx", "0009.bin", "notes.txt",
                                             "toc.bin"}));
  EXPECT_EQ(usagestore::Toc::load(toc_path(a.path(), kUsageFamily))->size(), 2u);
}

TEST(FamiliesStore, PriorThatIsTheSameDirectoryLeavesSlabsInPlace) {
  ScratchDir a;
  Toy t = make_toy({payload(1, 1), payload(2, 1)});
  ASSERT_TRUE(save_toy(a.path(), t).ok());
  const uint64_t ino = inode_of(slab_path(a.path(), kUsageFamily, 0));
  // The same directory under a different spelling. Comparing the path strings would miss that, and
  // the save would treat its own slabs as another generation's.
  const std::string same = a.path() + "//.";
  Toy u = make_toy({payload(1, 1), payload(5, 1)});
  auto stats = save_toy(a.path(), u, &same);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->kept, 1u);
  EXPECT_EQ(stats->written, 1u);
  // An unchanged inode shows that slab 0 was neither rewritten nor linked anew.
  EXPECT_EQ(inode_of(slab_path(a.path(), kUsageFamily, 0)), ino);
  EXPECT_EQ(read_bytes(slab_path(a.path(), kUsageFamily, 1)), u.slabs[1]);
}

// With leave set, buckets that match the prior are taken to be in place already and are not
// touched.
TEST(FamiliesStore, CarriedDirectoryIsLeftAloneWhenAsked) {
  ScratchDir a, b;
  Toy t = make_toy({payload(1, 1), payload(2, 1)});
  ASSERT_TRUE(save_toy(a.path(), t).ok());
  std::filesystem::create_directories(b.file("usage"));
  // Stands in for the carried file: the save must not replace it.
  write_bytes(slab_path(b.path(), kUsageFamily, 0), t.slabs[0]);
  const uint64_t ino = inode_of(slab_path(b.path(), kUsageFamily, 0));
  auto stats = save_toy(b.path(), t, &a.path(), /*leave=*/true);
  ASSERT_TRUE(stats.ok());
  // Slab 1 was never put into the new directory, yet it counts as kept. The count rests on the
  // table rows, so supplying the carried files is up to the caller.
  EXPECT_EQ(stats->kept, 2u);
  EXPECT_EQ(stats->written, 0u);
  EXPECT_EQ(inode_of(slab_path(b.path(), kUsageFamily, 0)), ino);
}

TEST(FamiliesStore, DirectoryCreationFailureIsReturned) {
  ScratchDir a;
  // A regular file occupies the name that the directory needs.
  write_bytes(a.file("usage"), {1});
  auto made = ensure_family_dir(a.path(), kUsageFamily);
  EXPECT_FALSE(made.ok());
}

}  // namespace
}  // namespace pelnar::families

namespace pelnar::families {
namespace {

// The order of the table is part of what is tested, so adding or moving a family means changing
// the list here too.
TEST(FamiliesStore, FamilyTableInCarryOrder) {
  const auto table = family_table();
  std::vector<std::string_view> dirs;
  for (const FamilyEntry& e : table) dirs.push_back(e.dir);
  EXPECT_EQ(dirs, (std::vector<std::string_view>{"nodes", "evidence", "edges", "graph", "usage", "sigs", "names"}));
  // Only the adjacency cache and the names family (both younger than the
  // others) may be missing from a prior generation.
  for (const FamilyEntry& e : table) EXPECT_EQ(e.optional, e.dir == "graph" || e.dir == "names") << e.dir;
  for (const FamilyEntry& e : table) {
    for (const FamilyEntry& other : table) {
      const std::string toc = std::string(other.dir) + "/toc.bin";
      // A table of contents belongs to exactly one family. Overlapping tests would let one family
      // claim another's files.
      EXPECT_EQ(e.is_member(toc), e.dir == other.dir) << e.dir << " " << toc;
    }
  }
  // The nodes family also owns .heap files, so its test accepts more than one ending.
  EXPECT_TRUE(table[0].is_member("nodes/0003.heap"));
}

}  // namespace
}  // namespace pelnar::families
