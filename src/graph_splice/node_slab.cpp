/*
 * Rebuilds a bucket's node segment and string heap when rows are replaced, or the segment alone
 * when just the scc sizes change. Segments are decoded into plain column vectors, edited there and
 * encoded again with a digest. A splice walks the prior rows once, alternating kept runs with
 * fresh blocks, and rebases string offsets as both heaps are merged into a new one. This relies on
 * the prior heap holding its strings in the same order as the runs of rows that use them. Broken
 * preconditions are returned as errors before any image is produced.
 */
#include "graph_splice/node_slab.h"

#include <algorithm>
#include <optional>
#include <string>

#include "families/file_io.h"
#include "kg/nodes_toc.h"
#include "util/hash.h"

namespace pelnar::graph_splice::defs_changed {

namespace {

IoError fail(std::string text) { return IoError::invalid_data(std::move(text)); }

// The strategy name becomes the prefix of the error text, and "respan" alone gets the wording that
// mentions a prior slab. The values are copied out, so the result doesn't depend on the segment
// staying open.
template <class T>
Result<std::vector<T>, IoError> copy_column(const segment::Segment& seg, const char* name,
                                            std::string_view strategy) {
  const std::string prefix(strategy);
  auto idx = seg.column_index(name);
  if (!idx) {
    return Err(fail(prefix + (prefix == "respan" ? ": prior slab missing column "
                                                  : ": slab missing column ") + name));
  }
  auto view = seg.column_at(*idx);
  if (!view) return Err(fail(prefix + ": column not sliceable"));
  auto slice = view->template as_slice<T>();
  // A slice may be longer than the row count, in which case the excess is cut off below; a shorter
  // one is refused because the copy would run past its end.
  if (!slice || slice->size() < seg.rows()) return Err(fail(prefix + ": column not sliceable"));
  return std::vector<T>(slice->begin(), slice->begin() + static_cast<ptrdiff_t>(seg.rows()));
}

size_t row_count(const kg::RawNodeRows& r) { return r.kind.size(); }

// Takes the kind column as the yardstick for row count. Row copying indexes every column with the
// same i, so it must hold before rows are appended from a caller's block. The heap is not part of
// the test.
bool columns_agree(const kg::RawNodeRows& r) {
  const size_t n = r.kind.size();
  return r.name_off.size() == n && r.name_len.size() == n && r.path_off.size() == n &&
         r.path_len.size() == n && r.sig_off.size() == n && r.sig_len.size() == n &&
         r.content_hash.size() == n && r.eid_lo.size() == n && r.eid_hi.size() == n &&
         r.flags.size() == n && r.span_start.size() == n && r.span_end.size() == n;
}

void reserve_rows(kg::RawNodeRows& r, size_t n) {
  r.kind.reserve(n);
  for (auto* v : {&r.name_off, &r.name_len, &r.path_off, &r.path_len, &r.sig_off, &r.sig_len,
                  &r.span_start, &r.span_end}) {
    v->reserve(n);
  }
  for (auto* v : {&r.content_hash, &r.eid_lo, &r.eid_hi}) v->reserve(n);
  r.flags.reserve(n);
}

// Appends row i of `from` with each non-empty string's offset moved by
// `shift` (empty strings at offset 0).
void append_row(kg::RawNodeRows& to, const kg::RawNodeRows& from, size_t i, int64_t shift) {
  // The shift is signed because a kept run can move towards the front: offset 35 with shift -6
  // becomes 29. If the narrowing back to 32 bits ever loses bits, the merged heap is over the
  // limit that splice_edited_bucket checks before encoding.
  auto off = [shift](uint32_t o, uint32_t len) -> uint32_t {
    return len == 0 ? 0 : static_cast<uint32_t>(static_cast<int64_t>(o) + shift);
  };
  to.kind.push_back(from.kind[i]);
  to.name_off.push_back(off(from.name_off[i], from.name_len[i]));
  to.name_len.push_back(from.name_len[i]);
  to.path_off.push_back(off(from.path_off[i], from.path_len[i]));
  to.path_len.push_back(from.path_len[i]);
  to.sig_off.push_back(off(from.sig_off[i], from.sig_len[i]));
  to.sig_len.push_back(from.sig_len[i]);
  to.content_hash.push_back(from.content_hash[i]);
  to.eid_lo.push_back(from.eid_lo[i]);
  to.eid_hi.push_back(from.eid_hi[i]);
  to.flags.push_back(from.flags[i]);
  to.span_start.push_back(from.span_start[i]);
  to.span_end.push_back(from.span_end[i]);
}

// Half-open byte range [lo, hi) in a heap.
struct Span {
  uint64_t lo = 0, hi = 0;
};

// Smallest offset and largest end over the non-empty strings of rows
// [from, to); none when all are empty.
std::optional<Span> heap_span(const kg::RawNodeRows& r, size_t from, size_t to) {
  std::optional<Span> s;
  auto widen = [&s](uint32_t off, uint32_t len) {
    // Empty strings are stored at offset 0, so counting them would drag lo to the start of the
    // heap and make a later run appear to overlap earlier ones.
    if (len == 0) return;
    // The sum is taken in 64 bits, since a 32-bit offset plus length could wrap and slip past the
    // bounds checks of the callers.
    const uint64_t end = uint64_t{off} + len;
    if (!s) {
      s = Span{off, end};
    } else {
      s->lo = std::min<uint64_t>(s->lo, off);
      s->hi = std::max(s->hi, end);
    }
  };
  for (size_t i = from; i < to; ++i) {
    widen(r.name_off[i], r.name_len[i]);
    widen(r.path_off[i], r.path_len[i]);
    widen(r.sig_off[i], r.sig_len[i]);
  }
  return s;
}

// Reported when a run's strings begin before the end of those already passed, or reach beyond the
// prior heap.
constexpr const char* kHeapRuns =
    "defs-changed: heap runs are not block-adjacent \xe2\x80\x94 premise violated";

}  // namespace

// Stops at the first column that fails. scc_size is not read, because build_node_segment takes it
// from its caller.
Result<NodeColumnsCopy, IoError> read_node_columns(const segment::Segment& seg,
                                                   std::string_view strategy) {
  NodeColumnsCopy c;
  PELNAR_TRY_ASSIGN(c.kind, copy_column<uint8_t>(seg, "kind", strategy));
  PELNAR_TRY_ASSIGN(c.name_off, copy_column<uint32_t>(seg, "name_off", strategy));
  PELNAR_TRY_ASSIGN(c.name_len, copy_column<uint32_t>(seg, "name_len", strategy));
  PELNAR_TRY_ASSIGN(c.path_off, copy_column<uint32_t>(seg, "path_off", strategy));
  PELNAR_TRY_ASSIGN(c.path_len, copy_column<uint32_t>(seg, "path_len", strategy));
  PELNAR_TRY_ASSIGN(c.sig_off, copy_column<uint32_t>(seg, "sig_off", strategy));
  PELNAR_TRY_ASSIGN(c.sig_len, copy_column<uint32_t>(seg, "sig_len", strategy));
  PELNAR_TRY_ASSIGN(c.content_hash, copy_column<uint64_t>(seg, "content_hash", strategy));
  PELNAR_TRY_ASSIGN(c.eid_lo, copy_column<uint64_t>(seg, "eid_lo", strategy));
  PELNAR_TRY_ASSIGN(c.eid_hi, copy_column<uint64_t>(seg, "eid_hi", strategy));
  PELNAR_TRY_ASSIGN(c.flags, copy_column<uint8_t>(seg, "flags", strategy));
  PELNAR_TRY_ASSIGN(c.span_start, copy_column<uint32_t>(seg, "span_start", strategy));
  PELNAR_TRY_ASSIGN(c.span_end, copy_column<uint32_t>(seg, "span_end", strategy));
  return c;
}

Result<std::vector<uint32_t>, IoError> read_u32_column(const segment::Segment& seg,
                                                       const char* name,
                                                       std::string_view strategy) {
  return copy_column<uint32_t>(seg, name, strategy);
}

// Encodes the row columns plus scc_size; the heap is not written here, so the caller must store
// the one these offsets refer to. The pushes are chained with &&, so the first refusal ends the
// chain and gives the shared error.
Result<SegmentImage, IoError> build_node_segment(const NodeColumnsCopy& c,
                                                 std::span<const uint32_t> scc,
                                                 std::string_view strategy) {
  const IoError failed = fail(std::string(strategy) + ": node slab rebuild failed");
  if (!columns_agree(c)) return Err(failed);
  segment::SegmentBuilder b(c.kind.size());
  using segment::ColumnType;
  const bool ok = b.push("kind", ColumnType::Raw, 1, c.kind) && b.add_u32("name_off", c.name_off) &&
                  b.add_u32("name_len", c.name_len) && b.add_u32("path_off", c.path_off) &&
                  b.add_u32("path_len", c.path_len) && b.add_u32("sig_off", c.sig_off) &&
                  b.add_u32("sig_len", c.sig_len) && b.add_u64("content_hash", c.content_hash) &&
                  b.add_u64("eid_lo", c.eid_lo) && b.add_u64("eid_hi", c.eid_hi) &&
                  b.push("flags", ColumnType::Raw, 1, c.flags) &&
                  b.add_u32("span_start", c.span_start) && b.add_u32("span_end", c.span_end) &&
                  b.add_u32("scc_size", scc);
  if (!ok) return Err(failed);
  auto bytes = b.build();
  if (!bytes) return Err(failed);
  SegmentImage out;
  out.bytes = std::move(bytes).value();
  out.digest = util::xxh3_64(std::span<const uint8_t>(out.bytes));
  return out;
}

// Offsets and lengths pass through unchanged, so the bucket's existing heap still fits the new
// segment.
Result<SegmentImage, IoError> rebuild_pseg_with(const segment::Segment& prior,
                                                std::span<const uint32_t> scc) {
  PELNAR_TRY_ASSIGN(auto cols, read_node_columns(prior));
  return build_node_segment(cols, scc);
}

// Each block replaces prior rows [start, end) with its fresh rows. Replacing [2, 5) of a 10-row
// bucket with 4 rows leaves 10 - 3 + 4 = 11, and scc must then hold 11 values in the order of the
// new rows.
Result<SplicedBucket, IoError> splice_edited_bucket(const segment::Segment& prior,
                                                    std::span<const uint8_t> prior_heap,
                                                    std::span<const SpliceBlock> blocks,
                                                    std::span<const uint32_t> scc) {
  PELNAR_TRY_ASSIGN(auto old, read_node_columns(prior));
  const uint64_t prior_rows = old.kind.size();
  if (blocks.empty()) return Err(fail("defs-changed: edited bucket with no splice"));
  uint64_t prev_end = 0, dropped = 0, added = 0, fresh_heap = 0;
  for (const SpliceBlock& b : blocks) {
    // Blocks may touch, and start == end is a pure insertion. As ends never decrease, checking the
    // last one against the row count below covers them all, and the subtraction of dropped rows
    // can't go below zero.
    if (b.start < prev_end || b.end < b.start || b.fresh == nullptr) {
      return Err(fail("defs-changed: splice blocks overlap or misorder"));
    }
    prev_end = b.end;
    dropped += b.end - b.start;
    added += row_count(*b.fresh);
    fresh_heap += b.fresh->heap.size();
  }
  if (blocks.back().end > prior_rows) {
    return Err(fail("defs-changed: edited block beyond the bucket"));
  }
  const uint64_t successor_rows = prior_rows - dropped + added;
  if (scc.size() != successor_rows) {
    return Err(fail("defs-changed: scc slice disagrees with the bucket"));
  }
  for (const SpliceBlock& b : blocks) {
    if (!columns_agree(*b.fresh)) return Err(fail("defs-changed: node slab rebuild failed"));
  }

  kg::RawNodeRows out;
  reserve_rows(out, static_cast<size_t>(successor_rows));
  out.heap.reserve(prior_heap.size() + fresh_heap);
  // row is the first prior row not yet kept or dropped; heap_cursor is the end of the prior heap
  // bytes already passed. Both only move forward.
  uint64_t row = 0, heap_cursor = 0;
  // Copies the run's heap bytes as one piece, then its rows with a single shift. If its strings
  // occupy [30, 50) and the new heap holds 24 bytes, the shift is -6. Strings shared within a run
  // are fine, but one shared with an earlier run puts lo behind the cursor and fails.
  auto copy_run = [&](uint64_t from, uint64_t to) -> Result<Unit, IoError> {
    if (from >= to) return Unit{};
    const auto span = heap_span(old, from, to);
    int64_t shift = 0;
    if (span) {
      if (span->lo < heap_cursor || span->hi > prior_heap.size()) return Err(fail(kHeapRuns));
      const uint64_t base = out.heap.size();
      out.heap.insert(out.heap.end(), prior_heap.begin() + static_cast<ptrdiff_t>(span->lo),
                      prior_heap.begin() + static_cast<ptrdiff_t>(span->hi));
      heap_cursor = span->hi;
      shift = static_cast<int64_t>(base) - static_cast<int64_t>(span->lo);
    }
    for (uint64_t i = from; i < to; ++i) append_row(out, old, i, shift);
    return Unit{};
  };
  for (const SpliceBlock& b : blocks) {
    PELNAR_TRY(copy_run(row, b.start));
    // The dropped rows' strings are not copied, yet the cursor still passes them, so a later kept
    // run that points back into those bytes is refused.
    if (const auto span = heap_span(old, b.start, b.end)) {
      if (span->hi > prior_heap.size() || span->lo < heap_cursor) return Err(fail(kHeapRuns));
      heap_cursor = span->hi;
    }
    const kg::RawNodeRows& f = *b.fresh;
    // Fresh offsets count from the block's own heap, so they are checked against that heap's size
    // and not the bucket's.
    if (const auto fs = heap_span(f, 0, row_count(f)); fs && fs->hi > f.heap.size()) {
      return Err(fail("defs-changed: node slab rebuild failed"));
    }
    const uint64_t base = out.heap.size();
    // The fresh heap is appended whole, which makes its base in the new heap the shift for all of
    // the block's strings.
    out.heap.insert(out.heap.end(), f.heap.begin(), f.heap.end());
    for (size_t i = 0; i < row_count(f); ++i) append_row(out, f, i, static_cast<int64_t>(base));
    row = b.end;
  }
  // Rows after the last block; nothing is copied when that block ends at the last row.
  PELNAR_TRY(copy_run(row, prior_rows));
  // Offsets are stored in 32 bits, so a larger heap can't be addressed.
  if (out.heap.size() > 0xffffffffull) return Err(fail("defs-changed: node slab rebuild failed"));

  PELNAR_TRY_ASSIGN(auto seg, build_node_segment(out, scc));
  SplicedBucket r;
  r.segment = std::move(seg.bytes);
  r.segment_digest = seg.digest;
  // The heap must be hashed before the next line moves it away.
  r.heap_digest = util::xxh3_64(std::span<const uint8_t>(out.heap));
  r.heap = std::move(out.heap);
  return r;
}

// Yields the size and digest of the rewritten segment, or an empty optional when the stored scc
// sizes already match and nothing is written to staging.
Result<std::optional<std::pair<uint64_t, uint64_t>>, IoError> refresh_scc_bucket(
    const std::string& staging, const std::string& prior, uint32_t bucket,
    std::span<const uint32_t> scc) {
  const std::string name = kg::bucket_file_name(bucket, ".pseg");
  auto seg = segment::Segment::open_file(prior + "/nodes/" + name);
  if (!seg) return Err(IoError::other(seg.error().text()));
  auto idx = seg.value().column_index("scc_size");
  if (!idx) return Err(fail("defs-changed: slab missing column scc_size"));
  auto view = seg.value().column_at(*idx);
  auto stored = view ? view->as_slice<uint32_t>() : std::nullopt;
  if (!stored) return Err(fail("defs-changed: scc column not sliceable"));
  // The four-iterator form also compares lengths, so a different number of values counts as a
  // change.
  if (std::equal(stored->begin(), stored->end(), scc.begin(), scc.end())) {
    return std::optional<std::pair<uint64_t, uint64_t>>();
  }
  PELNAR_TRY_ASSIGN(auto img, rebuild_pseg_with(seg.value(), scc));
  PELNAR_TRY(families::write_via_tmp(staging + "/nodes/" + name, img.bytes));
  return std::optional<std::pair<uint64_t, uint64_t>>(
      std::pair<uint64_t, uint64_t>{img.bytes.size(), img.digest});
}

}  // namespace pelnar::graph_splice::defs_changed
