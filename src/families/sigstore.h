// The `sigs` family: the similarity sketch of every signed definition of a
// generation, grouped by the node bucket of the definition. Slab
// "<bucket>.bin": header "PSGS", version 2, bucket number, rows; then
// 80-byte rows (u64 file key, u32 ordinal, u32 shingles, 64 sketch bytes)
// ascending by (file key, ordinal, shingles, sketch bytes). Table of contents
// "PSGT" v2.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "families/node_map.h"
#include "families/store.h"
#include "mem/mapped_store.h"

namespace pelnar::families::sigstore {

using TocRow = families::TocRow;

struct Toc {
  // The rows of the `sigs/toc.bin` at `path`, or none on any fault.
  static std::optional<std::vector<TocRow>> load(const std::string& path) {
    return load_toc(kSigsFamily, path);
  }
};

// True for "sigs/toc.bin" and "sigs/" + one to five digits + the slab extension.
inline bool is_sigs_member(std::string_view name) { return is_member(kSigsFamily, name); }

inline constexpr size_t kRowLen = 80;

// One signed definition as callers see it. The similarity layer's row has
// a 64-bit id; callers convert.
struct SigFamilyRow {
  std::array<uint8_t, 64> bytes{};
  uint32_t id = 0;
  uint32_t shingles = 0;
  friend bool operator==(const SigFamilyRow&, const SigFamilyRow&) = default;
};

// Saves the family of `gen_dir` from `rows`, bucketed by `nodes`. Unchanged
// buckets of `prior_dir` are hard-linked; when `sigs` already exists in
// `gen_dir` (its files carried beforehand) unchanged buckets are left as
// they are. Fails with "sigs family requires node bases", "sig row outside
// the node universe", "sig row below the id space" or an I/O error.
Result<SaveStats, IoError> save_sigs(const std::string& gen_dir, std::span<const SigFamilyRow> rows,
                                     const NodeMap& nodes, const std::string* prior_dir = nullptr);

class SigStore {
 public:
  // The family of `gen_dir`; none when missing, of another version, or
  // inconsistent with its table of contents. Maps present slabs with
  // sequential advice and reads only their headers.
  static std::optional<SigStore> open(const std::string& gen_dir);

  uint32_t bucket_count() const { return static_cast<uint32_t>(slabs_.size()); }
  // Whether bucket `b` has a mapped slab (empty buckets are not mapped).
  bool present(uint32_t b) const { return slabs_[b].map != nullptr; }
  uint64_t total_rows() const;

  // Every row, in bucket order and slab order within a bucket, with ids
  // from `nodes`; none when any stored row maps onto no node.
  std::optional<std::vector<SigFamilyRow>> rows(const NodeMap& nodes) const;

 private:
  struct Slab {
    std::shared_ptr<const mem::MappedStore> map;
    uint64_t rows = 0;
  };
  std::vector<Slab> slabs_;
};

}  // namespace pelnar::families::sigstore
