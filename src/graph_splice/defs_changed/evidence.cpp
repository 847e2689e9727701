// Step 4 of the defs-changed surgery: the evidence buckets holding changed
// files are rebuilt from the prior rows of unchanged files (renumbered by
// the shift) and the changed files' fresh rows; other buckets stay linked.
#include <set>
#include <unordered_set>

#include "graph_splice/defs_changed/surgery.h"
#include "graph_splice/defs_changed/toc_rows.h"
#include "families/evidence.h"
#include "families/evidence_store.h"
#include "families/file_io.h"
#include "families/node_map.h"
#include "families/store.h"
#include "trace/phase_trace.h"
#include "util/assert.h"

namespace pelnar::graph_splice::defs_changed {

namespace {

using families::evidence::EvidenceRow;

constexpr uint32_t kNone = families::kNoNodeId;

// A node reference of a carried row: all ones stays, a row of the prior
// universe moves by the shift.
Result<uint32_t, IoError> carry_ref(const Surgery& s, uint32_t row) {
  if (row == kNone) return row;
  if (row >= s.prior_map.total_rows()) {
    return Err(surgery_fail("defs-changed: evidence row outside the universe"));
  }
  return translate_u32(s.shift, row);
}

}  // namespace

Result<Unit, IoError> surgery_evidence(Surgery& s) {
  auto store = families::evidence::EvidenceStore::open(s.prior_dir);
  // A flat store has no buckets to edit: its rows would be lost.
  if (!store || !store->bucketed()) {
    return Err(surgery_fail("defs-changed: prior evidence unreadable"));
  }
  const auto& bases = s.successor_map.bases();
  const auto& prior_bases = s.prior_map.bases();
  const uint32_t nb = s.successor_map.bucket_count();
  if (nb == 0 || prior_bases.size() != bases.size()) {
    return Err(surgery_fail("defs-changed: prior evidence unreadable"));
  }
  PELNAR_ASSERT(s.changed_ranges.size() == s.plan.files.size(), "one changed range per plan file");
  std::set<uint32_t> touched;
  for (const auto& range : s.changed_ranges) touched.insert(bucket_holding(bases, range.first));
  auto toc = families::read_whole_file(s.prior_dir + "/evidence/toc.bin", families::kTocMaxBytes);
  if (!toc) return Err(surgery_fail("defs-changed: prior evidence TOC unreadable"));
  const std::unordered_set<uint64_t> changed(s.changed_keys.begin(), s.changed_keys.end());
  const families::IdMapNodes successor(s.successor_map);

  for (uint32_t b : touched) {
    std::vector<EvidenceRow> rows;
    for (EvidenceRow& r : store->rows_of_bucket(b)) {
      if (r.source < prior_bases[b] || r.source >= prior_bases[b + 1]) {
        return Err(surgery_fail("defs-changed: evidence row outside the universe"));
      }
      auto where = s.prior_map.locate(r.source);
      if (!where) return Err(surgery_fail("defs-changed: evidence row outside the universe"));
      if (changed.count(where->key)) {
        s.changed_prior_evidence[where->key].push_back(r);
        continue;
      }
      PELNAR_TRY_ASSIGN(r.source, carry_ref(s, r.source));
      PELNAR_TRY_ASSIGN(r.target, carry_ref(s, r.target));
      for (uint8_t k = 0; k < r.member_count && k < families::evidence::kMaxMembers; ++k) {
        PELNAR_TRY_ASSIGN(r.members[k], carry_ref(s, r.members[k]));
      }
      rows.push_back(r);
    }
    for (size_t i = 0; i < s.plan.files.size(); ++i) {
      if (bucket_holding(bases, s.changed_ranges[i].first) != b) continue;
      const auto& fresh = s.plan.files[i].evidence;
      rows.insert(rows.end(), fresh.begin(), fresh.end());
    }
    // Readers binary-search a slab by source: the order a full save writes.
    families::evidence::sort_canonical(rows);
    PELNAR_TRY_ASSIGN(auto slab, families::evidence::build_slab(b, bases[b], rows, successor));
    PELNAR_TRY(families::write_via_tmp(
        families::slab_path(s.staging, families::kEvidenceFamily, b), slab.bytes));
    const size_t at = 20 + 32 * size_t{b};
    PELNAR_TRY(patch_bucket_count(*toc, at, 32, slab.rows, "defs-changed: evidence TOC too short",
                                  "defs-changed: evidence TOC total disagrees with its buckets"));
    util::store_le<uint64_t>(toc->data() + at + 8, slab.members);
    util::store_le<uint64_t>(toc->data() + at + 16, slab.bytes.size());
    util::store_le<uint64_t>(toc->data() + at + 24, slab.hash);
  }
  PELNAR_TRY(families::write_via_tmp(s.staging + "/evidence/toc.bin", *toc));
  trace::phase_stamp("defs-changed surgery: evidence done");
  return Unit{};
}

}  // namespace pelnar::graph_splice::defs_changed
