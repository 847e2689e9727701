// Node bucket images of a defs-changed composition: a bucket without edited
// files rebuilt with new component sizes, and a bucket holding edited files
// spliced (prior rows outside the blocks kept, each block's rows replaced by
// its fresh rows) in one pass, its heap built from whole-run copies of the
// prior heap and the blocks' own fresh heaps.
//
// Columns, in the order written: kind (u8), name_off, name_len, path_off,
// path_len, sig_off, sig_len (u32), content_hash, eid_lo, eid_hi (u64),
// flags (u8), span_start, span_end, scc_size (u32).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "kg/kg.h"
#include "segment/segment.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::graph_splice::defs_changed {

// Thirteen columns of a node segment (all but scc_size), owned.
using NodeColumnsCopy = kg::RawNodeRows;

// Columns 1 to 13 of `seg`, copied (the heap stays empty). Texts begin with
// `strategy` ("defs-changed" or "respan").
Result<NodeColumnsCopy, IoError> read_node_columns(const segment::Segment& seg,
                                                   std::string_view strategy = "defs-changed");

// One u32 column of `seg` by name, copied, with the texts of
// read_node_columns.
Result<std::vector<uint32_t>, IoError> read_u32_column(const segment::Segment& seg,
                                                       const char* name,
                                                       std::string_view strategy);

// The segment image of `rows` (which must hold no more heap than it refers
// to) with `scc` as its scc_size column, and the image's XXH3-64.
struct SegmentImage {
  std::vector<uint8_t> bytes;
  uint64_t digest = 0;
};
Result<SegmentImage, IoError> build_node_segment(const NodeColumnsCopy& rows,
                                                 std::span<const uint32_t> scc,
                                                 std::string_view strategy = "defs-changed");

// `prior` with its scc_size column replaced by `scc`.
Result<SegmentImage, IoError> rebuild_pseg_with(const segment::Segment& prior,
                                                std::span<const uint32_t> scc);

// One edited block of a bucket: local prior rows [start, end) replaced by
// `fresh` (its columns and its own heap, to which its offsets refer).
struct SpliceBlock {
  uint64_t start = 0;
  uint64_t end = 0;
  const kg::RawNodeRows* fresh = nullptr;
};

struct SplicedBucket {
  std::vector<uint8_t> segment;
  std::vector<uint8_t> heap;
  uint64_t segment_digest = 0;
  uint64_t heap_digest = 0;
};

// The bucket with every block spliced in; `scc` holds the component sizes
// of the successor rows, in row order.
Result<SplicedBucket, IoError> splice_edited_bucket(const segment::Segment& prior,
                                                    std::span<const uint8_t> prior_heap,
                                                    std::span<const SpliceBlock> blocks,
                                                    std::span<const uint32_t> scc);

// For a bucket holding no edited block, after the component sizes were
// recomputed: when the prior slab's scc_size differs from `scc` (the sizes
// of the bucket's successor rows), rebuilds it and writes
// `staging`/nodes/<b>.pseg through "<name>.tmp" and a rename, answering the
// new image's (length, digest) for the node TOC; none when it stays.
Result<std::optional<std::pair<uint64_t, uint64_t>>, IoError> refresh_scc_bucket(
    const std::string& staging, const std::string& prior, uint32_t bucket,
    std::span<const uint32_t> scc);

}  // namespace pelnar::graph_splice::defs_changed
