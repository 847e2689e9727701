// The `usage` family: for every referenced name, the files that reference
// it. A row is (u32 name hash, u64 file key); the bucket of a row is
// name hash AND (bucket count - 1). Slab "<bucket>.idx": header "PUSG",
// version 1, bucket number, rows; then 12-byte rows (u32 name hash, u64 file
// key) ascending and without duplicates. Table of contents "PUST" v1.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "families/store.h"
#include "mem/mapped_store.h"

namespace pelnar::families::usagestore {

using TocRow = families::TocRow;

struct Toc {
  // The rows of the `usage/toc.bin` at `path`, or none on any fault.
  static std::optional<std::vector<TocRow>> load(const std::string& path) {
    return load_toc(kUsageFamily, path);
  }
};

// True for "usage/toc.bin" and "usage/" + one to five digits + ".idx".
inline bool is_usage_member(std::string_view name) { return is_member(kUsageFamily, name); }

inline constexpr size_t kRowLen = 12;

struct UsagePair {
  uint32_t name_hash = 0;
  uint64_t file_key = 0;
  friend auto operator<=>(const UsagePair&, const UsagePair&) = default;
};

inline uint32_t bucket_of(uint32_t name_hash, uint32_t bucket_count) {
  return name_hash & (bucket_count - 1);
}

// One bucket's slab: its bytes, rows and XXH3-64.
struct Built {
  std::vector<uint8_t> bytes;
  uint64_t rows = 0;
  uint64_t hash = 0;
};

// Encodes one slab of pairs already in order.
Built build_slab(uint32_t bucket, std::span<const UsagePair> pairs);

// Saves the family: sorts by (bucket, name hash, file key), drops repeated
// pairs and writes one slab per bucket, carrying unchanged slabs of
// `prior_dir` by hard link.
Result<SaveStats, IoError> save(const std::string& gen_dir, std::vector<UsagePair> rows,
                                uint32_t bucket_count, const std::string* prior_dir = nullptr);

// `save` of rows already grouped by bucket: bucket b's rows are
// rows[start[b], start[b + 1]) (`start` has bucket_count + 1 entries), in
// any order and with repeats.
Result<SaveStats, IoError> save_grouped(const std::string& gen_dir, std::vector<UsagePair> rows,
                                        std::vector<size_t> start, uint32_t bucket_count,
                                        const std::string* prior_dir = nullptr);

// Writes the family of `new_dir` as the family of `prior_dir` minus
// `removals` plus `additions` (ascending, distinct). Buckets neither list
// reaches, and buckets whose merged slab hashes like the prior one, are
// carried (hard link, else copy; nothing when `usage` already exists in
// `new_dir`); the table of contents is patched from the prior bytes.
Result<SaveStats, IoError> apply_delta(const std::string& new_dir, const std::string& prior_dir,
                                       uint32_t bucket_count,
                                       const std::vector<UsagePair>& removals,
                                       const std::vector<UsagePair>& additions);

// One bucket of an opened family: absent (no rows, not mapped) or a mapped
// slab with its row count.
struct Slab {
  std::shared_ptr<const mem::MappedStore> map;
  uint64_t rows = 0;

  bool present() const { return map != nullptr; }
  UsagePair row(uint64_t i) const;
};

class UsageStore {
 public:
  // The family of `gen_dir`, checked slab by slab against its table of
  // contents; none when missing, of another version, or inconsistent.
  static std::optional<UsageStore> open(const std::string& gen_dir);

  uint32_t bucket_count() const { return static_cast<uint32_t>(slabs_.size()); }
  const Slab& slab(uint32_t bucket) const { return slabs_[bucket]; }
  // The rows of one bucket, in slab order.
  std::vector<UsagePair> rows_of_bucket(uint32_t bucket) const;
  // The file keys stored with `name_hash`, ascending.
  std::vector<uint64_t> files_of(uint32_t name_hash) const;

 private:
  std::vector<Slab> slabs_;
};

}  // namespace pelnar::families::usagestore
