// Step 10: names.idx of the successor. The prior pairs outside the edited
// blocks are renumbered by the shift law; the edited files' pairs come
// from their seals, whose names are the only ones hashed.
#include <algorithm>
#include <utility>
#include <vector>

#include "graph_splice/defs_changed/surgery.h"
#include "kg/names_index.h"
#include "trace/phase_trace.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::graph_splice::defs_changed {

namespace {

IoError fail(const char* text) { return IoError::invalid_data(text); }

}  // namespace

Result<Unit, IoError> surgery_names(Surgery& s) {
  const auto& index = s.prior.names_index();
  if (!index) return Err(fail("defs-changed: prior generation has no name index"));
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
