/*
 * Converts between stored edge slabs, whose rows name targets by file key and ordinal, and the
 * global rows a composition works in. A composition decodes the prior slab, builds replacement
 * rows with localize, puts one source's rows in class order and encodes the result. The functions
 * share no state, and a malformed slab or unresolvable endpoint comes back as an error value.
 */
#include "graph_splice/edge_slab.h"

#include <array>

#include "families/file_io.h"

namespace pelnar::graph_splice::defs_stable {

Result<std::vector<SlabRow>, IoError> read_edge_slab(const std::string& path, uint32_t bucket) {
  PELNAR_TRY_ASSIGN(auto bytes, families::read_file(path));
  auto rows = families::edgestore::decode_slab(bytes, bucket);
  if (!rows) {
    return Err(IoError::invalid_data(rows.error() == families::edgestore::SlabDefect::Header
                                         ? "defs-stable: prior edge slab header mismatch"
                                         : "defs-stable: prior edge slab length mismatch"));
  }
  return std::move(rows).value();
}

std::pair<std::vector<uint8_t>, uint64_t> encode_edge_slab(uint32_t bucket,
                                                            std::span<const SlabRow> rows) {
  auto built = families::edgestore::encode_slab(bucket, rows);
  return {std::move(built.bytes), built.hash};
}

uint8_t edge_class(uint16_t word) {
  // Only the low byte selects the class, so 0x010c is type 12 and falls in class 3 whatever its
  // high byte holds.
  const uint8_t type = static_cast<uint8_t>(word & 0xff);
  switch (type) {
    case 0:
    case 7:
    case 8:
      return 0;
    case 11:
      return 1;
    case 12:
      return 3;
    case 13:
    case 14:
      return 4;
    default:
      return 2;
  }
}

Result<SlabRow, IoError> localize(const kg::NodeIdMap& map, uint64_t bucket_first_row,
                                  uint64_t source_row, uint32_t target_row, uint16_t word) {
  auto where = map.locate_bulk(target_row);
  if (!where) return Err(IoError::invalid_data("defs-stable: edge endpoint outside the universe"));
  // With a first row of 100, source 103 gives 3, while source 98 wraps to 2^64 - 2 and fails the
  // same test as an offset too large for 32 bits.
  const uint64_t offset = source_row - bucket_first_row;  // wraps below the bucket
  if (offset > 0xffffffffull) {
    return Err(IoError::invalid_data("defs-stable: source beyond its bucket"));
  }
  return SlabRow{static_cast<uint32_t>(offset), where->key, where->ordinal, word};
}

std::vector<SlabRow> order_by_class(std::span<const SlabRow> run) {
  std::vector<SlabRow> out;
  out.reserve(run.size());
  // One pass per class keeps the sort stable: types 12, 7, 11, 0 come out as 7, 0, 11, 12.
  for (uint8_t c = 0; c <= 4; ++c) {
    for (const SlabRow& r : run) {
      if (edge_class(r.word) == c) out.push_back(r);
    }
  }
  return out;
}

}  // namespace pelnar::graph_splice::defs_stable
