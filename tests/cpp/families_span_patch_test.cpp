/*
 * Checks in-place rewriting of the source spans stored in a data-flow slab. A slab is built from
 * literal rows, then patch_slab_spans gets it with a row layout and a half-open range of sources
 * whose callback maps an old span to a new one. The result has three outcomes: an error, a success
 * holding no patch because the new spans would disturb the row order, or a success holding the
 * patched bytes, row count and hash. A patch is compared byte for byte with a slab built afresh
 * from the expected rows, so a stray change to a header or a neighbouring row shows up as well.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "families/dataflow.h"
#include "families/span_patch.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::families {
namespace {

using util::load_le;
using util::store_le;

// A data-flow slab of bucket 0 from rows (source, callee key, span start,
// span end), in the order given.
struct FlowRow {
  uint32_t source;
  uint64_t callee;
  uint32_t start, end;
};

// Rows are written exactly in the order given, without sorting, so a case must list them in slab
// order itself. The buffer starts out zeroed, which leaves the row bytes not stored below at zero.
std::vector<uint8_t> slab_of(const std::vector<FlowRow>& rows) {
  const auto& spec = dataflow::kDataflowFamily;
  std::vector<uint8_t> b(spec.slab_header_len + dataflow::kSlabRowLen * rows.size());
  put_slab_header(spec, b.data(), 0, rows.size());
  uint8_t* p = b.data() + spec.slab_header_len;
  for (const FlowRow& r : rows) {
    store_le<uint32_t>(p, r.source);
    store_le<uint64_t>(p + 4, r.callee);
    store_le<uint32_t>(p + 12, 0);
    store_le<uint32_t>(p + 16, r.start);
    store_le<uint32_t>(p + 20, r.end);
    store_le<uint32_t>(p + 30, dataflow::kNoExpression);
    p += dataflow::kSlabRowLen;
  }
  return b;
}

// The offsets must agree with slab_of: the span start sits at byte 16 of a row with its end right
// after it, and the callee key begins at byte 4.
const SpanRowLayout kLayout{dataflow::kSlabRowLen, 16, {{4, 12}}};

TEST(SpanPatch, RewritesTheRangesSpansWhileTheirOrderHolds) {
  using Map = std::map<std::array<uint32_t, 2>, std::array<uint32_t, 2>>;
  struct Case {
    const char* what;
    std::vector<FlowRow> rows;
    Map map;
    // Order has to stay strict within one callee. With spans 10 and 20 moved to 30 and 28 the rows
    // would swap, and with both moved to 28..30 they would tie, so either case yields no patch.
    bool patched;  // false: the new spans would reorder rows
  };
  // Sources 1 and 2 are the edited file's; 0 and 3 lie outside the range.
  const std::vector<Case> cases = {
      {"a shift keeps the order",
       {{0, 7, 10, 12}, {1, 7, 10, 12}, {1, 7, 20, 22}, {2, 5, 10, 12}, {3, 7, 10, 12}},
       {{{10, 12}, {18, 20}}, {{20, 22}, {28, 30}}},
       true},
      {"two rows of one callee swap places",
       {{1, 7, 10, 12}, {1, 7, 20, 22}},
       {{{10, 12}, {30, 32}}, {{20, 22}, {28, 30}}},
       false},
      {"rows of different callees may cross",
       {{1, 5, 20, 22}, {1, 7, 10, 12}},
       {{{10, 12}, {30, 32}}, {{20, 22}, {28, 30}}},
       true},
      {"ordered spans become equal",
       {{1, 7, 10, 12}, {1, 7, 20, 22}},
       {{{10, 12}, {28, 30}}, {{20, 22}, {28, 30}}},
       false},
      {"a neighbour outside the range of the same source group is left alone",
       {{0, 7, 50, 52}, {1, 7, 10, 12}},
       {{{10, 12}, {90, 92}}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> slab = slab_of(c.rows);
    const Map map = c.map;
    // The range covers sources 1 and 2, as its end of 3 is excluded. The callback reads the old
    // span at the layout's offsets and holds the map by reference, so the map has to outlive the
    // patch call.
    const std::vector<SpanRange> ranges = {{1, 3, [&map](const uint8_t* r) -> std::optional<std::array<uint32_t, 2>> {
                                              auto it = map.find({load_le<uint32_t>(r + 16), load_le<uint32_t>(r + 20)});
                                              if (it == map.end()) return std::nullopt;
                                              return it->second;
                                            }}};
    auto got = patch_slab_spans(dataflow::kDataflowFamily, slab, kLayout, ranges);
    ASSERT_TRUE(got) << got.error().text();
    // The outer result tells failure from success, and the inner optional tells a patch from a
    // refusal to reorder. A refusal is therefore not an error.
    ASSERT_EQ(got->has_value(), c.patched);
    if (!c.patched) continue;
    std::vector<FlowRow> want = c.rows;
    for (FlowRow& r : want) {
      // The same half-open test as the range passed in. Sources 0 and 3 keep their old spans even
      // where the map has an entry for them.
      if (r.source < 1 || r.source >= 3) continue;
      auto to = map.at({r.start, r.end});
      r.start = to[0];
      r.end = to[1];
    }
    const std::vector<uint8_t> want_bytes = slab_of(want);
    EXPECT_EQ((*got)->bytes, want_bytes);
    EXPECT_EQ((*got)->rows, c.rows.size());
    EXPECT_EQ((*got)->hash, util::xxh3_64(want_bytes.data(), want_bytes.size()));
  }
}

TEST(SpanPatch, FailsOnARowWithoutMappingOrAMalformedSlab) {
  const std::vector<uint8_t> slab = slab_of({{1, 7, 10, 12}});
  // The range 0..2 takes in the slab's one row, of source 1, and the callback has no span for it.
  // That is reported as an error, unlike a reordering.
  const std::vector<SpanRange> none = {{0, 2, [](const uint8_t*) { return std::optional<std::array<uint32_t, 2>>(); }}};
  auto missing = patch_slab_spans(dataflow::kDataflowFamily, slab, kLayout, none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kNoSpanMapping);

  std::vector<uint8_t> bad_magic = slab;
  bad_magic[0] ^= 1;
  // One byte short of a whole row, so the length no longer fits the row count in the header.
  std::vector<uint8_t> short_rows(slab.begin(), slab.end() - 1);
  for (const auto& bytes : {bad_magic, short_rows, std::vector<uint8_t>(4)}) {
    EXPECT_FALSE(patch_slab_spans(dataflow::kDataflowFamily, bytes, kLayout, none));
  }
}

}  // namespace
}  // namespace pelnar::families
