// Step 9: dataflow.bin with the unchanged files' rows renumbered by the
// shift law and the changed files' fresh rows, then reach.bin carried.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_set>
#include <vector>

#include "graph_splice/defs_changed/surgery.h"
#include "graph_splice/defs_changed/toc_rows.h"
#include "families/dataflow.h"
#include "families/file_io.h"
#include "families/node_map.h"
#include "trace/phase_trace.h"

namespace pelnar::graph_splice::defs_changed {

namespace {

IoError fail(const char* text) { return IoError::invalid_data(text); }

// Replaces whatever `to` is (a carried link included) by `from`'s file:
// a hard link, else a copy written beside it and renamed over it.
Result<Unit, IoError> carry_file(const std::string& from, const std::string& to) {
  families::remove_quietly(to);
  PELNAR_TRY(families::carry_file(from, to));
  return Unit{};
}

}  // namespace

Result<Unit, IoError> surgery_dataflow(Surgery& s) {
  const families::IdMapNodes prior_nodes(s.prior_map);
  const families::IdMapNodes successor_nodes(s.successor_map);
  auto flows = families::dataflow::PriorFlows::open(s.prior_dir, prior_nodes);
  if (!flows) return Err(fail("defs-changed: prior dataflow unreadable"));
  const std::unordered_set<uint64_t> changed(s.changed_keys.begin(), s.changed_keys.end());
  const uint64_t prior_total = s.prior_map.total_rows();
  const auto& bases = s.successor_map.bases();
  const uint32_t nb = s.successor_map.bucket_count();

  // The buckets holding changed files are rewritten. Every other slab is
  // carried: its rows address their nodes by bucket ordinal and by file key
  // and ordinal, which the shift does not move, except for a callee inside
  // an edited block. Such a callee must translate (as a rewritten row's
  // must); where it lands on another ordinal of its file, the bucket is
  // rewritten too.
  std::set<uint32_t> rewrite(s.edited_buckets.begin(), s.edited_buckets.end());
  for (const auto& range : s.changed_ranges) rewrite.insert(bucket_holding(bases, range.first));
  if (flows->bucketed()) {
    std::unordered_set<uint64_t> blocks;
    for (const ShiftBlock& b : s.shift.blocks) blocks.insert(b.file_key);
    for (uint32_t b = 0; b < nb; ++b) {
      if (rewrite.count(b)) continue;
      auto callees = flows->callees(b);
      if (!callees) return Err(fail("defs-changed: prior dataflow unreadable"));
      for (const families::NodeRef& c : *callees) {
        if (!blocks.count(c.key)) continue;
        const kg::FileRow* before = s.prior_map.file_with_key(c.key);
        const kg::FileRow* after = s.successor_map.file_with_key(c.key);
        if (before == nullptr || after == nullptr || c.ordinal >= before->count) {
          return Err(fail("defs-changed: dataflow row outside the universe"));
        }
        auto moved = s.shift.translate(before->first + c.ordinal);
        if (!moved) return Err(fail("defs-changed: a carried row targets the edited block"));
        if (*moved != after->first + c.ordinal) {
          rewrite.insert(b);
          break;
        }
      }
    }
  }
  auto rows_of = [&](uint32_t b) -> Result<std::vector<families::dataflow::DataflowRow>, IoError> {
    auto prior_rows = flows->bucket(b);
    if (!prior_rows) return Err(fail("defs-changed: prior dataflow unreadable"));
    std::vector<families::dataflow::DataflowRow> rows;
    rows.reserve(prior_rows->size());
    for (auto& r : *prior_rows) {
      auto owner = s.prior_map.locate(r.caller);
      // The other node must be a prior row too: past the prior rows the
      // shift law would hand back a row of some unrelated successor node.
      if (!owner || r.callee >= prior_total) {
        return Err(fail("defs-changed: dataflow row outside the universe"));
      }
      if (changed.count(owner->key)) continue;
      PELNAR_TRY_ASSIGN(r.caller, translate_u32(s.shift, r.caller));
      PELNAR_TRY_ASSIGN(r.callee, translate_u32(s.shift, r.callee));
      rows.push_back(std::move(r));
    }
    for (size_t i = 0; i < s.plan.files.size(); ++i) {
      if (bucket_holding(bases, s.changed_ranges[i].first) != b) continue;
      rows.insert(rows.end(), s.plan.files[i].dataflow.begin(), s.plan.files[i].dataflow.end());
    }
    return rows;
  };
  const std::vector<uint32_t> buckets(rewrite.begin(), rewrite.end());
  PELNAR_TRY(families::dataflow::save_successor(s.staging, s.prior_dir, *flows, successor_nodes, buckets, rows_of));

  const std::string prior_reach = s.prior_dir + "/reach.bin";
  struct stat st;
  if (::stat(prior_reach.c_str(), &st) == 0) {
    PELNAR_TRY(carry_file(prior_reach, s.staging + "/reach.bin"));
  }
  trace::phase_stamp("defs-changed surgery: dataflow done");
  return Unit{};
}

}  // namespace pelnar::graph_splice::defs_changed
