// The defs-changed surgery's entry. Step 1 builds the context and step 2
// the component sizes; the later steps write disjoint families, so they run
// side by side as six chains (nodes; evidence then usage; edges then the
// graph cache; sigs; data flow; names), each step writing its own phase
// line. The failure of the earliest step in the fixed order is returned for
// the caller to decline with.
#include "graph_splice/defs_changed/surgery.h"
#include "util/out_of_memory.h"

#include <oneapi/tbb/task_group.h>

#include <array>
#include <exception>
#include <optional>

namespace pelnar::graph_splice::defs_changed {

namespace {

using StepResult = Result<Unit, IoError>;

// Runs `step` and turns an escaping exception into its failure.
template <class F>
StepResult guarded(F&& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return Err(IoError::other("defs-changed surgery: " + util::failure_text("compose", e.what())));
  } catch (...) {
    return Err(IoError::other("defs-changed surgery: " + util::failure_text("compose", "unknown exception")));
  }
}

}  // namespace

Result<Unit, IoError> compose_defs_changed(const std::string& staging, const std::string& prior_dir,
                                           const kg::Kg& prior, std::span<const SealGraph> seals,
                                           const DefsChangedPlan& plan) {
  PELNAR_TRY_ASSIGN(Surgery s, surgery_identity(staging, prior_dir, prior, seals, plan));
  PELNAR_TRY(surgery_scc(s));

  // Step order: nodes, evidence, edges, graph cache, usage, sigs, data
  // flow, names. A chain stops at its first failure; the steps it skips
  // keep no result.
  enum { kNodes, kEvidence, kEdges, kGraphCache, kUsage, kSigs, kDataflow, kNames, kSteps };
  std::array<std::optional<StepResult>, kSteps> results;
  auto run = [&](int step, auto&& body) {
    results[step] = guarded(body);
    return results[step]->ok();
  };
  tbb::task_group chains;
  chains.run([&] { run(kNodes, [&] { return surgery_nodes(s); }); });
  chains.run([&] {
    if (run(kEvidence, [&] { return surgery_evidence(s); })) run(kUsage, [&] { return surgery_usage(s); });
  });
  chains.run([&] {
    if (run(kEdges, [&] { return surgery_edges(s); })) run(kGraphCache, [&] { return surgery_graph_cache(s); });
  });
  chains.run([&] { run(kSigs, [&] { return surgery_sigs(s); }); });
  chains.run([&] { run(kDataflow, [&] { return surgery_dataflow(s); }); });
  run(kNames, [&] { return surgery_names(s); });
  chains.wait();
  for (auto& r : results) {
    if (r && !r->ok()) return std::move(*r);
  }
  return Unit{};
}

}  // namespace pelnar::graph_splice::defs_changed
