// The saver phase of a full build: once the graph is sealed, the evidence,
// data-flow and signature savers run on three threads while the calling
// thread writes reach.bin and saves the graph. Every thread is joined
// before the call returns; a saver that throws yields its panic text.
#pragma once

#include <cstdint>
#include <functional>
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

SaverResults run_savers(SaverInputs&& in, const SaverFaults& faults = {});

}  // namespace pelnar::ingest
