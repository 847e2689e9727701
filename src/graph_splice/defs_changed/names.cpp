// Step 10: the names index of the successor. The prior pairs outside the
// edited blocks are renumbered by the shift law; the edited files' pairs
// come from their seals, whose names are the only ones hashed. A prior with
// the names family gets only the slabs of the buckets holding edited files
// rewritten (the others hold the same rows within their buckets); an older
// prior's whole names.idx is written again whole.
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "graph_splice/defs_changed/surgery.h"
#include "families/names_family.h"
#include "graph_splice/defs_changed/toc_rows.h"
#include "kg/names_index.h"
#include "trace/phase_trace.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::graph_splice::defs_changed {

namespace {

IoError fail(const char* text) { return IoError::invalid_data(text); }

// The slabs of the buckets holding edited blocks, each bucket's carried
// pairs moved within it and the seals' pairs added.
Result<Unit, IoError> names_by_bucket(Surgery& s, const kg::NamesIndex& index) {
  const auto& prior_bases = s.prior_map.bases();
  const auto& bases = s.successor_map.bases();
  if (index.slabs.size() != s.prior_map.bucket_count() || bases.size() != prior_bases.size()) {
    return Err(fail("defs-changed: prior name slabs disagree with the node store"));
  }
  std::map<uint32_t, std::vector<families::names::NamePair>> rebuilt;
  for (const ShiftBlock& b : s.shift.blocks) rebuilt[b.bucket];
  for (auto& [bucket, pairs] : rebuilt) {
    const kg::NamesSlab& slab = index.slabs[bucket];
    const uint64_t lo = bases[bucket], hi = bases[bucket + 1];
    auto local = [&](uint64_t row) -> Result<uint32_t, IoError> {
      if (row < lo || row >= hi) return Err(fail("defs-changed: a name row leaves its bucket"));
      return static_cast<uint32_t>(row - lo);
    };
    for (size_t i = 0; i < slab.keys.size(); ++i) {
      const uint64_t row = slab.base + slab.rows[i];
      if (row >= prior_bases[bucket + 1]) return Err(fail("defs-changed: prior name slab row outside its bucket"));
      if (s.shift.block_containing_old(row) != nullptr) continue;
      auto moved = s.shift.translate(row);
      if (!moved) return Err(fail("defs-changed: a carried row targets the edited block"));
      PELNAR_TRY_ASSIGN(uint32_t at, local(*moved));
      pairs.emplace_back(slab.keys[i], at);
    }
    for (const ShiftBlock& b : s.shift.blocks) {
      if (b.bucket != bucket) continue;
      if (b.seal >= s.seals.size() || s.seals[b.seal].graph == nullptr) {
        return Err(fail("defs-changed: edited file has no seal"));
      }
      const kg::Kg& graph = *s.seals[b.seal].graph;
      for (uint64_t i = 0; i < b.new_count; ++i) {
        if (auto name = graph.node_name(i)) {
          PELNAR_TRY_ASSIGN(uint32_t at, local(b.new_start + i));
          pairs.emplace_back(util::xxh3_64(*name), at);
        }
      }
    }
    std::sort(pairs.begin(), pairs.end());
  }
  trace::phase_stamp("defs-changed surgery: names sorted");
  PELNAR_TRY(families::names::save_buckets(s.staging, s.prior_dir, s.prior_map.bucket_count(), rebuilt));
  trace::phase_stamp("defs-changed surgery: names done");
  return Unit{};
}

}  // namespace

Result<Unit, IoError> surgery_names(Surgery& s) {
  const auto& index = s.prior.names_index();
  if (!index) return Err(fail("defs-changed: prior generation has no name index"));
  if (!index->slabs.empty()) return names_by_bucket(s, *index);
  const size_t entries = index->keys.size();
  if (index->values.size() != entries) {
    return Err(fail("defs-changed: prior name index columns disagree"));
  }
  uint64_t reserve = entries;
  for (const ShiftBlock& b : s.shift.blocks) {
    auto sum = util::checked_add(reserve, uint64_t{b.new_count});
    if (!sum) return Err(fail("defs-changed: name index beyond the row space"));
    reserve = *sum;
  }
  // The carried pairs keep their order: the shift keeps the order of the
  // rows outside the edited blocks, so each key's ids stay ascending.
  std::vector<std::pair<uint64_t, uint64_t>> carried;
  carried.reserve(static_cast<size_t>(entries));
  const uint64_t prior_total = s.prior.node_count();
  for (size_t i = 0; i < entries; ++i) {
    const uint64_t row = index->values[i];
    if (row >= prior_total) return Err(fail("defs-changed: prior name index row outside the universe"));
    if (s.shift.block_containing_old(row) != nullptr) continue;
    auto moved = s.shift.translate(row);
    if (!moved) return Err(fail("defs-changed: a carried row targets the edited block"));
    carried.emplace_back(index->keys[i], *moved);
  }
  if (!std::is_sorted(carried.begin(), carried.end())) {
    return Err(fail("defs-changed: prior name index out of order"));
  }
  std::vector<std::pair<uint64_t, uint64_t>> fresh;
  fresh.reserve(static_cast<size_t>(reserve - entries));
  for (const ShiftBlock& b : s.shift.blocks) {
    if (b.seal >= s.seals.size() || s.seals[b.seal].graph == nullptr) {
      return Err(fail("defs-changed: edited file has no seal"));
    }
    const kg::Kg& graph = *s.seals[b.seal].graph;
    for (uint64_t i = 0; i < b.new_count; ++i) {
      if (auto name = graph.node_name(i)) fresh.emplace_back(util::xxh3_64(*name), b.new_start + i);
    }
  }
  std::sort(fresh.begin(), fresh.end());
  std::vector<std::pair<uint64_t, uint64_t>> pairs(carried.size() + fresh.size());
  std::merge(carried.begin(), carried.end(), fresh.begin(), fresh.end(), pairs.begin());
  trace::phase_stamp("defs-changed surgery: names sorted");
  // The staging directory is synced when it is published.
  PELNAR_TRY(kg::write_names_index_pairs(s.staging, pairs, util::AtomicFileWriter::Sync::Staging));
  trace::phase_stamp("defs-changed surgery: names done");
  return Unit{};
}

}  // namespace pelnar::graph_splice::defs_changed
