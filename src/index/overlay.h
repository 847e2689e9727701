// The nearest-neighbour file-list overlay: reconciles a carried ann.bin
// with the current graph file by file through ann.files ("1FAP": stamp,
// then per file its path, first vector id, vector count and digest).
// Unchanged files keep their vectors (mapped to current node ids), changed
// or vanished files make their vectors stale, new or changed files give
// fresh nodes. Any misfit, or changes over 15% of the nodes, declines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kg/kg.h"
#include "util/recorded_read.h"

namespace pelnar::index {

struct FileRun {
  std::string path;
  uint64_t first = 0;
  uint64_t digest = 0;
  uint32_t count = 0;
};

namespace annfiles {
// The file runs of the graph in row order, with their digests (XXH3-64
// over the kind byte and little-endian content hash of every row).
std::vector<FileRun> file_runs_of(const kg::Kg& graph);
// The entries of an ann.files image and its stamp; none when malformed.
struct Parsed {
  uint64_t stamp = 0;
  std::vector<FileRun> runs;
};
std::optional<Parsed> parse(const std::vector<uint8_t>& bytes);
// The length of an ann.files image: its header and the entries its count
// records (util/recorded_read.h).
util::MeasureLength length();
}  // namespace annfiles

struct OverlayView {
  struct Entry {
    uint64_t vector_start = 0;
    uint32_t count = 0;
    bool reused = false;
    uint64_t node_start = 0;
  };
  std::vector<Entry> runs;
  std::vector<uint64_t> fresh;
  uint64_t stale_vectors = 0;

  static std::optional<OverlayView> assemble(const std::string& dir, const kg::Kg& graph,
                                             uint64_t dimension);
  // The merge of stored runs with the graph's runs (steps after reading).
  static std::optional<OverlayView> merge(const std::vector<FileRun>& stored,
                                          const std::vector<FileRun>& current,
                                          const kg::Kg& graph);
};

}  // namespace pelnar::index
