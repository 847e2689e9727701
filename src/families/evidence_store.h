// EvidenceStore: the evidence of one generation, read in whichever layout
// it was saved (the bucketed `evidence` family or the flat `evidence.bin`).
// Opening maps the files and checks headers and lengths only (each slab
// against its table-of-contents row); rows are decoded when asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "families/evidence.h"
#include "families/node_map.h"
#include "mem/mapped_store.h"
#include "util/result.h"

namespace pelnar::families::evidence {

// Builds the node map of a generation directory (from its node table of
// contents); null when it cannot.
using NodeMapLoader = std::function<std::shared_ptr<const NodeMap>(const std::string& gen_dir)>;

class EvidenceStore {
 public:
  // Bucketed when `evidence/toc.bin` is a regular file (the node map then
  // comes from `load_nodes` and must have one bucket per TOC row), else
  // flat. None on any missing file, failed mapping, wrong magic, version,
  // bucket number, count or length.
  static std::optional<EvidenceStore> open(const std::string& gen_dir,
                                           const NodeMapLoader& load_nodes);
  // The same, telling an absent family (none: neither an `evidence`
  // directory nor `evidence.bin`) from a damaged one, whose defect is
  // described naming its file.
  static Result<std::optional<EvidenceStore>, std::string> open_checked(const std::string& gen_dir,
                                                                        const NodeMapLoader& load_nodes);
  // The same, with the node map built from `gen_dir`'s node table of
  // contents.
  static std::optional<EvidenceStore> open(const std::string& gen_dir);

  bool bucketed() const { return flat_ == nullptr; }
  uint64_t total_rows() const { return total_rows_; }
  uint32_t bucket_count() const { return static_cast<uint32_t>(slabs_.size()); }

  // The rows whose source is `source`, in slab (or file) order; empty for
  // an unknown source. Binary searches only, never a scan.
  std::vector<EvidenceRow> edges_from(uint32_t source) const;
  // Every row of one bucket in slab order; empty for a flat store, a
  // bucket beyond the family or an absent slab.
  std::vector<EvidenceRow> rows_of_bucket(uint32_t bucket) const;

 private:
  struct Slab {
    std::shared_ptr<const mem::MappedStore> map;  // null: absent
    uint64_t rows = 0;
    uint64_t members_at = 0;  // offset of the member section
    uint64_t members = 0;
  };

  EvidenceRow decode_slab_row(const Slab& s, uint64_t base, uint64_t i) const;
  EvidenceRow decode_flat_row(uint64_t i) const;
  uint32_t decode_ref(const uint8_t* p) const;

  std::shared_ptr<const NodeMap> nodes_;
  std::vector<Slab> slabs_;
  std::shared_ptr<const mem::MappedStore> flat_;
  uint64_t flat_pool_ = 0;
  uint64_t total_rows_ = 0;
};

}  // namespace pelnar::families::evidence
