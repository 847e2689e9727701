// Step 1 of the defs-changed surgery: the prior identity, the family carry,
// the shift of the edited blocks and the successor identity.
#include <algorithm>

#include "graph_splice/carry.h"
#include "graph_splice/defs_changed/surgery.h"
#include "trace/phase_trace.h"

namespace pelnar::graph_splice::defs_changed {

namespace {

IoError fail(const char* text) { return IoError::invalid_data(text); }

}  // namespace

Result<Surgery, IoError> surgery_identity(const std::string& staging, const std::string& prior_dir,
                                          const kg::Kg& prior, std::span<const SealGraph> seals,
                                          const DefsChangedPlan& plan) {
  // 1. The prior identity.
  auto prior_map = kg::NodeIdMap::from_dir(prior_dir);
  if (!prior_map || prior_map->bases().size() < 2) {
    return Err(fail("defs-changed: prior has no bucketed node store"));
  }

  // 2. The plan's shape.
  if (plan.unmoved.empty() || plan.files.empty()) return Err(fail("defs-changed: empty plan"));
  if (seals.size() != plan.unmoved.size()) {
    return Err(fail("defs-changed: seal set disagrees with the edited set"));
  }

  // 3. Every prior family file becomes a link in the staging directory.
  PELNAR_TRY(carry_families(prior_dir, staging, graph_families()));

  // 4-6. The blocks, in prior row order, with their successor starts. A seal
  // without a graph counts as no seal for its key.
  std::vector<SealInfo> infos;
  infos.reserve(seals.size());
  for (const SealGraph& s : seals) {
    SealInfo i;
    i.file_key = s.graph != nullptr ? s.file_key : ~s.file_key;
    i.row_count = s.graph != nullptr ? s.graph->node_count() : 0;
    infos.push_back(i);
  }
  PELNAR_TRY_ASSIGN(Shift shift, Shift::build(plan.unmoved, *prior_map, infos));

  // 7. Successor bucket starts: each prior start moves by the growth of the
  // blocks that end at or before it.
  std::vector<uint64_t> bases;
  bases.reserve(prior_map->bases().size());
  for (uint64_t s : prior_map->bases()) {
    bases.push_back(s + static_cast<uint64_t>(shift.delta_before(s)));
  }

  // 8. Successor file table, in prior table order.
  std::vector<kg::FileRow> files;
  files.reserve(prior_map->files().size());
  for (const kg::FileRow& f : prior_map->files()) {
    auto block = std::find_if(shift.blocks.begin(), shift.blocks.end(),
                              [&](const ShiftBlock& b) { return b.file_key == f.key; });
    if (block != shift.blocks.end()) {
      files.push_back({f.key, block->new_start, block->new_count});
      continue;
    }
    auto first = shift.translate(f.first);
    if (!first) return Err(fail("defs-changed: file table overlaps an edited block"));
    files.push_back({f.key, *first, f.count});
  }

  // 9. The successor map.
  kg::NodeIdMap successor = kg::NodeIdMap::from_parts(std::move(bases), std::move(files));

  // 10. Edited buckets, changed files and their successor rows.
  std::vector<uint32_t> edited;
  for (const ShiftBlock& b : shift.blocks) edited.push_back(b.bucket);
  std::sort(edited.begin(), edited.end());
  edited.erase(std::unique(edited.begin(), edited.end()), edited.end());

  std::vector<uint64_t> keys;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  keys.reserve(plan.files.size());
  ranges.reserve(plan.files.size());
  const auto& by_key = successor.files_by_key();
  for (const ChangedFilePlan& f : plan.files) {
    auto it = std::lower_bound(by_key.begin(), by_key.end(), f.file_key,
                               [](const kg::FileRow& r, uint64_t k) { return r.key < k; });
    if (it == by_key.end() || it->key != f.file_key) {
      return Err(fail("defs-changed: session file outside the universe"));
    }
    keys.push_back(f.file_key);
    ranges.emplace_back(it->first, it->first + it->count);
  }

  Surgery s{staging, prior_dir, prior, seals, plan, std::move(*prior_map), std::move(shift),
            std::move(successor), std::move(edited), std::move(keys), std::move(ranges),
            std::nullopt, {}, {}, {}};
  trace::phase_stamp("defs-changed surgery: identity ready");
  return s;
}

}  // namespace pelnar::graph_splice::defs_changed
