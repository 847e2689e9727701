// Step 7: the usage family by delta. The changed files' prior evidence
// (collected by the evidence step) names the pairs that go; their fresh
// evidence the pairs that come. Buckets the delta does not reach stay the
// links the family carry made.
#include <algorithm>
#include <vector>

#include "graph_splice/defs_changed/surgery.h"
#include "families/usagestore.h"
#include "trace/phase_trace.h"

namespace pelnar::graph_splice::defs_changed {

Result<Unit, IoError> surgery_usage(Surgery& s) {
  using families::usagestore::UsagePair;
  std::vector<UsagePair> removed;
  for (const auto& [key, rows] : s.changed_prior_evidence) {
    for (const auto& r : rows) removed.push_back({r.name_hash, key});
  }
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());

  std::vector<UsagePair> added;
  for (const ChangedFilePlan& f : s.plan.files) {
    for (const auto& r : f.evidence) added.push_back({r.name_hash, f.file_key});
  }
  std::sort(added.begin(), added.end());
  added.erase(std::unique(added.begin(), added.end()), added.end());

  PELNAR_TRY(families::usagestore::apply_delta(s.staging, s.prior_dir, s.prior_map.bucket_count(),
                                               removed, added));
  trace::phase_stamp("defs-changed surgery: usage done");
  return Unit{};
}

}  // namespace pelnar::graph_splice::defs_changed
