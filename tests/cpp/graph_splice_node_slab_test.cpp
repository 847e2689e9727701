/*
 * Tests how the node slab of a bucket is rebuilt, either with new scc sizes alone or with blocks
 * of rows replaced. The helpers make small synthetic row sets, build them into a segment and read
 * back names and sizes. A segment holds offsets and lengths while the string bytes live in a
 * separate heap, so a splice has to produce both and keep them in agreement. In either kind of
 * rebuild, the caller supplies one scc size for each row of the resulting bucket.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "graph_splice/node_slab.h"
#include "test_util.h"

namespace pelnar::graph_splice::defs_changed {
namespace {

// Rows whose only string is a name; names laid out in row order in the heap.
kg::RawNodeRows rows_named(const std::vector<std::string>& names, uint32_t tag) {
  kg::RawNodeRows r;
  for (size_t i = 0; i < names.size(); ++i) {
    r.kind.push_back(static_cast<uint8_t>(i + 1));
    // An empty name gets a nonzero offset on purpose. A built slab must store 0 for it, which
    // names_of checks.
    r.name_off.push_back(names[i].empty() ? 7 : static_cast<uint32_t>(r.heap.size()));
    r.name_len.push_back(static_cast<uint32_t>(names[i].size()));
    r.heap.insert(r.heap.end(), names[i].begin(), names[i].end());
    r.path_off.push_back(5);  // empty path with a stale offset
    r.path_len.push_back(0);
    r.sig_off.push_back(0);
    r.sig_len.push_back(0);
    r.content_hash.push_back(tag * 1000 + i);
    r.eid_lo.push_back(tag);
    r.eid_hi.push_back(i);
    r.flags.push_back(0);
    r.span_start.push_back(static_cast<uint32_t>(i * 10));
    r.span_end.push_back(static_cast<uint32_t>(i * 10 + 5));
  }
  return r;
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a function
// that returns one. The segment takes over the image bytes.
segment::Segment open(const kg::RawNodeRows& r, std::vector<uint32_t> scc) {
  auto img = build_node_segment(r, scc);
  EXPECT_TRUE(img);
  auto s = segment::Segment::open_owned(std::move(img.value().bytes));
  EXPECT_TRUE(s);
  return std::move(s).value();
}

// Resolves each row's name against the given heap, which must be the one that belongs to the
// segment, since offsets from one heap mean nothing in another.
std::vector<std::string> names_of(const segment::Segment& seg, const std::vector<uint8_t>& heap) {
  auto c = read_node_columns(seg);
  EXPECT_TRUE(c);
  std::vector<std::string> out;
  for (size_t i = 0; i < c.value().kind.size(); ++i) {
    const uint32_t off = c.value().name_off[i], len = c.value().name_len[i];
    if (len == 0) EXPECT_EQ(off, 0u);
    out.emplace_back(heap.begin() + off, heap.begin() + off + len);
  }
  return out;
}

// Copies the column out, so the result does not depend on the segment staying alive.
std::vector<uint32_t> scc_of(const segment::Segment& seg) {
  auto v = seg.column_at(*seg.column_index("scc_size"))->as_slice<uint32_t>();
  return {v->begin(), v->end()};
}

TEST(DefsChangedRebuild, ReplacesOnlyTheSccColumn) {
  const auto prior_rows = rows_named({"a", "bb", "ccc"}, 1);
  auto prior = open(prior_rows, {1, 1, 1});
  auto img = rebuild_pseg_with(prior, std::vector<uint32_t>{2, 2, 1});
  ASSERT_TRUE(img);
  auto seg = segment::Segment::open_owned(img.value().bytes);
  ASSERT_TRUE(seg);
  auto cols = read_node_columns(seg.value());
  ASSERT_TRUE(cols);
  auto want = read_node_columns(prior).value();
  EXPECT_EQ(cols.value().name_off, want.name_off);
  EXPECT_EQ(cols.value().content_hash, want.content_hash);
  EXPECT_EQ(cols.value().span_end, want.span_end);
  EXPECT_EQ(cols.value().kind, want.kind);
  EXPECT_EQ(scc_of(seg.value()), (std::vector<uint32_t>{2, 2, 1}));
  // With the prior sizes the image is the prior image.
  auto same = rebuild_pseg_with(prior, std::vector<uint32_t>{1, 1, 1});
  // Equality of the whole image shows that the rebuild encodes the same values in the same way, so
  // an unchanged bucket does not turn into different bytes.
  ASSERT_TRUE(same);
  EXPECT_TRUE(std::equal(same.value().bytes.begin(), same.value().bytes.end(),
                         prior.bytes().begin(), prior.bytes().end()));
}

TEST(DefsChangedRebuild, Faults) {
  auto prior = open(rows_named({"a", "b"}, 1), {1, 1});
  // Three sizes for two rows cannot form a column of the segment's row count, so the build fails.
  auto longer = rebuild_pseg_with(prior, std::vector<uint32_t>{1, 1, 1});
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "defs-changed: node slab rebuild failed");
  // A segment without "flags".
  auto r = rows_named({"a"}, 1);
  segment::SegmentBuilder b(1);
  ASSERT_TRUE(b.push("kind", segment::ColumnType::Raw, 1, r.kind));
  // The values are filler; the test depends on which column names are present. There is no
  // scc_size column either, yet the message names flags.
  for (const char* n : {"name_off", "name_len", "path_off", "path_len", "sig_off", "sig_len"}) {
    ASSERT_TRUE(b.add_u32(n, r.name_len));
  }
  for (const char* n : {"content_hash", "eid_lo", "eid_hi"}) ASSERT_TRUE(b.add_u64(n, r.eid_lo));
  auto seg = segment::Segment::open_owned(b.build().value());
  ASSERT_TRUE(seg);
  auto missing = rebuild_pseg_with(seg.value(), std::vector<uint32_t>{1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "defs-changed: slab missing column flags");
}

TEST(DefsChangedRebuild, BucketIsRewrittenOnlyWhenItsSizesChanged) {
  testing_util::ScratchDir d;
  std::filesystem::create_directories(d.file("prior/nodes"));
  std::filesystem::create_directories(d.file("next/nodes"));
  auto img = build_node_segment(rows_named({"a", "b"}, 1), std::vector<uint32_t>{1, 1});
  ASSERT_TRUE(img);
  testing_util::write_bytes(d.file("prior/nodes/0003.pseg"), img.value().bytes);
  // The result has two levels: an error, or an optional that is empty when the stored sizes
  // already match. In the empty case no file is written, so the caller keeps what it has.
  auto same = refresh_scc_bucket(d.file("next"), d.file("prior"), 3, std::vector<uint32_t>{1, 1});
  ASSERT_TRUE(same);
  EXPECT_FALSE(same.value());
  EXPECT_FALSE(std::filesystem::exists(d.file("next/nodes/0003.pseg")));
  auto changed = refresh_scc_bucket(d.file("next"), d.file("prior"), 3, std::vector<uint32_t>{2, 2});
  ASSERT_TRUE(changed);
  ASSERT_TRUE(changed.value());
  auto seg = segment::Segment::open_file(d.file("next/nodes/0003.pseg"));
  ASSERT_TRUE(seg);
  EXPECT_EQ(scc_of(seg.value()), (std::vector<uint32_t>{2, 2}));
  // The first part of the returned pair is the byte size of the new slab.
  EXPECT_EQ(changed.value()->first, seg.value().bytes().size());
  // The prior slab keeps its bytes.
  EXPECT_EQ(testing_util::read_bytes(d.file("prior/nodes/0003.pseg")), img.value().bytes);
}

TEST(DefsChangedSplice, Cases) {
  // Prior bucket of 10 rows r0..r9, names in row order.
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("r" + std::to_string(i));
  const auto prior_rows = rows_named(names, 1);
  auto prior = open(prior_rows, std::vector<uint32_t>(10, 1));
  const auto fresh5 = rows_named({"n0", "n1", "", "n3", "n4"}, 2);
  const auto fresh1 = rows_named({"m0"}, 3);
  const auto empty_strings = rows_named({"", ""}, 4);
  // A block replaces the half-open row range from its first to its second number with the rows it
  // points to. The scc list must have the resulting length: {2, 5} with five fresh rows gives 10 -
  // 3 + 5 = 12.
  struct Case {
    const char* what;
    std::vector<SpliceBlock> blocks;
    size_t scc;
    const char* message;                 // null: succeeds
    std::vector<std::string> want_names;
  };
  // Blocks may touch, as {2, 4} and {4, 6} do, but must be in order and must not overlap. Adjacent
  // blocks give 10 - 2 + 1 - 2 + 2 = 9 rows. An empty block list is refused even though its ten
  // sizes fit the bucket.
  const std::vector<Case> cases = {
      {"3 rows by 5", {{2, 5, &fresh5}}, 12, nullptr,
       {"r0", "r1", "n0", "n1", "", "n3", "n4", "r5", "r6", "r7", "r8", "r9"}},
      {"scc one short", {{2, 5, &fresh5}}, 11, "defs-changed: scc slice disagrees with the bucket", {}},
      {"at the start and at the end", {{0, 1, &fresh1}, {9, 10, &fresh1}}, 10, nullptr,
       {"m0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "m0"}},
      {"adjacent blocks", {{2, 4, &fresh1}, {4, 6, &empty_strings}}, 9, nullptr,
       {"r0", "r1", "m0", "", "", "r6", "r7", "r8", "r9"}},
      {"overlap", {{2, 4, &fresh1}, {3, 6, &fresh1}}, 6, "defs-changed: splice blocks overlap or misorder", {}},
      {"beyond", {{9, 11, &fresh1}}, 9, "defs-changed: edited block beyond the bucket", {}},
      {"none", {}, 10, "defs-changed: edited bucket with no splice", {}},
  };
  for (const Case& c : cases) {
    // The prior sizes are all 1 and the new ones all 3, so a size carried over from the prior slab
    // would show up below.
    auto r = splice_edited_bucket(prior, prior_rows.heap, c.blocks, std::vector<uint32_t>(c.scc, 3));
    if (c.message != nullptr) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.message) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    auto seg = segment::Segment::open_owned(r.value().segment);
    ASSERT_TRUE(seg) << c.what;
    EXPECT_EQ(names_of(seg.value(), r.value().heap), c.want_names) << c.what;
    auto cols = read_node_columns(seg.value()).value();
    // The input rows carry the stale path offset 5, so 0 here shows that empty strings are
    // normalized in fresh rows too.
    for (uint32_t off : cols.path_off) EXPECT_EQ(off, 0u) << c.what;  // empty paths at 0
    EXPECT_EQ(scc_of(seg.value()), std::vector<uint32_t>(c.scc, 3)) << c.what;
  }
  // Kept rows keep every other value; the dropped block's bytes are gone.
  auto r = splice_edited_bucket(prior, prior_rows.heap, std::vector<SpliceBlock>{{2, 5, &fresh5}},
                                std::vector<uint32_t>(12, 1));
  ASSERT_TRUE(r);
  auto cols = read_node_columns(segment::Segment::open_owned(r.value().segment).value()).value();
  // Two kept rows and five fresh ones come first, so index 7 is the old row 5.
  EXPECT_EQ(cols.content_hash[7], 1005u);
  // Index 2 is now the first fresh row, with span start 0; the old row 2 would have had 20.
  EXPECT_EQ(cols.span_start[2], 0u);
  // Offsets after the block shift with the heap: r5 was at byte 10 and now follows 4 kept and 8
  // fresh bytes, at 12.
  EXPECT_EQ(std::string(r.value().heap.begin(), r.value().heap.end()), "r0r1n0n1n3n4r5r6r7r8r9");
}

TEST(DefsChangedSplice, KeptRunBeforeTheBlockStringsIsRefused) {
  // Row 2's name lies before the strings of rows 0..1 in the heap.
  kg::RawNodeRows r = rows_named({"aa", "bb", "cc"}, 1);
  // Row 0 now has its name at 2, row 1 at 4 and row 2 at 0. Replacing row 1 needs the strings of
  // the rows after it to follow its own in the heap, but those of row 2 come first.
  r.heap = {'c', 'c', 'a', 'a', 'b', 'b'};
  r.name_off = {2, 4, 0};
  auto prior = open(r, {1, 1, 1});
  const auto fresh = rows_named({"x"}, 2);
  // The size list has the right length, 3 - 1 + 1 = 3, so the refusal is about the heap layout
  // alone.
  auto out = splice_edited_bucket(prior, r.heap, std::vector<SpliceBlock>{{1, 2, &fresh}},
                                  std::vector<uint32_t>(3, 1));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "defs-changed: heap runs are not block-adjacent \xe2\x80\x94 premise violated");
}

}  // namespace
}  // namespace pelnar::graph_splice::defs_changed
