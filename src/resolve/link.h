// The link phase of a full build: side spills, symbol table, include roots,
// import bindings, include reachability, chunked resolution of the
// reference spill, reach.bin, similarity edges, request matching, seal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "families/dataflow.h"
#include "families/evidence.h"
#include "kg/kg.h"
#include "resolve/engine.h"
#include "resolve/intern.h"
#include "resolve/reference.h"
#include "resolve/resolver.h"
#include "resolve/side_spills.h"
#include "resolve/spill.h"
#include "similar/similar_pairs.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::kg {
class KgWriter;
}

namespace pelnar::resolve {

// The counters and note of request matching.
struct RequestReport {
  std::optional<std::string> note;
  uint64_t sites = 0;
  uint64_t linked = 0;
  uint64_t unmatched = 0;
  uint64_t ambiguous = 0;
  uint64_t fanout_capped = 0;
};

struct LinkResult {
  kg::Kg graph;
  families::evidence::PackedEvidence evidence;  // in resolution order (empty with `rows_final`)
  families::dataflow::PackedFlows flows;        // (empty with `rows_final`)
  std::vector<similar::SigRow> sig_rows;
  similar::SimilarReport similarity;
  std::optional<RequestReport> requests;
  ResolveStats stats;
  std::vector<uint8_t> reach_bytes;
};

// Called once the resolution is done, before the similarity and request
// edges are added and the graph is sealed, with the writer (its node rows
// are final: the seal does not move them) and the rows nothing later in
// the link reads: the evidence, held in memory or parked beside the
// reference spill and read back in resolution order by calling `evidence`,
// and the data-flow rows. It runs on the link's thread and must not keep
// the writer; it may keep the rest.
using RowsFinal = std::function<void(const kg::KgWriter& writer, families::evidence::PackedEvidenceSource evidence,
                                     families::dataflow::PackedFlows&& flows)>;

// Called once the similarity pairing is joined, before the graph is
// sealed, with the signature rows (final then); they are not read later in
// the link. It runs on the link's thread and may keep them.
using SigsFinal = std::function<void(std::vector<similar::SigRow>&& rows)>;

// The resident memory a full build keeps under.
inline constexpr uint64_t kBuildMemoryBudget = uint64_t{1} << 30;

// The engine's options and the pairing function used when the phase
// starts the pairing itself (test seams), and the hand-over of the final
// rows.
struct LinkOptions {
  EngineOptions engine;
  PairingFn pairing;
  // Set, the result's `evidence` and `flows` are left empty: the rows go
  // to this instead.
  RowsFinal rows_final;
  // Set, the result's `sig_rows` are left empty: the rows go to this
  // instead.
  SigsFinal sigs_final;
  // The evidence bytes kept in memory during the resolution; the rows past
  // them are parked in scratch files and read back after them. A quarter of
  // the 1 GiB a full build keeps under: a tree of some 20,000 files makes
  // about 160 MB of rows (32 bytes a row, 4 a member), held whole, which
  // saves writing them to fresh file pages beside the resolution and
  // reading them back; a larger tree parks the rows past it.
  uint64_t evidence_held_bytes = kBuildMemoryBudget / 4;
  // Rows are parked, whatever is held, once the process's resident set
  // reaches this (0: never): the resolution's end, where the held rows are
  // most, is where the build is largest, and the pairing thread still
  // grows beside it. Seven eighths of the budget.
  uint64_t evidence_resident_ceiling = kBuildMemoryBudget / 8 * 7;
};

// Never throws: an internal failure anywhere becomes an error carrying its
// text. The writer, the spill, the flow spill and the pairing handle are
// taken over; the reference spill file is deleted only on success.
Result<LinkResult, IoError> link_writer_spilled_with_flows(Interner& interner, kg::KgWriter&& writer,
                                                           RefSpill&& spill, const Resolver& resolver,
                                                           std::optional<FlowSpill> flows,
                                                           std::optional<PairingHandle> pairing,
                                                           const LinkOptions& options = {});

// Hands the allocator's free pages back to the system after large frees
// (util::return_free_memory).
void return_free_memory();

}  // namespace pelnar::resolve
