// Chunked parallel resolution of the reference spill: W workers each take
// the next chunk of 8,192 records, read it at its place in the spill and
// resolve it independently, and the calling thread applies the results
// strictly in chunk order, so the outcome does not depend on W or on
// timing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "families/dataflow.h"
#include "families/evidence.h"
#include "graph/edge_type.h"
#include "resolve/args.h"
#include "resolve/candidate_index.h"
#include "resolve/intern.h"
#include "resolve/reach.h"
#include "resolve/reference.h"
#include "resolve/resolver.h"
#include "resolve/spill.h"
#include "resolve/table.h"
#include "util/assert.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::kg {
class KgWriter;
}

namespace pelnar::resolve {

inline constexpr uint64_t kChunkRecords = 8192;

// Chunks of the raw spill of kChunkRecords records each (the last one
// shorter), each read at its place in the file.
class RefSpillRawChunks {
 public:
  static Result<RefSpillRawChunks, IoError> open(const std::string& path, uint64_t count);
  RefSpillRawChunks(RefSpillRawChunks&& o) noexcept;
  RefSpillRawChunks& operator=(RefSpillRawChunks&&) = delete;
  ~RefSpillRawChunks();

  uint64_t chunk_count() const { return (count_ + kChunkRecords - 1) / kChunkRecords; }
  // Chunk `index`'s bytes into `out`, read at the chunk's place, so threads
  // may read chunks side by side; a file too short for the chunk fails with
  // "failed to fill whole buffer".
  Result<Unit, IoError> read_chunk(uint64_t index, std::vector<uint8_t>& out) const;

 private:
  RefSpillRawChunks(int fd, uint64_t count) : fd_(fd), count_(count) {}

  int fd_ = -1;
  uint64_t count_ = 0;
};

struct LinkedEdge {
  uint32_t source = 0;
  uint32_t target = 0;
  uint16_t word = 0;
  friend bool operator==(const LinkedEdge&, const LinkedEdge&) = default;
};

struct LinkedFlow {
  size_t edge = 0;
  uint64_t caller = 0;
  uint64_t callee = 0;
  uint8_t confidence = 0;
  std::vector<families::dataflow::DataflowRow> rows;
};

struct LinkedChunk {
  std::vector<LinkedEdge> edges;
  std::vector<LinkedFlow> flows;
  std::vector<families::evidence::EvidenceRow> evidence;
  // With a packing context, the flows' rows and the evidence are here
  // instead, packed in chunk order (the flows keep no rows); `unpacked`
  // tells that an evidence row did not pack and was left out.
  families::dataflow::PackedFlows packed_flows;
  families::evidence::PackedEvidence packed_evidence;
  bool unpacked = false;
};

// What every worker reads; only the interner may grow during a run.
struct LinkContext {
  Interner& interner;
  const SymbolTable& table;
  const ChainReturns* chain = nullptr;
  const IncludeReach* reach = nullptr;
  const ArgJoin& args;
  const ParamTable& params;
  // The workers pack each chunk's data-flow rows and evidence, so the
  // applier, which runs alone, only appends them.
  bool pack = false;
  // The groups of the table's long candidate lists, if built.
  const CandidateIndex* index = nullptr;
  // When set, `args` and `params` may still be loading while the workers
  // resolve: a worker calls this before it first reads them. It waits until
  // they are loaded and tells whether they loaded whole; when they did not,
  // the chunk is left without edges, flows or evidence (the caller answers
  // the failed load instead of the resolution).
  std::function<bool()> await_side = nullptr;
};

// Test seams of the engine.
struct EngineOptions {
  size_t workers = 0;  // 0: the online processors (1 when unknown)
  // Called by a worker just before / just after it sends chunk `index`.
  std::function<void(uint64_t index)> before_send;
  std::function<void(uint64_t index)> after_send;
};

// The online processor count, 1 when unknown.
size_t online_processors();

// Turns one chunk's resolution into its graph edges, flows and evidence.
LinkedChunk make_linked_chunk(const LinkContext& cx, ChunkResolution&& res);

// The (caller, callee) pairs that already have their data_flows edge: an
// open-addressed table of the pairs themselves, probed linearly, so the
// applier (which runs alone) looks a pair up with one or two cache misses
// instead of walking a chain of allocated nodes.
class FlowPairs {
 public:
  // Adds the pair; whether it was new.
  bool insert(uint64_t caller, uint64_t callee) {
    if (caller == kEmpty && callee == kEmpty) return !std::exchange(has_empty_key_, true);
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot_of(caller, callee) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.caller == caller && s.callee == callee) return false;
      if (s.caller == kEmpty && s.callee == kEmpty) {
        s = Slot{caller, callee};
        ++size_;
        return true;
      }
    }
  }
  size_t size() const { return size_ + (has_empty_key_ ? 1 : 0); }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  struct Slot {
    uint64_t caller = kEmpty;
    uint64_t callee = kEmpty;
  };
  static size_t slot_of(uint64_t caller, uint64_t callee) {
    uint64_t h = caller * 0x9E3779B97F4A7C15ull ^ callee;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return static_cast<size_t>(h);
  }
  void grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 1024 : 2 * slots_.size()));
    const size_t mask = slots_.size() - 1;
    for (const Slot& o : old) {
      if (o.caller == kEmpty && o.callee == kEmpty) continue;
      size_t i = slot_of(o.caller, o.callee) & mask;
      while (!(slots_[i].caller == kEmpty && slots_[i].callee == kEmpty)) i = (i + 1) & mask;
      slots_[i] = o;
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  bool has_empty_key_ = false;
};

// Applies one linked chunk in order: every edge goes to `add_edge`, a call
// edge with argument rows is directly followed by a data_flows edge (type
// 10) when its (caller, callee) pair is new to `pairs`; the rows go to
// `flows` in either case and the chunk's evidence to `evidence`.
// `Flows` takes rows by `push_back(DataflowRow&&)`.
template <class AddEdge, class Flows>
void apply_linked_chunk(LinkedChunk&& chunk, FlowPairs& pairs, AddEdge&& add_edge, Flows& flows,
                        std::vector<families::evidence::EvidenceRow>& evidence) {
  size_t emitted = 0;
  for (LinkedFlow& f : chunk.flows) {
    PELNAR_ASSERT(f.edge < chunk.edges.size() && f.edge >= emitted, "flow edge positions ascend inside the chunk");
    for (; emitted <= f.edge; ++emitted) {
      const LinkedEdge& e = chunk.edges[emitted];
      add_edge(e.source, e.target, e.word);
    }
    if (pairs.insert(f.caller, f.callee))
      add_edge(static_cast<uint32_t>(f.caller), static_cast<uint32_t>(f.callee),
               graph::edge_word(graph::EdgeType::DataFlows, f.confidence));
    for (auto& r : f.rows) flows.push_back(std::move(r));
  }
  for (; emitted < chunk.edges.size(); ++emitted) {
    const LinkedEdge& e = chunk.edges[emitted];
    add_edge(e.source, e.target, e.word);
  }
  evidence.insert(evidence.end(), chunk.evidence.begin(), chunk.evidence.end());
}

// Runs the workers, each reading the chunks it takes, and the applier over
// `chunks`. Returns the error of the first chunk that could not be read
// (the chunks before it are applied), or success; a worker that ends
// abnormally is reported, once all threads have ended, as "a scoped thread
// panicked". `apply` runs on the calling thread in chunk order.
Result<Unit, IoError> resolve_chunks_into(RefSpillRawChunks& chunks, const LinkContext& cx,
                                          const std::function<void(LinkedChunk&&)>& apply, ResolveStats& total,
                                          const EngineOptions& options = {});

// Opens the spill and resolves it into the writer: resolution and data-flow
// edges, evidence and data-flow rows, counters.
Result<Unit, IoError> link_resolve(const RefSpill& spill, const LinkContext& cx, kg::KgWriter& writer,
                                   std::vector<families::evidence::EvidenceRow>& evidence,
                                   std::vector<families::dataflow::DataflowRow>& flows, ResolveStats& total,
                                   const EngineOptions& options = {});

}  // namespace pelnar::resolve
