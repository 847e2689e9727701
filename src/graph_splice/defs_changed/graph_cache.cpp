// Step 6 of the defs-changed surgery: the adjacency cache of the successor.
// Its slabs name targets by file and ordinal, so the slab of every edge
// bucket the surgery carried stays valid and is kept; the slabs of the
// rewritten edge buckets were written beside them by step 5 (any it could
// not write is built here from its edge slab). A carried edge slab is
// only right while no edge of it targets a row of an edited block that
// moved: that is checked first, through the prior in-edges of those rows.
#include "graph_splice/defs_changed/surgery.h"
#include "graph_splice/defs_changed/toc_rows.h"
#include "families/graph_cache.h"
#include "trace/phase_trace.h"

namespace pelnar::graph_splice::defs_changed {

Result<Unit, IoError> surgery_graph_cache(Surgery& s) {
  const auto& bases = s.successor_map.bases();
  if (s.successor_map.total_rows() > 0xffffffffull) {
    return Err(surgery_fail("defs-changed: successor row beyond the row space"));
  }
  if (s.prior.node_count() != s.prior_map.total_rows()) {
    return Err(surgery_fail("defs-changed: prior graph disagrees with its node store"));
  }
  const graph::DirectedCsr& in = s.prior.graph().reverse();
  const uint64_t prior_rows = s.prior_map.total_rows();
  for (const ShiftBlock& b : s.shift.blocks) {
    for (uint64_t r = b.old_start; r < b.old_end && r < prior_rows; ++r) {
      if (s.shift.translate(r)) continue;
      for (uint32_t source : in.neighbours(static_cast<uint32_t>(r))) {
        if (s.shift.block_containing_old(source) != nullptr) continue;  // an edited file: rewritten
        auto moved = s.shift.translate(source);
        if (!moved || !s.rewritten_edges.count(bucket_holding(bases, *moved))) {
          return Err(surgery_fail("defs-changed: a non-dirty edge targets the edited block"));
        }
      }
    }
  }
  // Without a cache slab the successor's load reads that bucket from the
  // edge family.
  (void)families::graphcache::refresh(s.staging, s.successor_map, &s.prior_dir, nullptr, s.cache_rows);
  trace::phase_stamp("defs-changed surgery: graph cache done");
  return Unit{};
}

}  // namespace pelnar::graph_splice::defs_changed
