// The defs-changed surgery's entry: the ten steps in their fixed order, each
// writing its own phase line; the first failure ends the surgery and is
// returned for the caller to decline with.
#include "graph_splice/defs_changed/surgery.h"

namespace pelnar::graph_splice::defs_changed {

Result<Unit, IoError> compose_defs_changed(const std::string& staging, const std::string& prior_dir,
                                           const kg::Kg& prior, std::span<const SealGraph> seals,
                                           const DefsChangedPlan& plan) {
  PELNAR_TRY_ASSIGN(Surgery s, surgery_identity(staging, prior_dir, prior, seals, plan));
  PELNAR_TRY(surgery_scc(s));
  PELNAR_TRY(surgery_nodes(s));
  PELNAR_TRY(surgery_evidence(s));
  PELNAR_TRY(surgery_edges(s));
  PELNAR_TRY(surgery_graph_cache(s));
  PELNAR_TRY(surgery_usage(s));
  PELNAR_TRY(surgery_sigs(s));
  PELNAR_TRY(surgery_dataflow(s));
  PELNAR_TRY(surgery_names(s));
  return Unit{};
}

}  // namespace pelnar::graph_splice::defs_changed
