// Step 9: dataflow.bin with the unchanged files' rows renumbered by the
// shift law and the changed files' fresh rows, then reach.bin carried.
#include <sys/stat.h>

#include <unordered_set>
#include <vector>

#include "graph_splice/defs_changed/surgery.h"
#include "families/dataflow.h"
#include "families/file_io.h"
#include "trace/phase_trace.h"

namespace pelnar::graph_splice::defs_changed {

namespace {

IoError fail(const char* text) { return IoError::invalid_data(text); }

// Replaces whatever `to` is (a carried link included) by `from`'s file:
// a hard link, else a copy written beside it and renamed over it.
Result<Unit, IoError> carry_file(const std::string& from, const std::string& to) {
  families::remove_quietly(to);
  if (families::hard_link(from, to)) return Unit{};
  const std::string tmp = to + ".tmp";
  families::remove_quietly(tmp);
  PELNAR_TRY(families::copy_file(from, tmp));
  return families::rename_file(tmp, to);
}

}  // namespace

Result<Unit, IoError> surgery_dataflow(Surgery& s) {
  auto prior_rows = families::dataflow::load_dataflow(s.prior_dir);
  if (!prior_rows) return Err(fail("defs-changed: prior dataflow unreadable"));
  const std::unordered_set<uint64_t> changed(s.changed_keys.begin(), s.changed_keys.end());
  const uint64_t prior_total = s.prior_map.total_rows();

  size_t fresh = 0;
  for (const ChangedFilePlan& f : s.plan.files) fresh += f.dataflow.size();
  std::vector<families::dataflow::DataflowRow> rows;
  rows.reserve(prior_rows->size() + fresh);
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
  prior_rows.reset();
  for (const ChangedFilePlan& f : s.plan.files) {
    rows.insert(rows.end(), f.dataflow.begin(), f.dataflow.end());
  }
  PELNAR_TRY(families::dataflow::save_dataflow(s.staging, std::move(rows)));

  const std::string prior_reach = s.prior_dir + "/reach.bin";
  struct stat st;
  if (::stat(prior_reach.c_str(), &st) == 0) {
    PELNAR_TRY(carry_file(prior_reach, s.staging + "/reach.bin"));
  }
  trace::phase_stamp("defs-changed surgery: dataflow done");
  return Unit{};
}

}  // namespace pelnar::graph_splice::defs_changed
