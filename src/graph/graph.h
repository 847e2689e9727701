// Compressed-sparse-row adjacency of the knowledge graph, forward (out-edges
// by source) and reverse (in-edges by target), each edge carrying its
// 16-bit edge word, and `graph.bin`, the file that caches a Graph so that a
// loaded generation need not rebuild it.
//
// graph.bin (little-endian): "HPGP", u32 version 1, u32 node count n, u32
// zero, u64 edge count m, then forward offsets and reverse offsets (u64 x
// (n + 1) each), forward targets and reverse sources (u32 x m each),
// forward and reverse edge words (u16 x m each): 40 + 16n + 12m bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mem/mapped_store.h"
#include "mem/pod_column.h"
#include "util/atomic_file.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::graph {

// Edges in the order they were appended: three parallel lists.
struct EdgeLog {
  std::vector<uint32_t> sources;
  std::vector<uint32_t> targets;
  std::vector<uint16_t> words;

  // Makes room for `count` more edges in all three lists.
  void reserve(size_t count) {
    sources.reserve(sources.size() + count);
    targets.reserve(targets.size() + count);
    words.reserve(words.size() + count);
  }
  void push(uint32_t source, uint32_t target, uint16_t word) {
    sources.push_back(source);
    targets.push_back(target);
    words.push_back(word);
  }
  // Appends every edge of `more`, in order; a large log's three lists side
  // by side.
  void append(const EdgeLog& more);
  size_t size() const { return sources.size(); }
};

struct DirectedCsr {
  mem::PodColumn<uint64_t> offsets;  // n + 1 values, offsets[n] == m
  mem::PodColumn<uint32_t> targets;  // m node ids
  mem::PodColumn<uint16_t> words;    // m edge words, parallel to targets

  // Entry j of the inputs becomes neighbour values[j] of node keys[j] with
  // word words_in[j]; within a node, neighbours keep input order. Linear in
  // n + m (a counting sort; a large one counts and places runs of the
  // entries side by side). Lists of different lengths or a key or value not
  // below n are refused before anything is placed.
  static Result<DirectedCsr, IoError> build(uint32_t n, std::span<const uint32_t> keys,
                                            std::span<const uint32_t> values,
                                            std::span<const uint16_t> words_in);
  // The reverse of `fwd`: each node's neighbours are the nodes with an edge
  // to it, in ascending order (edges of one node in `fwd`'s order). Equal to
  // `build` over fwd's edges listed node by node with keys and values
  // swapped, without listing them.
  static DirectedCsr reversed(const DirectedCsr& fwd);

  uint32_t node_count() const {
    return offsets.empty() ? 0 : static_cast<uint32_t>(offsets.size() - 1);
  }
  uint64_t edge_count() const { return targets.size(); }
  std::span<const uint32_t> neighbours(uint32_t node) const {
    return targets.as_span().subspan(offsets[node], offsets[node + 1] - offsets[node]);
  }
  std::span<const uint16_t> neighbour_words(uint32_t node) const {
    return words.as_span().subspan(offsets[node], offsets[node + 1] - offsets[node]);
  }
};

class Graph {
 public:
  Graph() = default;

  // Forward CSR keyed by source, reverse CSR keyed by target, built as a
  // fork-join pair on the shared pool. Refused when the lists differ in
  // length or an endpoint is not below n.
  static Result<Graph, IoError> from_parts(uint32_t n, std::span<const uint32_t> sources,
                                           std::span<const uint32_t> targets,
                                           std::span<const uint16_t> words);

  // A graph over n nodes from two adjacency structures built by the caller
  // (sealing lists each node's incoming edges by ascending source).
  static Graph from_csrs(uint32_t n, DirectedCsr forward, DirectedCsr reverse) {
    Graph g;
    g.node_count_ = n;
    g.forward_ = std::move(forward);
    g.reverse_ = std::move(reverse);
    return g;
  }

  // Reads a graph.bin image in place from a mapping. Besides the header
  // checks, both CSRs are validated once here (offsets start at 0, never
  // decrease and end at m; every node id is below n), so that later
  // queries can index them without bounds checks.
  static Result<Graph, IoError> from_store(const mem::SharedStore& store);
  // Maps `path` (random access) and reads it with from_store.
  static Result<Graph, IoError> read_file(const std::string& path);
  // The same for a generation's graph.bin, which its save writes whole: a
  // file whose length is not what its header records (grown, appended to)
  // is refused, "<path>: <n> bytes, its header records <m>"; every other
  // error names the file too.
  static Result<Graph, IoError> read_generation_file(const std::string& path);
  // The length of the graph.bin image whose header begins `bytes`; none
  // when the bytes hold no whole header of the format or the counts
  // overflow.
  static std::optional<uint64_t> recorded_len(std::span<const uint8_t> bytes);

  // Writes the graph.bin image; the caller commits the writer.
  Result<Unit, IoError> write_to(util::AtomicFileWriter& out) const;
  // Publishes the graph.bin image at `path` (unique temporary, then rename).
  Result<Unit, IoError> save(const std::string& path) const;

  uint32_t node_count() const { return node_count_; }
  uint64_t edge_count() const { return forward_.edge_count(); }
  const DirectedCsr& forward() const { return forward_; }
  const DirectedCsr& reverse() const { return reverse_; }

 private:
  DirectedCsr forward_;
  DirectedCsr reverse_;
  uint32_t node_count_ = 0;
};

}  // namespace pelnar::graph
