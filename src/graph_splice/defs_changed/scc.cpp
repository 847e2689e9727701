// Step 2 of the defs-changed surgery: the component sizes over calls edges,
// carried when every changed file's calls are its prior ones under the row
// map (the shift, and the moved rows to their new rows), recomputed
// otherwise. Under such a map the calls graph is the prior one renamed, so
// each mapped row keeps its size and a row nothing maps to has no calls.
#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "graph_splice/defs_changed/surgery.h"
#include "graph/edge_type.h"
#include "graph/graph.h"
#include "kg/scc.h"
#include "trace/phase_trace.h"

namespace pelnar::graph_splice::defs_changed {

namespace {

constexpr uint8_t kCalls = graph::EdgeType::Calls.code;  // the low byte of a call's edge word

IoError fail(const char* text) { return IoError::invalid_data(text); }

bool is_call(uint16_t word) { return static_cast<uint8_t>(word & 0xff) == kCalls; }

using EdgeSet = std::set<std::pair<uint64_t, uint64_t>>;

// True when `row` lies in one of `changed` (sorted by first row).
bool in_ranges(const std::vector<std::pair<uint64_t, uint64_t>>& changed, uint64_t row) {
  auto it = std::upper_bound(changed.begin(), changed.end(), row,
                             [](uint64_t r, const auto& c) { return r < c.first; });
  // Ranges may nest only when empty; look back over every range that
  // starts at or below the row.
  while (it != changed.begin()) {
    --it;
    if (row < it->second) return true;
    if (it->first == it->second) continue;
    return false;
  }
  return false;
}

// The prior file row of `key`, or none.
const kg::FileRow* prior_file(const kg::NodeIdMap& map, uint64_t key) {
  const auto& by_key = map.files_by_key();
  auto it = std::lower_bound(by_key.begin(), by_key.end(), key,
                             [](const kg::FileRow& r, uint64_t k) { return r.key < k; });
  return it != by_key.end() && it->key == key ? &*it : nullptr;
}

// True when the file's prior calls, translated (a moved row to its new
// row), are exactly its fresh ones.
bool calls_unchanged(const Surgery& s, const ChangedFilePlan& f) {
  const kg::FileRow* row = prior_file(s.prior_map, f.file_key);
  if (row == nullptr) return false;
  EdgeSet before;
  const uint64_t n = s.prior.node_count();
  for (uint64_t r = row->first; r < row->first + row->count && r < n; ++r) {
    auto targets = s.prior.graph_out_targets(static_cast<uint32_t>(r));
    auto words = s.prior.graph_out_edge_types(static_cast<uint32_t>(r));
    const size_t m = std::min(targets.size(), words.size());
    for (size_t k = 0; k < m; ++k) {
      if (!is_call(words[k])) continue;
      auto src = s.plan.moved.translate(s.shift, r);
      auto dst = s.plan.moved.translate(s.shift, targets[k]);
      if (!src || !dst) return false;
      before.emplace(*src, *dst);
    }
  }
  EdgeSet after;
  for (const PlanEdge& e : f.edges) {
    if (is_call(e.word)) after.emplace(e.source, e.target);
  }
  return before == after;
}

// True when a calls edge into a prior row of an edited block that has no
// place under the shift (a moved or removed definition) comes from a file
// outside the plan: that call is carried as it was and would name a stale
// row, so no component size can be trusted.
bool stale_call_into_block(const Surgery& s, const std::vector<std::pair<uint64_t, uint64_t>>& changed) {
  const graph::DirectedCsr& in = s.prior.graph().reverse();
  const uint64_t n = std::min<uint64_t>(s.prior.node_count(), in.node_count());
  for (const ShiftBlock& b : s.shift.blocks) {
    for (uint64_t r = b.old_start; r < b.old_end && r < n; ++r) {
      if (s.shift.translate(r)) continue;
      auto sources = in.neighbours(static_cast<uint32_t>(r));
      auto words = in.neighbour_words(static_cast<uint32_t>(r));
      for (size_t k = 0; k < sources.size() && k < words.size(); ++k) {
        if (!is_call(words[k]) || s.shift.block_containing_old(sources[k]) != nullptr) continue;
        auto from = s.shift.translate(sources[k]);
        if (!from || !in_ranges(changed, *from)) return true;
      }
    }
  }
  return false;
}

}  // namespace

Result<Unit, IoError> surgery_scc(Surgery& s) {
  s.scc.reset();
  // Changed ranges sorted by first row, to test successor rows against.
  std::vector<std::pair<uint64_t, uint64_t>> changed = s.changed_ranges;
  std::sort(changed.begin(), changed.end());
  if (stale_call_into_block(s, changed)) {
    return Err(fail("defs-changed: a non-dirty call targets the edited block"));
  }
  bool carried = true;
  for (const ChangedFilePlan& f : s.plan.files) {
    if (!calls_unchanged(s, f)) {
      carried = false;
      break;
    }
  }
  if (!carried) {
    const uint64_t total = s.successor_map.total_rows();
    if (total > 0xffffffffull) {
      return Err(fail("defs-changed: successor row beyond the row space"));
    }
    auto in_changed = [&](uint64_t row) { return in_ranges(changed, row); };
    graph::EdgeLog log;
    const uint64_t n = s.prior.node_count();
    for (uint64_t r = 0; r < n; ++r) {
      auto targets = s.prior.graph_out_targets(static_cast<uint32_t>(r));
      auto words = s.prior.graph_out_edge_types(static_cast<uint32_t>(r));
      const size_t m = std::min(targets.size(), words.size());
      if (m == 0) continue;
      auto src = s.shift.translate(r);
      if (!src || in_changed(*src)) continue;
      for (size_t k = 0; k < m; ++k) {
        if (!is_call(words[k])) continue;
        auto dst = s.shift.translate(targets[k]);
        if (!dst) return Err(fail("defs-changed: a non-dirty call targets the edited block"));
        if (*src > 0xffffffffull || *dst > 0xffffffffull) {
          return Err(fail("defs-changed: successor row beyond the row space"));
        }
        log.push(static_cast<uint32_t>(*src), static_cast<uint32_t>(*dst), words[k]);
      }
    }
    for (const ChangedFilePlan& f : s.plan.files) {
      for (const PlanEdge& e : f.edges) {
        if (is_call(e.word)) log.push(e.source, e.target, e.word);
      }
    }
    s.scc = kg::scc::scc_sizes(static_cast<uint32_t>(total), log);
  }
  if (carried) trace::phase_stamp("defs-changed surgery: scc carried");
  trace::phase_stamp("defs-changed surgery: scc done");
  return Unit{};
}

}  // namespace pelnar::graph_splice::defs_changed
