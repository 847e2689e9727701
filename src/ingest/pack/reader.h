// PackReader: an opened product pack, flat or bucketed, immutable after
// opening and shared between threads. It maps the pack's files read-only
// and finds the body of a source path by a 64-bit path key. It never
// reports errors: a damaged file falls back to the next way of reading the
// generation, and a generation without a readable pack opens as none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mem/mapped_store.h"
#include "util/recorded_read.h"

namespace pelnar::ingest::pack {

// Where one entry lives. The body is in the mapped store of `bucket`; the
// name is there too (name_source 1, records found by scanning) or in the
// index bytes (name_source 0, entries of products.idx or toc.bin).
struct Slot {
  uint64_t name_offset = 0;
  uint64_t body_offset = 0;
  uint32_t name_len = 0;
  uint32_t body_len = 0;
  uint16_t bucket = 0;
  uint8_t name_source = 0;
};

// One row of toc.bin.
struct BucketRow {
  uint32_t entries = 0;
  uint64_t file_len = 0;
  uint64_t digest = 0;
  friend bool operator==(const BucketRow&, const BucketRow&) = default;
};

// One entry of a bucket, as listed for carrying it.
struct BucketSlot {
  std::string name;
  uint64_t body_offset = 0;
  uint32_t body_len = 0;
  friend bool operator==(const BucketSlot&, const BucketSlot&) = default;
};

// The table hasher for keys that already are XXH3-64 values.
struct PrehashedId {
  size_t operator()(uint64_t key) const noexcept { return static_cast<size_t>(key); }
};

// The path key: XXH3-64 (seed 0) of the (normalised) path.
uint64_t path_key(std::string_view path);

namespace testing {
// Replaces path_key for tests of key collisions (null restores it).
void set_path_key_hook(uint64_t (*hook)(std::string_view));
}  // namespace testing

// What products.idx and products/toc.bin record of their lengths (the
// header, then the entries it counts), for util::read_recorded: the reader
// reads either no further, and takes one of another length (grown, cut)
// for a missing one.
util::MeasureLength idx_length();
util::MeasureLength toc_length();

// The bucket rows of a toc.bin image or file; none when its magic, version,
// bucket count or length is wrong.
std::optional<std::vector<BucketRow>> parse_toc_rows(std::span<const uint8_t> toc);
std::optional<std::vector<BucketRow>> read_toc_rows(const std::string& path);

class PackReader {
 public:
  // Opens the pack of generation directory `dir`: the bucketed layout
  // through toc.bin, else by scanning products/, else the flat layout.
  static std::shared_ptr<const PackReader> open_rooted(const std::string& dir, std::string_view root);
  // Opens the pack as open_rooted does for a build that must not reuse
  // damaged products: every bucket whose bytes do not digest to its row of
  // toc.bin loses its entries, and its row becomes one no file matches (the
  // writer never carries it). None for a pack without a table of contents
  // (nothing records the digests to check it against).
  static std::shared_ptr<const PackReader> open_verified(const std::string& dir, std::string_view root);

  const Slot* lookup(std::string_view path) const;
  std::optional<std::span<const uint8_t>> get(std::string_view path) const;
  // Every entry of bucket `b`, sorted by name bytes.
  std::vector<BucketSlot> bucket_slots(uint32_t b) const;
  // bucket_slots of every bucket below `count` in one pass over the entries.
  std::vector<std::vector<BucketSlot>> slots_by_bucket(uint32_t count) const;
  // A shared read-only map of the whole file, or null on any failure.
  static mem::SharedStore map_store(const std::string& path);

  // The name of a slot (empty when its bounds lie outside its source) and
  // the bytes of a bucket's store (empty when there is none).
  std::string_view slot_name(const Slot& s) const;
  std::span<const uint8_t> store_bytes(uint16_t bucket) const;
  // The body of a slot when its range lies within its store.
  std::optional<std::span<const uint8_t>> slot_body(const Slot& s) const;

  bool bucketed() const { return bucketed_; }
  const std::optional<std::vector<BucketRow>>& rows() const { return rows_; }
  const std::string& dir() const { return dir_; }
  const std::string& root() const { return root_; }
  size_t entry_count() const { return map_.size() + overflow_.size(); }
  size_t overflow_count() const { return overflow_.size(); }

  // The path as the reader keys it: tree-relative when bucketed.
  std::string normalise(std::string_view path) const;

  PackReader(const PackReader&) = delete;
  PackReader& operator=(const PackReader&) = delete;

 private:
  PackReader() = default;
  bool open_toc();
  bool open_bucket_scan();
  bool open_flat();
  // Adds the records of one mapped file from `start` (a later record of the
  // same path replaces the earlier one).
  void scan_records(const mem::SharedStore& store, uint16_t bucket, uint64_t start);
  void insert_compared(uint64_t key, const Slot& slot);
  void insert_blind(uint64_t key, const Slot& slot);
  void reset_entries();
  void drop_bucket(uint16_t bucket);

  std::vector<mem::SharedStore> stores_;
  std::string dir_;
  std::vector<uint8_t> index_;
  std::string root_;
  bool bucketed_ = false;
  std::optional<std::vector<BucketRow>> rows_;
  std::unordered_map<uint64_t, Slot, PrehashedId> map_;
  std::vector<std::pair<uint64_t, Slot>> overflow_;
};

}  // namespace pelnar::ingest::pack
