// The node table of contents of a bucketed generation (nodes/toc.bin), the
// NodeIdMap that translates global node rows to (FileKey, ordinal within
// the file) and back, and the bucket bounds a bucketed save cuts a sealed
// graph by.
//
// nodes/toc.bin (little-endian): "PNTC", u32 version 2, u32 bucket count B
// (1 to 4096), u64 total rows, B bucket rows of 36 bytes (u32 rows, u64
// node-slab length, u64 node-slab XXH3, u64 heap length, u64 heap XXH3),
// u64 file count F, F file rows of 20 bytes (u64 FileKey, u64 first row,
// u32 row count).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::kg {

inline constexpr uint32_t kNodesTocVersion = 2;
inline constexpr uint32_t kMaxBuckets = 4096;

struct NodesTocRow {
  uint32_t rows = 0;
  uint64_t node_len = 0;
  uint64_t node_hash = 0;
  uint64_t heap_len = 0;
  uint64_t heap_hash = 0;
  friend bool operator==(const NodesTocRow&, const NodesTocRow&) = default;
};

struct FileRow {
  uint64_t key = 0;
  uint64_t first = 0;
  uint32_t count = 0;
  friend bool operator==(const FileRow&, const FileRow&) = default;
};

struct NodesToc {
  std::vector<NodesTocRow> buckets;
  std::vector<FileRow> files;
  uint64_t total_rows = 0;

  // None on any defect (read failure, magic, version, bucket count, short
  // file, row sums, file rows out of order or past the total).
  static std::optional<NodesToc> load(const std::string& path);
  // The same, with what is wrong as a text naming the file: the reader's
  // complaint ("<path>: is a FIFO", "<path>: 1073741824 bytes, its records
  // end at 664"; the file is read no further than its file table) or
  // "<path>: unreadable table of contents".
  static Result<NodesToc, std::string> read_file(const std::string& path);
  // Bytes after the file table are ignored here; read_file refuses them.
  static std::optional<NodesToc> parse(std::span<const uint8_t> bytes);
  // The file image.
  std::vector<uint8_t> encode() const;
};

// (FileKey, ordinal) of a row.
struct NodeRef {
  uint64_t key = 0;
  uint32_t ordinal = 0;
  friend bool operator==(const NodeRef&, const NodeRef&) = default;
};

class NodeIdMap {
 public:
  NodeIdMap() = default;
  NodeIdMap(NodeIdMap&&) noexcept = default;
  NodeIdMap& operator=(NodeIdMap&&) noexcept = default;

  // The map of a generation's nodes/toc.bin, or none.
  static std::optional<NodeIdMap> from_dir(const std::string& generation_dir);
  static NodeIdMap from_parts(std::vector<uint64_t> bases, std::vector<FileRow> files);
  // The map of a table of contents already read.
  static NodeIdMap from_toc(NodesToc toc);

  const std::vector<uint64_t>& bases() const { return bases_; }
  const std::vector<FileRow>& files() const { return files_; }
  const std::vector<FileRow>& files_by_key() const { return by_key_; }
  uint32_t bucket_count() const {
    return bases_.empty() ? 0 : static_cast<uint32_t>(bases_.size() - 1);
  }
  uint64_t total_rows() const { return bases_.empty() ? 0 : bases_.back(); }
  // The row of the file keyed `key` (the first in row order), or null.
  const FileRow* file_with_key(uint64_t key) const;

  // By binary search over the file table.
  std::optional<NodeRef> locate(uint32_t row) const;
  // Through the dense table, built once on first use (thread-safe).
  std::optional<NodeRef> locate_bulk(uint32_t row) const;
  const std::vector<NodeRef>& dense_table() const;

 private:
  struct Dense {
    std::once_flag once;
    // Set once the table is built: lookups after that skip the once flag,
    // whose every call costs a thread-local setup.
    std::atomic<bool> ready{false};
    std::vector<NodeRef> table;
  };
  std::vector<uint64_t> bases_;
  std::vector<FileRow> files_;
  std::vector<FileRow> by_key_;
  std::unique_ptr<Dense> dense_ = std::make_unique<Dense>();
};

struct BucketBounds {
  std::vector<uint64_t> bounds;  // bucket_count + 1 entries
  std::vector<FileRow> files;    // in row order
  uint32_t bucket_count = 0;
};

// Gathers the bucket bounds of `rows` node rows from their File rows, met
// in row order: each File row opens the rows of its file, up to the next
// File row or the end. The rows must be in bucket-major canonical order.
class BucketBoundsBuilder {
 public:
  BucketBoundsBuilder(std::string_view root, uint64_t hint, uint64_t rows);
  // The File row `row` of `path`; fails when it falls in a bucket below
  // the previous file's.
  Result<Unit, IoError> add_file(uint64_t row, std::string_view path);
  BucketBounds finish() &&;

 private:
  std::string_view root_;
  uint64_t rows_ = 0;
  int64_t bucket_ = -1;
  BucketBounds out_;
};

// 16 for a hint up to 512, else the next power of two at or above
// ceil(hint / 512), clamped to 16..4096.
uint32_t bucket_count_for_hint(uint64_t hint);

// The slab file name of bucket `i`: decimal, zero-padded to four digits,
// then `ext` (".pseg", ".heap", ".bin").
std::string bucket_file_name(uint32_t i, std::string_view ext);

// True for "nodes/toc.bin" and "nodes/" + 1 to 5 digits + ".pseg"/".heap".
bool is_nodes_member(std::string_view name);

}  // namespace pelnar::kg
