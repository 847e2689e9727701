// Columnar segment files: one table of rows stored as named, fixed-stride
// columns. Layout (little-endian): a 4096-byte header page, the column
// directory (64 bytes per column), the column data (each column at a
// multiple of 64), zero padding to a multiple of 64, and a 4096-byte footer
// page. The header page ends with the BLAKE3 of its first 4064 bytes; the
// footer holds the BLAKE3 of everything before it; each directory entry
// holds the column's XXH3-64 checksum, minimum and maximum.
//
// SegmentBuilder produces a complete file image in memory; Segment opens a
// file (mapped) or an owned buffer, checks its structure and hands out
// typed views of its columns without copying them.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "mem/mapped_store.h"
#include "segment/segment_error.h"
#include "util/bytes.h"
#include "util/result.h"

namespace pelnar::segment {

inline constexpr uint64_t kPageSize = 4096;
inline constexpr uint64_t kDirEntrySize = 64;
inline constexpr uint64_t kColumnAlign = 64;
inline constexpr uint64_t kHeaderHashOffset = 4064;
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr char kMagic[9] = "PSEG0001";
inline constexpr char kFooterMagic[9] = "PSEGEND1";

enum class ColumnType : uint8_t { Raw = 1, U32 = 2, U64 = 3 };

// A queued column: the name is owned, the data is borrowed from the caller
// and must stay alive until SegmentBuilder::build returns.
struct PendingColumn {
  std::string name;
  std::span<const uint8_t> data;
  uint32_t stride = 0;
  ColumnType type = ColumnType::Raw;
};

class SegmentBuilder {
 public:
  SegmentBuilder() = default;
  explicit SegmentBuilder(uint64_t rows) : rows_(rows) {}

  // Queues a raw column of `stride` bytes per row. Its length must be a
  // whole number of rows (else RaggedColumn) and, once the row count is
  // known, exactly rows x stride (else RowMismatch); a failed call queues
  // nothing.
  Result<Unit, SegmentError> push(std::string_view name, ColumnType type, uint32_t stride,
                                  std::span<const uint8_t> bytes);
  // Queues a 32-bit column (type 2, stride 4). The first typed column fixes
  // the row count when the builder was created without one.
  Result<Unit, SegmentError> add_u32(std::string_view name, std::span<const uint32_t> values);
  // Queues a 64-bit column (type 3, stride 8).
  Result<Unit, SegmentError> add_u64(std::string_view name, std::span<const uint64_t> values);

  // The complete file image, or Empty when the row count is still unset.
  Result<std::vector<uint8_t>, SegmentError> build() const;
  // The length of that image (Empty when the row count is still unset).
  Result<uint64_t, SegmentError> image_len() const;
  // Writes the image into `out`, exactly image_len() bytes whose contents
  // need not be set: every byte is written, the columns side by side.
  Result<Unit, SegmentError> build_into(std::span<uint8_t> out) const;

  std::optional<uint64_t> rows() const { return rows_; }
  const std::vector<PendingColumn>& columns() const { return columns_; }

 private:
  Result<Unit, SegmentError> add_typed(std::string_view name, ColumnType type, uint32_t stride,
                                       std::span<const uint8_t> bytes, uint64_t count);

  std::optional<uint64_t> rows_;
  std::vector<PendingColumn> columns_;
  uint64_t reserved_ = 0;
};

// One decoded directory entry.
struct ColumnDesc {
  uint64_t name_hash = 0;
  uint64_t data_offset = 0;
  uint64_t data_len = 0;
  uint64_t checksum = 0;
  uint64_t min = 0;
  uint64_t max = 0;
  uint32_t stride = 0;
  uint8_t col_type = 0;
  uint8_t reserved = 0;
};

// The structure of a segment as read from its header and directory.
struct SegmentHeader {
  uint64_t rows = 0;
  uint64_t reserved = 0;
  uint64_t dir_offset = 0;
  uint64_t dir_len = 0;
  uint64_t footer_offset = 0;
  uint32_t column_count = 0;
  std::vector<ColumnDesc> columns;
};

// A borrowed view of one column of a Segment.
class ColumnView {
 public:
  ColumnView(std::span<const uint8_t> bytes, const ColumnDesc* desc, uint64_t rows)
      : bytes_(bytes), desc_(desc), rows_(rows) {}

  std::span<const uint8_t> bytes() const { return bytes_; }
  const ColumnDesc& desc() const { return *desc_; }
  uint64_t rows() const { return rows_; }

  // The value of `row`; none when the row is not below the row count or
  // the column's stride is not the width asked for.
  std::optional<uint32_t> get_u32(uint64_t row) const;
  std::optional<uint64_t> get_u64(uint64_t row) const;
  // The whole column as rows values of T (32-bit unless asked otherwise) in
  // place; none when its bytes are not aligned to T, its stride is not the
  // width of T or it is shorter than rows x that width.
  template <class T = uint32_t>
  std::optional<std::span<const T>> as_slice() const {
    static_assert(std::is_integral_v<T>, "columns hold unsigned integers");
    static_assert(std::endian::native == std::endian::little,
                  "in-place column slices assume a little-endian host");
    if (desc_->stride != sizeof(T)) return std::nullopt;
    if (reinterpret_cast<uintptr_t>(bytes_.data()) % alignof(T) != 0) return std::nullopt;
    auto need = util::checked_mul(rows_, sizeof(T));
    if (!need || *need > bytes_.size()) return std::nullopt;
    return std::span<const T>(reinterpret_cast<const T*>(bytes_.data()),
                              static_cast<size_t>(rows_));
  }

 private:
  std::span<const uint8_t> bytes_;
  const ColumnDesc* desc_;
  uint64_t rows_;
};

class Segment {
 public:
  // Maps the file (random access) and parses it. A file that cannot be
  // mapped is an Io error naming `path`; every other error names it too.
  static Result<Segment, SegmentError> open_file(const std::string& path);
  // Parses an owned buffer and keeps it; on failure the buffer is released.
  static Result<Segment, SegmentError> open_owned(std::vector<uint8_t> bytes);
  // The same for a block of `len` bytes, shared by the segment's copies.
  static Result<Segment, SegmentError> open_owned(std::shared_ptr<const uint8_t[]> block, size_t len);
  // The structural checks and directory decode shared by both openers.
  static Result<SegmentHeader, SegmentError> parse(std::span<const uint8_t> bytes);

  uint64_t rows() const { return header_.rows; }
  uint64_t reserved() const { return header_.reserved; }
  uint64_t dir_offset() const { return header_.dir_offset; }
  uint64_t dir_len() const { return header_.dir_len; }
  uint64_t footer_offset() const { return header_.footer_offset; }
  // The length its footer records: the file a save writes ends with the
  // footer page (bytes after it are allowed by the parser, never written).
  uint64_t recorded_len() const { return header_.footer_offset + kPageSize; }
  uint32_t column_count() const { return header_.column_count; }
  const std::vector<ColumnDesc>& columns() const { return header_.columns; }

  // Directory index of the first column named `name` (by XXH3-64 of the
  // name), or none.
  std::optional<size_t> column_index(std::string_view name) const;
  std::optional<ColumnView> column_at(size_t index) const;

  std::span<const uint8_t> bytes() const;
  // The mapping behind a file-backed segment (null for an owned buffer);
  // typed columns cut from it keep it alive after the segment is gone.
  const mem::SharedStore& store() const { return store_; }

 private:
  Segment() = default;

  mem::SharedStore store_;
  std::vector<uint8_t> owned_;
  std::shared_ptr<const uint8_t[]> block_;
  size_t block_len_ = 0;
  SegmentHeader header_;
};

}  // namespace pelnar::segment
