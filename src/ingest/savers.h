// The saver phase of a full build: the evidence, data-flow and signature
// savers run on three threads while the calling thread writes reach.bin and
// saves the graph (the first two may start before the graph is sealed). Every thread is joined
// before the call returns; a saver that throws yields its panic text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "families/dataflow.h"
#include "families/evidence.h"
#include "families/node_map.h"
#include "kg/kg.h"
#include "similar/similar_pairs.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::ingest {

inline constexpr std::string_view kEvidenceSaverPanicked = "evidence saver panicked";
inline constexpr std::string_view kDataflowSaverPanicked = "dataflow saver panicked";
inline constexpr std::string_view kSigsSaverPanicked = "sigs saver panicked";
inline constexpr std::string_view kSigIdTooLarge = "sig row node id exceeds the sealed id space";

struct SaverInputs {
  families::evidence::PackedEvidence evidence;
  families::dataflow::PackedFlows flows;
  std::vector<uint8_t> reach;  // the whole of reach.bin
  const families::NodeMap* nodes = nullptr;  // present exactly for a bucketed node store
  const std::string* prior_dir = nullptr;
  std::string out_dir;
  std::vector<similar::SigRow> sigs;
  const kg::Kg* graph = nullptr;
  kg::SegmentLayout layout;
};

// Test seams run first inside each saver thread.
struct SaverFaults {
  std::function<void()> evidence;
  std::function<void()> dataflow;
  std::function<void()> sigs;
};

struct SaverResults {
  Result<Unit, IoError> evidence = Unit{};
  Result<Unit, IoError> dataflow = Unit{};
  Result<Unit, IoError> sigs = Unit{};
  Result<Unit, IoError> reach = Unit{};
  Result<Unit, IoError> graph = Unit{};
  // The first error in the order above, or success.
  Result<Unit, IoError> first_error() const;
};

// The evidence and data-flow savers on their own: they need only their rows
// and the node map, so a build starts them as soon as those are final and
// saves the rest once the graph is sealed. Each runs on a thread of its
// own; `join` (or the destructor) waits for both.
class RowSavers {
 public:
  // `nodes`, `prior_dir` and `faults` are kept by reference and must
  // outlive the savers.
  RowSavers(families::evidence::PackedEvidenceSource evidence, families::dataflow::PackedFlows flows,
            const families::NodeMap* nodes, const std::string* prior_dir, std::string out_dir,
            const SaverFaults& faults);
  ~RowSavers();
  RowSavers(const RowSavers&) = delete;
  RowSavers& operator=(const RowSavers&) = delete;

  // Starts the signature saver on a thread of its own (at most once), so
  // it runs before the graph is sealed.
  void start_sigs(std::vector<similar::SigRow> rows);
  bool sigs_started() const;

  // Fills `out.evidence` and `out.dataflow`, and `out.sigs` once the
  // signature saver was started here.
  void join(SaverResults& out);

 private:
  struct Threads;
  std::unique_ptr<Threads> threads_;
};

// Every saver, the evidence and data-flow ones included, run from `in`.
SaverResults run_savers(SaverInputs&& in, const SaverFaults& faults = {});

// The savers other than the evidence and data-flow ones (and the signature
// one, when `rows` started it), run from `in` (whose evidence and
// data-flow rows are not read), then `rows` joined.
SaverResults run_savers(SaverInputs&& in, RowSavers& rows);

}  // namespace pelnar::ingest
