// dataflow.bin: natural order, the shared expression pool, and every load
// refusal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "families/dataflow.h"
#include "storage_test_util.h"

namespace pelnar::families::dataflow {
namespace {

using testing_util::from_hex;
using testing_util::read_bytes;
using testing_util::ScratchDir;
using testing_util::write_bytes;

// Fixes the fields the tests do not vary, so rows differ by caller, callee, argument and
// expression. A missing expression (nullopt) and an empty one are different values and must stay
// so through a save.
DataflowRow row(uint32_t caller, uint32_t callee, std::optional<std::string> expr,
                uint16_t arg = 0) {
  DataflowRow r;
  r.caller = caller;
  r.callee = callee;
  r.span_start = 10;
  r.span_end = 20;
  r.arg_index = arg;
  r.param_index = 1;
  r.arg_class = 3;
  r.expression = std::move(expr);
  return r;
}

TEST(FamiliesDataflow, GoldenBytesWithSharedAndEmptyExpressions) {
  ScratchDir dir;
  // Given out of order; the file holds them sorted, "x" pooled once.
  std::vector<DataflowRow> rows{row(2, 1, "x"), row(1, 1, std::string()), row(1, 1, "x", 1),
                                row(1, 1, std::nullopt, 2)};
  ASSERT_TRUE(save_dataflow(dir.path(), rows).ok());
  // After a 16-byte header each row takes 28 bytes: four 4-byte words, two 2-byte indices, the
  // class, a zero byte, then the expression's offset at byte 22 and its length at byte 26. With
  // the one pooled byte the file has 16 + 4 * 28 + 1 = 129 bytes.
  const std::vector<uint8_t> want = from_hex(
      "5044464c" "01000000" "04000000" "01000000"
      // (1, 1, arg 0, ""): real offset 0, length 0
      "01000000" "01000000" "0a000000" "14000000" "0000" "0100" "03" "00" "00000000" "0000"
      // (1, 1, arg 1, "x"): offset 0, length 1
      "01000000" "01000000" "0a000000" "14000000" "0100" "0100" "03" "00" "00000000" "0100"
      // (1, 1, arg 2, none)
      "01000000" "01000000" "0a000000" "14000000" "0200" "0100" "03" "00" "ffffffff" "0000"
      // (2, 1, arg 0, "x"): the same offset as the first "x"
      "02000000" "01000000" "0a000000" "14000000" "0000" "0100" "03" "00" "00000000" "0100"
      "78");
  EXPECT_EQ(read_bytes(dir.file("dataflow.bin")), want);
  auto back = load_dataflow(dir.path());
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 4u);
  // Both this row and the next one checked store length 0. Only the offset, real here and all ones
  // there, tells an empty expression from none.
  EXPECT_EQ((*back)[0].expression, std::optional<std::string>(""));
  EXPECT_EQ((*back)[2].expression, std::nullopt);
  // The row given first comes back last, because caller 2 sorts after caller 1.
  EXPECT_EQ((*back)[3], rows[0]);
}

TEST(FamiliesDataflow, EmptySaveIsSixteenBytes) {
  ScratchDir dir;
  ASSERT_TRUE(save_dataflow(dir.path(), {}).ok());
  // Sixteen bytes is the header alone, with no rows and no pool.
  EXPECT_EQ(read_bytes(dir.file("dataflow.bin")).size(), 16u);
  auto back = load_dataflow(dir.path());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());
  // No temporary file may remain beside the saved one.
  EXPECT_FALSE(std::filesystem::exists(dir.file("dataflow.bin.tmp")));
}

TEST(FamiliesDataflow, LoadRefusesEveryDefect) {
  // One row and the pool "ab" make 16 + 28 + 2 = 46 bytes, the base that each case damages.
  auto good = encode_dataflow({row(1, 2, "ab")});
  ASSERT_TRUE(good.ok());
  // The untouched bytes must decode first, or the refusals below would prove nothing.
  ASSERT_TRUE(decode_dataflow(*good).has_value());
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(std::vector<uint8_t>&);
  };
  // The size must match exactly, so a byte more is refused like a byte less. Moving the offset
  // from 0 to 1 makes the 2-byte expression end at 3, past a pool of 2. The last case claims
  // 4,294,967,295 rows, whose byte size does not fit in 32 bits.
  const Case cases[] = {
      {"one byte long", [](auto& b) { b.push_back(0); }},
      {"one byte short", [](auto& b) { b.pop_back(); }},
      {"shorter than the header", [](auto& b) { b.resize(15); }},
      {"wrong magic", [](auto& b) { b[0] = 'X'; }},
      {"wrong version", [](auto& b) { b[4] = 2; }},
      {"expression past the pool", [](auto& b) { b[16 + 22] = 1; }},
      {"invalid UTF-8", [](auto& b) { b.back() = 0xFF; }},
      {"row count wrapped", [](auto& b) { util::store_le<uint32_t>(b.data() + 8, 0xFFFFFFFFu); }},
  };
  for (const Case& c : cases) {
    // Each case damages its own copy, so a refusal comes from that one change.
    std::vector<uint8_t> b = *good;
    c.change(b);
    EXPECT_FALSE(decode_dataflow(b).has_value()) << c.what;
  }
  ScratchDir dir;
  // A directory without the file gives no value, just as damaged bytes do.
  EXPECT_FALSE(load_dataflow(dir.path()).has_value());
}

TEST(FamiliesDataflow, OverlongExpressionIsRefused) {
  // The row stores the length in 2 bytes, so 65,535 is the longest it can hold. One byte more must
  // be an error, since cutting the number to 16 bits would store 0.
  auto r = encode_dataflow({row(1, 2, std::string(65536, 'a'))});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("65,535"), std::string::npos);
  EXPECT_TRUE(encode_dataflow({row(1, 2, std::string(65535, 'a'))}).ok());
}

TEST(FamiliesDataflow, WriteFailureLeavesThePreviousFile) {
  ScratchDir dir;
  ASSERT_TRUE(save_dataflow(dir.path(), {row(1, 2, "a")}).ok());
  const auto before = read_bytes(dir.file("dataflow.bin"));
  // A directory under the temporary file's name cannot be opened for writing, so the save fails
  // before it can replace dataflow.bin.
  std::filesystem::create_directory(dir.file("dataflow.bin.tmp"));
  EXPECT_FALSE(save_dataflow(dir.path(), {row(3, 4, "b")}).ok());
  EXPECT_EQ(read_bytes(dir.file("dataflow.bin")), before);
}


// ---- the bucketed family ------------------------------------------------------

// Buckets: 0 = nodes 0..2 (file 100), 1 empty, 2 = nodes 3..4 (file 200),
// 3 = nodes 5..7 (file 300).
TableNodeMap four_buckets() { return TableNodeMap({0, 3, 3, 5, 8}, {{100, 0, 3}, {200, 3, 2}, {300, 5, 3}}); }

// Within one file system, equal inode numbers mean two names for the same file, which is how the
// tests tell a linked slab from a copied one. A path that stat cannot read gives 0, so two absent
// paths compare equal.
uint64_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(FamiliesDataflow, FamilyKeepsEachBucketsRowsAndReadsBackInNaturalOrder) {
  ScratchDir dir;
  const TableNodeMap nodes = four_buckets();
  std::filesystem::create_directories(dir.file("nodes"));
  // Given out of order, two buckets, expressions shared within a slab.
  const std::vector<DataflowRow> rows{row(6, 1, "x"), row(0, 7, "x"), row(3, 6, std::nullopt), row(0, 4, "y"),
                                      row(7, 0, "x", 2)};
  ASSERT_TRUE(save_family(dir.path(), rows, nodes, nullptr).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.file("dataflow.bin")));
  auto toc = load_toc(kDataflowFamily, toc_path(dir.path(), kDataflowFamily));
  ASSERT_TRUE(toc.has_value());
  ASSERT_EQ(toc->size(), 4u);
  // Rows are filed by their caller alone: (0, 7) counts in bucket 0 although node 7 belongs to
  // bucket 3.
  EXPECT_EQ((*toc)[0].rows, 2u);
  EXPECT_EQ((*toc)[1].rows, 0u);
  EXPECT_EQ((*toc)[2].rows, 1u);
  EXPECT_EQ((*toc)[3].rows, 2u);
  // Slab 3: callers 6 and 7 as ordinals 1 and 2 of the bucket, callees as
  // (file key, ordinal), one pooled "x".
  const auto slab3 = read_bytes(slab_path(dir.path(), kDataflowFamily, 3));
  // A slab is a 20-byte header, the rows, then its own expression pool, here a single "x" shared
  // by both rows.
  EXPECT_EQ(slab3.size(), 20u + 2 * kSlabRowLen + 1);
  // Caller 6 is stored as 6 - 5 = 1, its place within the bucket that starts at node 5. Callee 1
  // becomes key 100 at byte 4 of the row and ordinal 1 at byte 12. Decoding needs the node map to
  // turn both back into node numbers.
  EXPECT_EQ(slab3[20], 1u);
  EXPECT_EQ(slab3[20 + 4], 100u);
  EXPECT_EQ(slab3[20 + 12], 1u);
  EXPECT_EQ(slab3[20 + kSlabRowLen], 2u);
  EXPECT_EQ(slab3.back(), 'x');

  auto prior = PriorFlows::open(dir.path(), nodes);
  ASSERT_TRUE(prior && prior->bucketed());
  auto b0 = prior->bucket(0);
  ASSERT_TRUE(b0.has_value());
  // The rows were given with callee 7 before callee 4 and come back sorted by callee.
  EXPECT_EQ(*b0, (std::vector<DataflowRow>{row(0, 4, "y"), row(0, 7, "x")}));
  // The callees come in row order, callers 6 and 7, as nodes 1 and 0 of file 100. They stay in the
  // slab's own form of file key and ordinal.
  auto callees = prior->callees(3);
  ASSERT_TRUE(callees.has_value());
  ASSERT_EQ(callees->size(), 2u);
  EXPECT_EQ((*callees)[0].key, 100u);
  EXPECT_EQ((*callees)[0].ordinal, 1u);
  EXPECT_EQ((*callees)[1].key, 100u);
  EXPECT_EQ((*callees)[1].ordinal, 0u);
  // A slab read as another bucket's, or with a node the numbering lacks, is refused.
  EXPECT_FALSE(decode_slab(slab3, 2, nodes).has_value());
  // The same bucket bounds without file 100: both rows of slab 3 call into that file, so their
  // callees no longer resolve.
  const TableNodeMap without_100({0, 3, 3, 5, 8}, {{200, 3, 2}, {300, 5, 3}});
  EXPECT_FALSE(decode_slab(slab3, 3, without_100).has_value());
  // A caller outside its bucket, or a callee in no file, cannot be written.
  EXPECT_FALSE(encode_slab(0, {row(4, 0, "x")}, nodes).ok());
  EXPECT_FALSE(encode_slab(0, {row(0, 9, "x")}, nodes).ok());
}

TEST(FamiliesDataflow, SuccessorRewritesItsBucketsAndLinksTheOthers) {
  ScratchDir dir;
  const TableNodeMap nodes = four_buckets();
  const std::string prior = dir.file("prior"), next = dir.file("next");
  std::filesystem::create_directories(prior);
  std::filesystem::create_directories(next);
  ASSERT_TRUE(save_family(prior, {row(0, 4, "a"), row(3, 6, "b"), row(6, 0, "c")}, nodes, nullptr).ok());
  auto flows = PriorFlows::open(prior, nodes);
  ASSERT_TRUE(flows.has_value());
  const std::vector<uint32_t> rewrite{2};
  // The callback returns a bucket's complete new content, not just the additions. It therefore
  // starts from the prior rows; leaving them out would lose (3, 6, "b").
  auto rows_of = [&](uint32_t b) -> Result<std::vector<DataflowRow>, IoError> {
    auto rows = flows->bucket(b);
    // Caller 4 must belong to the bucket being rewritten, here 2, or the slab could not be
    // encoded.
    rows->push_back(row(4, 5, "d"));
    return std::move(*rows);
  };
  ASSERT_TRUE(save_successor(next, prior, *flows, nodes, rewrite, rows_of).ok());
  for (uint32_t b : {0u, 1u, 3u})
    EXPECT_EQ(inode_of(slab_path(next, kDataflowFamily, b)), inode_of(slab_path(prior, kDataflowFamily, b))) << b;
  // The rewritten slab is a new file. Writing through a link would change the prior generation as
  // well.
  EXPECT_NE(inode_of(slab_path(next, kDataflowFamily, 2)), inode_of(slab_path(prior, kDataflowFamily, 2)));
  // The successor reads as the family a full save of the same rows writes.
  const std::string full = dir.file("full");
  std::filesystem::create_directories(full);
  const std::vector<DataflowRow> all{row(0, 4, "a"), row(3, 6, "b"), row(4, 5, "d"), row(6, 0, "c")};
  ASSERT_TRUE(save_family(full, all, nodes, nullptr).ok());
  // The table of contents must match a full save byte for byte; the slabs are compared below
  // through the rows they give.
  EXPECT_EQ(read_bytes(toc_path(next, kDataflowFamily)), read_bytes(toc_path(full, kDataflowFamily)));
  std::filesystem::create_directories(next + "/nodes");
  auto back = PriorFlows::open(next, nodes);
  ASSERT_TRUE(back.has_value());
  std::vector<DataflowRow> got;
  // Callers ascend from bucket to bucket, so joining the buckets in order gives the natural order
  // of the whole set.
  for (uint32_t b = 0; b < 4; ++b) {
    auto r = back->bucket(b);
    ASSERT_TRUE(r.has_value());
    got.insert(got.end(), r->begin(), r->end());
  }
  EXPECT_EQ(got, all);
}

TEST(FamiliesDataflow, AGenerationWithoutTheFamilyIsReadFromDataflowBinAndRewrittenWhole) {
  ScratchDir dir;
  const TableNodeMap nodes = four_buckets();
  const std::string prior = dir.file("prior"), next = dir.file("next");
  std::filesystem::create_directories(prior);
  std::filesystem::create_directories(next);
  // Only the flat file is written here, so the prior directory has no slabs a successor could
  // link.
  ASSERT_TRUE(save_dataflow(prior, {row(6, 0, "c"), row(0, 4, "a")}).ok());
  auto flows = PriorFlows::open(prior, nodes);
  ASSERT_TRUE(flows.has_value());
  EXPECT_FALSE(flows->bucketed());
  // The flat file has no buckets of its own, so its rows are picked by caller: nodes 5 to 7 form
  // bucket 3, which leaves (6, 0, "c").
  EXPECT_EQ(flows->bucket(3), (std::optional<std::vector<DataflowRow>>(std::vector<DataflowRow>{row(6, 0, "c")})));
  std::vector<uint32_t> asked;
  auto rows_of = [&](uint32_t b) -> Result<std::vector<DataflowRow>, IoError> {
    asked.push_back(b);
    return *flows->bucket(b);
  };
  // The rewrite list is empty, yet the callback is asked for all four buckets, once each and in
  // ascending order, because every slab has to be made anew.
  ASSERT_TRUE(save_successor(next, prior, *flows, nodes, std::vector<uint32_t>{}, rows_of).ok());
  EXPECT_EQ(asked, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_TRUE(has_family(next));
}

}  // namespace
}  // namespace pelnar::families::dataflow

namespace pelnar::families::dataflow {
namespace {

TEST(FamiliesDataflow, PackedRowsSaveTheSameFilesAsFullRows) {
  // Rows over few values, so that many tie on every field but their
  // expression (some longer than a string keeps inline), and some repeat.
  std::mt19937 rng(44);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const std::string texts[] = {"a", "b", "self.x", "a_rather_longer_expression(with, args)", std::string(300, 'z')};
  std::vector<DataflowRow> rows;
  for (int i = 0; i < 2000; ++i) {
    // The order in which these arguments are evaluated is up to the compiler, so the rows can
    // differ between builds. The test compares two saves of the same rows and does not depend on
    // which rows they are.
    DataflowRow r = row(pick(8), pick(8), std::nullopt, static_cast<uint16_t>(pick(2)));
    // The two ends of the 16-bit range, so that a comparison which treats the index as signed
    // would sort differently.
    r.param_index = pick(2) == 0 ? 0xFFFF : 0;
    r.arg_class = static_cast<uint8_t>(pick(5));
    if (pick(4) != 0) r.expression = texts[pick(5)];
    rows.push_back(r);
    // About one row in five is repeated exactly, and both ways of saving must treat the duplicates
    // alike.
    if (pick(5) == 0) rows.push_back(r);
  }
  const TableNodeMap nodes = four_buckets();
  for (const bool bucketed : {true, false}) {
    SCOPED_TRACE(bucketed ? "bucketed" : "flat");
    ScratchDir full, packed_dir;
    ASSERT_TRUE((bucketed ? save_family(full.path(), rows, nodes, nullptr) : save_dataflow(full.path(), rows)).ok());
    // The packed rows go in shuffled while the full save had the original order, so equal files
    // also show that the result does not depend on input order.
    std::vector<DataflowRow> shuffled = rows;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    PackedFlows packed;
    // Each row is copied before it is moved in, which keeps shuffled whole for the comparison
    // below. Until saved, the packed rows read back in the order they were added.
    for (DataflowRow r : shuffled) packed.push_back(std::move(r));
    for (size_t i = 0; i < shuffled.size(); ++i) ASSERT_EQ(packed.row(i), shuffled[i]);
    // Saving takes the packed rows over, so each pass of the outer loop fills a new set.
    auto saved = bucketed ? save_family_packed(packed_dir.path(), std::move(packed), nodes, nullptr)
                          : save_dataflow_packed(packed_dir.path(), std::move(packed));
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    EXPECT_EQ(testing_util::files_under(packed_dir.path()), testing_util::files_under(full.path()));
  }
}

TEST(FamiliesDataflow, PackedRowsRefuseAnOverlongExpressionAsTheFullRowsDo) {
  const TableNodeMap nodes = four_buckets();
  for (const bool bucketed : {true, false}) {
    PackedFlows packed;
    // The row at the limit goes in first and must pass, so the refusal is due to the second row,
    // as the length in the message confirms.
    packed.push_back(row(1, 2, std::string(65535, 'a')));
    packed.push_back(row(1, 2, std::string(65536, 'a')));
    ScratchDir dir;
    auto saved = bucketed ? save_family_packed(dir.path(), std::move(packed), nodes, nullptr)
                          : save_dataflow_packed(dir.path(), std::move(packed));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), "dataflow expression longer than 65,535 bytes (65536)");
  }
}

}  // namespace
}  // namespace pelnar::families::dataflow
