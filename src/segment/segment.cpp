/*
 * Writes and reads a column file: a header page, a directory with one entry per column, the
 * aligned column data, and a footer page. The builder queues columns that agree on a row count,
 * computes one layout from their sizes, then fills a block of that length, hashing the header and
 * the file only once the bytes they cover are final. Reading goes the other way: `parse` checks
 * the structure and copies it into a header, the open functions pair that header with whichever
 * storage holds the bytes, and column views are cut from both.
 */
#include "segment/segment.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/assert.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::segment {

using util::checked_add;
using util::checked_mul;
using util::load_le;
using util::store_le;

namespace {

struct ColumnStats {
  uint64_t checksum = 0;
  uint64_t min = 0;
  uint64_t max = 0;
};

// Reads the values as little-endian. Empty data leaves `lo` and `hi` untouched, so such a column
// keeps the zeros of `ColumnStats`.
template <class T>
void min_max(std::span<const uint8_t> data, uint64_t& lo, uint64_t& hi) {
  const size_t n = data.size() / sizeof(T);
  if (n == 0) return;
  T mn = load_le<T>(data.data());
  T mx = mn;
  for (size_t i = 1; i < n; ++i) {
    T v = load_le<T>(data.data() + i * sizeof(T));
    mn = v < mn ? v : mn;
    mx = v > mx ? v : mx;
  }
  lo = mn;
  hi = mx;
}

ColumnStats column_stats(const PendingColumn& c) {
  ColumnStats s;
  s.checksum = util::xxh3_64(c.data.data(), c.data.size());
  switch (c.type) {
    // A raw column is summarised byte by byte whatever its stride, so its minimum and maximum lie
    // in 0 to 255.
    case ColumnType::Raw: min_max<uint8_t>(c.data, s.min, s.max); break;
    case ColumnType::U32: min_max<uint32_t>(c.data, s.min, s.max); break;
    case ColumnType::U64: min_max<uint64_t>(c.data, s.min, s.max); break;
  }
  return s;
}

}  // namespace

// Queues the column without copying it: the caller's bytes must stay alive and unchanged until the
// image is built. A row count already known is enforced, but this method does not set one.
Result<Unit, SegmentError> SegmentBuilder::push(std::string_view name, ColumnType type,
                                                uint32_t stride, std::span<const uint8_t> bytes) {
  // The zero test comes first because the remainder would otherwise divide by zero. Ten bytes with
  // stride 4 are refused as ragged.
  if (stride == 0 || bytes.size() % stride != 0) {
    return Err(SegmentError::ragged_column(bytes.size(), stride));
  }
  const uint64_t count = bytes.size() / stride;
  if (rows_ && *rows_ != count) return Err(SegmentError::row_mismatch(*rows_, count));
  columns_.push_back(PendingColumn{std::string(name), bytes, stride, type});
  return Unit{};
}

// The first typed column fixes the row count, and later ones must match it. As in `push`, only a
// view of the bytes is kept.
Result<Unit, SegmentError> SegmentBuilder::add_typed(std::string_view name, ColumnType type,
                                                     uint32_t stride,
                                                     std::span<const uint8_t> bytes,
                                                     uint64_t count) {
  if (rows_ && *rows_ != count) return Err(SegmentError::row_mismatch(*rows_, count));
  // A raw column queued before the row count was known must agree with it.
  if (!rows_) {
    for (const auto& c : columns_) {
      // The division is sound because `push` refuses a zero stride.
      const uint64_t c_rows = c.data.size() / c.stride;
      if (c_rows != count) return Err(SegmentError::row_mismatch(c_rows, count));
    }
  }
  rows_ = count;
  columns_.push_back(PendingColumn{std::string(name), bytes, stride, type});
  return Unit{};
}

Result<Unit, SegmentError> SegmentBuilder::add_u32(std::string_view name,
                                                   std::span<const uint32_t> values) {
  return add_typed(name, ColumnType::U32, 4,
                   {reinterpret_cast<const uint8_t*>(values.data()), values.size_bytes()},
                   values.size());
}

Result<Unit, SegmentError> SegmentBuilder::add_u64(std::string_view name,
                                                   std::span<const uint64_t> values) {
  return add_typed(name, ColumnType::U64, 8,
                   {reinterpret_cast<const uint8_t*>(values.data()), values.size_bytes()},
                   values.size());
}

namespace {

// Where each column starts, where the footer page starts, and the image's
// length.
struct ImageLayout {
  std::vector<uint64_t> offsets;
  uint64_t footer = 0;
  uint64_t len = 0;
};

// Depends only on the number and sizes of the columns, so `image_len` and `build_into` agree as
// long as nothing is queued between them.
ImageLayout layout_of(const std::vector<PendingColumn>& columns) {
  ImageLayout l;
  l.offsets.resize(columns.size());
  uint64_t cursor = kPageSize + kDirEntrySize * columns.size();
  for (size_t i = 0; i < columns.size(); ++i) {
    // Rounds up to the next multiple of the alignment, which must be a power of two for the mask
    // to work. With an alignment of 64, a cursor of 130 would become 192 and one of 128 would
    // stay.
    l.offsets[i] = (cursor + kColumnAlign - 1) & ~(kColumnAlign - 1);
    cursor = l.offsets[i] + columns[i].data.size();
  }
  l.footer = (cursor + kColumnAlign - 1) & ~(kColumnAlign - 1);
  l.len = l.footer + kPageSize;
  return l;
}

}  // namespace

Result<uint64_t, SegmentError> SegmentBuilder::image_len() const {
  if (!rows_) return Err(SegmentError::empty());
  return layout_of(columns_).len;
}

Result<std::vector<uint8_t>, SegmentError> SegmentBuilder::build() const {
  PELNAR_TRY_ASSIGN(const uint64_t len, image_len());
  std::vector<uint8_t> out(len);
  PELNAR_TRY(build_into(out));
  return out;
}

// The block may hold old bytes, since everything in it is overwritten: the pieces cover the data
// and its padding, and two clears cover the rest.
Result<Unit, SegmentError> SegmentBuilder::build_into(std::span<uint8_t> out) const {
  if (!rows_) return Err(SegmentError::empty());
  const size_t n = columns_.size();
  const ImageLayout l = layout_of(columns_);
  PELNAR_ASSERT(out.size() == l.len, "a segment image is built into a block of its own length");
  uint8_t* p = out.data();

  // The columns are copied into place in pieces side by side, so the
  // block's pages are first written by many threads, each piece of a
  // column's end with the zero padding after it; then each column is
  // summarised by a task of its own.
  struct Piece {
    size_t column;
    uint64_t from, to;
  };
  // 262144 bytes a piece: a column of 600000 bytes splits at 262144 and 524288, giving three
  // pieces.
  constexpr uint64_t kPieceBytes = uint64_t{1} << 18;
  std::vector<Piece> pieces;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t size = columns_[i].data.size();
    uint64_t from = 0;
    // An empty column still gets one piece, from 0 to 0. It copies nothing and pads nothing,
    // because the next column then starts at the same offset.
    do {
      const uint64_t to = std::min(size, from + kPieceBytes);
      pieces.push_back(Piece{i, from, to});
      from = to;
    } while (from < size);
  }
  // The pieces write ranges that do not overlap, so the tasks need no lock.
  tbb::parallel_for(size_t{0}, pieces.size(), [&](size_t k) {
    const Piece& piece = pieces[k];
    const PendingColumn& c = columns_[piece.column];
    uint8_t* at = p + l.offsets[piece.column];
    // The test keeps an empty column's possibly null pointer away from `memcpy`.
    if (piece.to > piece.from) std::memcpy(at + piece.from, c.data.data() + piece.from, piece.to - piece.from);
    if (piece.to == c.data.size()) {
      // Padding runs to the next column's start, or to the footer after the last column.
      const uint64_t next = piece.column + 1 < n ? l.offsets[piece.column + 1] : l.footer;
      std::memset(at + piece.to, 0, next - l.offsets[piece.column] - piece.to);
    }
  });
  std::vector<ColumnStats> stats(n);
  // The figures are taken from the source columns, and each task writes only its own element.
  tbb::parallel_for(size_t{0}, n, [&](size_t i) { stats[i] = column_stats(columns_[i]); });
  // Clears the header page, the directory and the gap before the first column. It must come before
  // the fields are stored, and it makes the unused bytes between them zero, so the hashes do not
  // depend on what the block held. Without columns there is no first offset, so the clear reaches
  // the footer.
  std::memset(p, 0, n == 0 ? l.footer : l.offsets[0]);
  std::memset(p + l.footer, 0, kPageSize);

  std::memcpy(p, kMagic, 8);
  store_le<uint32_t>(p + 8, kFormatVersion);
  store_le<uint64_t>(p + 16, *rows_);
  store_le<uint64_t>(p + 24, reserved_);
  store_le<uint32_t>(p + 32, static_cast<uint32_t>(n));
  store_le<uint64_t>(p + 36, kPageSize);
  store_le<uint64_t>(p + 44, kDirEntrySize * n);
  store_le<uint64_t>(p + 52, l.footer);
  // Covers the bytes before the hash's own place, so each header field must be stored by now.
  auto header_hash = util::blake3(p, kHeaderHashOffset);
  std::memcpy(p + kHeaderHashOffset, header_hash.data(), header_hash.size());

  for (size_t i = 0; i < n; ++i) {
    const PendingColumn& c = columns_[i];
    uint8_t* e = p + kPageSize + kDirEntrySize * i;
    // Only the hash of the name is stored; the name itself cannot be read back from the file.
    store_le<uint64_t>(e + 0, util::xxh3_64(c.name));
    e[8] = static_cast<uint8_t>(c.type);
    store_le<uint32_t>(e + 12, c.stride);
    store_le<uint64_t>(e + 16, l.offsets[i]);
    store_le<uint64_t>(e + 24, c.data.size());
    store_le<uint64_t>(e + 32, stats[i].checksum);
    store_le<uint64_t>(e + 40, stats[i].min);
    store_le<uint64_t>(e + 48, stats[i].max);
  }

  std::memcpy(p + l.footer, kFooterMagic, 8);
  // Covers all bytes before the footer, so it has to follow the directory and the header hash. The
  // footer's magic and this hash lie outside it.
  auto file_hash = util::blake3(p, l.footer);
  std::memcpy(p + l.footer + 8, file_hash.data(), file_hash.size());
  return Unit{};
}

namespace {
// The header's fields up to the footer offset.
constexpr uint64_t kHeaderFields = 60;
}  // namespace

// Checks lengths, bounds and the agreement of counts, in an order that lets each read rely on the
// checks before it. The stored hashes and checksums are not compared here. The result holds copied
// values and no pointers into `bytes`.
Result<SegmentHeader, SegmentError> Segment::parse(std::span<const uint8_t> bytes) {
  const uint64_t len = bytes.size();
  const uint8_t* p = bytes.data();
  // The header's first fields tell the file's length (its footer's end):
  // a file cut short of it is named with both lengths.
  if (len < kHeaderFields) return Err(SegmentError::too_small(len));
  if (std::memcmp(p, kMagic, 8) != 0) return Err(SegmentError::bad_magic());
  const uint32_t version = load_le<uint32_t>(p + 8);
  if (version != kFormatVersion) return Err(SegmentError::bad_version(version));
  // An offset whose end overflows passes this test and is reported further down.
  if (auto end = checked_add(load_le<uint64_t>(p + 52), kPageSize); end && len < *end)
    return Err(SegmentError::corrupt(std::to_string(len) + " bytes, its footer ends at " + std::to_string(*end)));
  // Even a file without columns has a header page and a footer page.
  if (len < 2 * kPageSize) return Err(SegmentError::too_small(len));

  SegmentHeader h;
  h.rows = load_le<uint64_t>(p + 16);
  h.reserved = load_le<uint64_t>(p + 24);
  h.column_count = load_le<uint32_t>(p + 32);
  h.dir_offset = load_le<uint64_t>(p + 36);
  h.dir_len = load_le<uint64_t>(p + 44);
  h.footer_offset = load_le<uint64_t>(p + 52);

  auto footer_end = checked_add(h.footer_offset, kPageSize);
  if (!footer_end) return Err(SegmentError::corrupt("footer offset overflow"));
  if (len < *footer_end) return Err(SegmentError::corrupt("footer past end"));
  auto dir_end = checked_add(h.dir_offset, h.dir_len);
  if (!dir_end) return Err(SegmentError::corrupt("dir offset overflow"));
  // The directory must lie between the header page and the footer.
  if (h.dir_offset < kPageSize || *dir_end > h.footer_offset) {
    return Err(SegmentError::corrupt("directory out of bounds"));
  }
  // Ties the column count to a directory already known to fit in the file, so neither the
  // reservation nor the loop below can go beyond it.
  if (h.dir_len != kDirEntrySize * uint64_t{h.column_count}) {
    return Err(SegmentError::corrupt("directory length mismatch"));
  }

  h.columns.reserve(h.column_count);
  for (uint32_t i = 0; i < h.column_count; ++i) {
    const uint8_t* e = p + h.dir_offset + kDirEntrySize * i;
    ColumnDesc d;
    d.name_hash = load_le<uint64_t>(e + 0);
    d.col_type = e[8];
    d.reserved = e[9];
    d.stride = load_le<uint32_t>(e + 12);
    d.data_offset = load_le<uint64_t>(e + 16);
    d.data_len = load_le<uint64_t>(e + 24);
    d.checksum = load_le<uint64_t>(e + 32);
    d.min = load_le<uint64_t>(e + 40);
    d.max = load_le<uint64_t>(e + 48);
    auto data_end = checked_add(d.data_offset, d.data_len);
    if (!data_end) return Err(SegmentError::corrupt("column extent overflow"));
    // `column_at` cuts its span without a check of its own and relies on this one.
    if (d.data_offset < kPageSize || *data_end > h.footer_offset) {
      return Err(SegmentError::corrupt("column data out of bounds"));
    }
    // With a stride, the length must be exact: 3 rows of stride 4 need 12 bytes. The product is
    // checked because the row count comes from the file. An entry with stride 0 skips this test.
    if (d.stride != 0) {
      auto expected = checked_mul(h.rows, d.stride);
      if (!expected || *expected != d.data_len) {
        return Err(SegmentError::corrupt("column data_len != stride*rows"));
      }
    }
    h.columns.push_back(d);
  }
  return h;
}

Result<Segment, SegmentError> Segment::open_file(const std::string& path) {
  auto store = mem::map_shared(path, mem::AccessPattern::Random);
  if (!store) return Err(SegmentError::io_at(path, std::move(store).error()));
  // The mapping is parsed before it moves into the segment, and an error gains the path on its way
  // out.
  auto header = parse((*store)->bytes());
  if (!header) return Err(std::move(header).error().at(path));
  Segment s;
  s.store_ = std::move(store).value();
  s.header_ = std::move(header).value();
  return s;
}

Result<Segment, SegmentError> Segment::open_owned(std::vector<uint8_t> bytes) {
  auto header = parse(bytes);
  if (!header) return Err(std::move(header).error());
  Segment s;
  s.owned_ = std::move(bytes);
  s.header_ = std::move(header).value();
  return s;
}

// The segment shares ownership of the block, which must hold at least `len` bytes.
Result<Segment, SegmentError> Segment::open_owned(std::shared_ptr<const uint8_t[]> block, size_t len) {
  auto header = parse(std::span<const uint8_t>(block.get(), len));
  if (!header) return Err(std::move(header).error());
  Segment s;
  s.block_ = std::move(block);
  s.block_len_ = len;
  s.header_ = std::move(header).value();
  return s;
}

// Each open function sets one storage, and the vector serves when neither the mapping nor the
// block is set.
std::span<const uint8_t> Segment::bytes() const {
  if (store_) return store_->bytes();
  if (block_) return {block_.get(), block_len_};
  return owned_;
}

// Compares hashes, not names. The builder does not refuse a repeated name, and the first match
// wins.
std::optional<size_t> Segment::column_index(std::string_view name) const {
  const uint64_t h = util::xxh3_64(name);
  for (size_t i = 0; i < header_.columns.size(); ++i) {
    if (header_.columns[i].name_hash == h) return i;
  }
  return std::nullopt;
}

// The view points at this segment's bytes and at the descriptor in its header, so it must not
// outlive them.
std::optional<ColumnView> Segment::column_at(size_t index) const {
  if (index >= header_.columns.size()) return std::nullopt;
  const ColumnDesc& d = header_.columns[index];
  auto all = bytes();
  return ColumnView(all.subspan(d.data_offset, d.data_len), &d, header_.rows);
}

// The stride decides, not the column type, so a raw column of stride 4 can be read this way too. A
// row past the end gives none.
std::optional<uint32_t> ColumnView::get_u32(uint64_t row) const {
  if (row >= rows_ || desc_->stride != 4) return std::nullopt;
  const uint64_t at = row * 4;  // row < rows and rows x 4 == length
  if (at + 4 > bytes_.size()) return std::nullopt;
  return load_le<uint32_t>(bytes_.data() + at);
}

std::optional<uint64_t> ColumnView::get_u64(uint64_t row) const {
  if (row >= rows_ || desc_->stride != 8) return std::nullopt;
  // Row 3 reads bytes 24 to 31. The product cannot overflow, as `parse` has checked rows times
  // stride against the data length.
  const uint64_t at = row * 8;
  if (at + 8 > bytes_.size()) return std::nullopt;
  return load_le<uint64_t>(bytes_.data() + at);
}

}  // namespace pelnar::segment
