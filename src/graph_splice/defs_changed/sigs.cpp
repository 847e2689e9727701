// Step 8: the sigs family of the successor, written whole from the plan's
// rows against the successor numbering. Slabs address definitions by file
// key and ordinal, so buckets whose rows did not change keep their links.
#include "graph_splice/defs_changed/surgery.h"
#include "families/node_map.h"
#include "families/sigstore.h"
#include "trace/phase_trace.h"

namespace pelnar::graph_splice::defs_changed {

Result<Unit, IoError> surgery_sigs(Surgery& s) {
  const families::IdMapNodes nodes(s.successor_map);
  PELNAR_TRY(families::sigstore::save_sigs(s.staging, s.plan.sig_rows, nodes, &s.prior_dir));
  trace::phase_stamp("defs-changed surgery: sigs done");
  return Unit{};
}

}  // namespace pelnar::graph_splice::defs_changed
