// Step 3 of the defs-changed surgery: the node buckets and nodes/toc.bin.
// Buckets holding edited blocks are spliced; other buckets are rebuilt only
// when their component sizes were recomputed and differ; every other node
// file stays the link the carry made.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "graph_splice/defs_changed/surgery.h"
#include "graph_splice/node_slab.h"
#include "families/file_io.h"
#include "segment/segment.h"
#include "trace/phase_trace.h"
#include "util/bytes.h"

namespace pelnar::graph_splice::defs_changed {

namespace {

// The header's last field is the u64 row total at byte 12, so the bucket rows start at byte 20.
constexpr uint64_t kHeader = 20;
// One bucket row holds a u32 row count, then four u64 fields: segment size at +4, segment digest
// at +12, heap size at +20 and heap digest at +28, which makes 4 + 4 * 8 = 36 bytes.
constexpr uint64_t kBucketRow = 36;
// One file row holds the u64 key, the u64 first row at +8 and the u32 row count at +16.
constexpr uint64_t kFileRow = 20;

IoError fail(std::string text) { return IoError::invalid_data(std::move(text)); }

// The prior slab of bucket `b`, parsed.
Result<segment::Segment, IoError> open_prior_slab(const Surgery& s, uint32_t b) {
  PELNAR_TRY_ASSIGN(auto bytes,
                    families::read_file(s.prior_dir + "/nodes/" + kg::bucket_file_name(b, ".pseg")));
  auto seg = segment::Segment::open_owned(std::move(bytes));
  if (!seg) return Err(fail("defs-changed: prior node slab: " + seg.error().text()));
  return std::move(seg).value();
}

// The slab's "scc_size" values, in place (one per row of the segment).
Result<std::span<const uint32_t>, IoError> scc_column(const segment::Segment& seg) {
  auto idx = seg.column_index("scc_size");
  if (!idx) return Err(fail("defs-changed: slab missing column scc_size"));
  auto view = seg.column_at(*idx);
  auto slice = view ? view->as_slice<uint32_t>() : std::nullopt;
  if (!slice) return Err(fail("defs-changed: scc column not sliceable"));
  return *slice;
}

// The recomputed sizes of successor rows [lo, hi).
Result<std::span<const uint32_t>, IoError> recomputed(const Surgery& s, uint64_t lo, uint64_t hi) {
  // Precondition: step 2 filled `s.scc`; both callers test it before they come here.
  const std::vector<uint32_t>& all = *s.scc;
  // The order test comes first because `hi - lo` below is unsigned and would wrap for a reversed
  // range.
  if (lo > hi || hi > all.size()) {
    return Err(fail("defs-changed: scc slice disagrees with the bucket"));
  }
  return std::span<const uint32_t>(all).subspan(static_cast<size_t>(lo),
                                                static_cast<size_t>(hi - lo));
}

// The carried sizes of an edited bucket: prior values around the blocks,
// inside a block the prior value of each unmoved row, the prior value of a
// moved row's old row on its new row, and 1 for every other fresh row.
// Never reads past the prior column.
Result<std::vector<uint32_t>, IoError> carried_sizes(std::span<const uint32_t> prior,
                                                     std::span<const Shift::LocalBlock> blocks,
                                                     const MovedRows& moved, uint64_t want) {
  const auto disagrees = [] { return fail("defs-changed: carried scc slice disagrees"); };
  // Moved rows by successor row: (successor row, prior row).
  std::vector<std::pair<uint64_t, uint64_t>> by_new;
  by_new.reserve(moved.rows.size());
  for (const auto& [from, to] : moved.rows) by_new.emplace_back(to, from);
  // Sorted by successor row so that each fresh row can find its origin by binary search.
  std::sort(by_new.begin(), by_new.end());
  std::vector<uint32_t> out;
  uint64_t prev = 0;
  for (const Shift::LocalBlock& lb : blocks) {
    // Blocks must ascend without overlap and end inside the prior column; otherwise the copy
    // between two blocks would run backwards or past the end.
    if (lb.start < prev || lb.end < lb.start || lb.end > prior.size()) return Err(disagrees());
    out.insert(out.end(), prior.begin() + static_cast<ptrdiff_t>(prev),
               prior.begin() + static_cast<ptrdiff_t>(lb.start));
    const std::span<const uint8_t> flags = lb.block->unmoved;
    const uint64_t old_start = lb.block->old_start;
    for (uint64_t j = 0; j < lb.block->new_count; ++j) {
      // Flags are indexed by position in the block, and a row past the end of the flags counts as
      // not unmoved, as in a file that grew.
      const bool unmoved = j < flags.size() && flags[j] != 0;
      if (unmoved) {
        // `new_count` may exceed the old block's length, so a flagged position must still name a
        // row of the old block before the prior value is read.
        if (lb.start + j >= lb.end) return Err(disagrees());
        out.push_back(prior[static_cast<size_t>(lb.start + j)]);
        continue;
      }
      const uint64_t row = lb.block->new_start + j;
      // A second member of 0 sorts before every other pair of the same successor row, so the
      // search lands on that row's first entry.
      auto it = std::lower_bound(by_new.begin(), by_new.end(), std::pair<uint64_t, uint64_t>{row, 0});
      if (it == by_new.end() || it->first != row) {
        out.push_back(1);
        continue;
      }
      // A moved row comes from a row of its own block.
      if (it->second < old_start || it->second - old_start >= lb.end - lb.start) return Err(disagrees());
      // Turns a whole-store prior row into a bucket-local one: with `old_start` 100 and `lb.start`
      // 40, prior row 103 reads entry 40 + 3 = 43.
      out.push_back(prior[static_cast<size_t>(lb.start + (it->second - old_start))]);
    }
    prev = lb.end;
  }
  out.insert(out.end(), prior.begin() + static_cast<ptrdiff_t>(prev), prior.end());
  // The pieces must add up to the successor bucket: 10 prior rows with block [4, 7) replaced by 5
  // rows give 4 + 5 + 3 = 12.
  if (out.size() != want) return Err(disagrees());
  return out;
}

// The TOC bucket row of `b`, when it lies inside the buffer.
Result<uint8_t*, IoError> toc_row(std::vector<uint8_t>& toc, uint32_t b) {
  // For bucket 2 the row starts at 20 + 36 * 2 = 92.
  const uint64_t at = kHeader + kBucketRow * b;  // b < 4096: no overflow
  if (toc.size() < at + kBucketRow) return Err(fail("defs-changed: node TOC too short"));
  return toc.data() + at;
}

// The staged name may still be a link to the prior generation's file, so the bytes go to a
// temporary file that then replaces the link instead of being written through it.
Result<Unit, IoError> write_file_over_link(const Surgery& s, const std::string& name,
                                           std::span<const uint8_t> bytes) {
  return families::write_via_tmp(s.staging + "/nodes/" + name, bytes);
}

// Handles a bucket without edited blocks after a recompute. Its row count and heap stay as they
// were, so the slab is rebuilt with the new size column alone.
Result<Unit, IoError> refresh_bucket(Surgery& s, std::vector<uint8_t>& toc, uint32_t b,
                                     uint64_t lo, uint64_t hi) {
  PELNAR_TRY_ASSIGN(segment::Segment seg, open_prior_slab(s, b));
  PELNAR_TRY_ASSIGN(std::span<const uint32_t> stored, scc_column(seg));
  PELNAR_TRY_ASSIGN(std::span<const uint32_t> sizes, recomputed(s, lo, hi));
  // The comparison covers length as well as values. On a match neither the linked slab nor its TOC
  // row needs a change.
  if (std::equal(stored.begin(), stored.end(), sizes.begin(), sizes.end())) return Unit{};
  PELNAR_TRY_ASSIGN(SegmentImage img, rebuild_pseg_with(seg, sizes));
  PELNAR_TRY(write_file_over_link(s, kg::bucket_file_name(b, ".pseg"), img.bytes));
  PELNAR_TRY_ASSIGN(uint8_t* row, toc_row(toc, b));
  // The row count at +0 and the heap fields from +20 on keep their prior values, since the heap
  // file is not rewritten here.
  util::store_le<uint64_t>(row + 4, img.bytes.size());
  util::store_le<uint64_t>(row + 12, img.digest);
  return Unit{};
}

// Replaces the edited blocks of one bucket with the rows of the matching seal graphs, writes both
// the segment and the heap, and then brings all five TOC fields of the bucket in line with them.
Result<Unit, IoError> splice_bucket(Surgery& s, std::vector<uint8_t>& toc, uint32_t b,
                                    uint64_t lo, uint64_t hi) {
  PELNAR_TRY_ASSIGN(segment::Segment seg, open_prior_slab(s, b));
  PELNAR_TRY_ASSIGN(auto heap, families::read_file(s.prior_dir + "/nodes/" +
                                                   kg::bucket_file_name(b, ".heap")));
  const std::vector<Shift::LocalBlock> local = s.shift.local_blocks(b, s.prior_map.bases()[b]);
  std::vector<kg::RawNodeRows> fresh;
  // The reserve is required, not a speed-up: `placements` keeps pointers to elements of `fresh`,
  // and a reallocation during the loop would leave them dangling.
  fresh.reserve(local.size());
  std::vector<SpliceBlock> placements;
  placements.reserve(local.size());
  for (const Shift::LocalBlock& lb : local) {
    const kg::Kg* graph = s.seals[lb.block->seal].graph;
    PELNAR_TRY_ASSIGN(kg::RawNodeRows rows, graph->raw_node_rows());
    fresh.push_back(std::move(rows));
    placements.push_back({lb.start, lb.end, &fresh.back()});
  }
  // The TOC stores the row count as a u32, so a wider range is refused before the cast below could
  // cut it.
  if (hi < lo || hi - lo > 0xffffffffull) {
    return Err(fail("defs-changed: successor row beyond the row space"));
  }
  // Declared outside the branch because `sizes` may view its buffer until the splice has finished.
  std::vector<uint32_t> carried;
  std::span<const uint32_t> sizes;
  if (s.scc) {
    PELNAR_TRY_ASSIGN(sizes, recomputed(s, lo, hi));
  } else {
    PELNAR_TRY_ASSIGN(std::span<const uint32_t> prior, scc_column(seg));
    PELNAR_TRY_ASSIGN(carried, carried_sizes(prior, local, s.plan.moved, hi - lo));
    sizes = carried;
  }
  PELNAR_TRY_ASSIGN(SplicedBucket out, splice_edited_bucket(seg, heap, placements, sizes));
  PELNAR_TRY(write_file_over_link(s, kg::bucket_file_name(b, ".pseg"), out.segment));
  PELNAR_TRY(write_file_over_link(s, kg::bucket_file_name(b, ".heap"), out.heap));
  PELNAR_TRY_ASSIGN(uint8_t* row, toc_row(toc, b));
  util::store_le<uint32_t>(row, static_cast<uint32_t>(hi - lo));
  util::store_le<uint64_t>(row + 4, out.segment.size());
  util::store_le<uint64_t>(row + 12, out.segment_digest);
  util::store_le<uint64_t>(row + 20, out.heap.size());
  util::store_le<uint64_t>(row + 28, out.heap_digest);
  return Unit{};
}

}  // namespace

// Patches one in-memory copy of the prior TOC while the buckets are handled in turn, then rewrites
// its row total and file table from the successor map. The first failing bucket ends the step.
Result<Unit, IoError> surgery_nodes(Surgery& s) {
  auto read = families::read_file(s.prior_dir + "/nodes/toc.bin");
  if (!read) return Err(fail("defs-changed: prior node TOC unreadable"));
  std::vector<uint8_t> toc = std::move(read).value();

  const std::vector<uint64_t>& next = s.successor_map.bases();
  const uint64_t nb = s.prior_map.bucket_count();
  // The successor must have the prior's bucket count: the loop reads `next[b + 1]`, and the TOC
  // has no room for further bucket rows.
  if (next.size() != nb + 1) return Err(fail("defs-changed: prior has no bucketed node store"));
  for (uint32_t b = 0; b < nb; ++b) {
    const uint64_t lo = next[b], hi = next[b + 1];
    if (std::binary_search(s.edited_buckets.begin(), s.edited_buckets.end(), b)) {
      PELNAR_TRY(splice_bucket(s, toc, b, lo, hi));
    } else if (s.scc) {
      PELNAR_TRY(refresh_bucket(s, toc, b, lo, hi));
    }
  }

  if (toc.size() < kHeader) return Err(fail("defs-changed: node TOC header too short"));
  util::store_le<uint64_t>(toc.data() + 12, s.successor_map.total_rows());
  const auto& files = s.successor_map.files();
  // The file table is a u64 count followed by its rows. With 2 buckets and 3 files it starts at 20
  // + 72 = 92, its rows at 100, and the buffer must be exactly 160 bytes.
  const uint64_t table_at = kHeader + kBucketRow * nb;
  const auto table_len = util::checked_mul(files.size(), kFileRow);
  const auto want = table_len ? util::checked_add(table_at + 8, *table_len) : std::nullopt;
  // The buffer is patched in place and never resized, so a file table that would grow or shrink is
  // refused here.
  if (!want || toc.size() != *want) {
    return Err(fail("defs-changed: node TOC file table shape moved"));
  }
  util::store_le<uint64_t>(toc.data() + table_at, files.size());
  uint8_t* p = toc.data() + table_at + 8;
  for (const kg::FileRow& f : files) {
    util::store_le<uint64_t>(p, f.key);
    util::store_le<uint64_t>(p + 8, f.first);
    util::store_le<uint32_t>(p + 16, f.count);
    p += kFileRow;
  }
  // Written after the bucket files, whose sizes and digests it records.
  PELNAR_TRY(write_file_over_link(s, "toc.bin", toc));
  trace::phase_stamp("defs-changed surgery: nodes done");
  return Unit{};
}

}  // namespace pelnar::graph_splice::defs_changed
